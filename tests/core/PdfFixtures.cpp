/*
 * Builds small PDF files with qpdf for the tests and reads back what a test checks in them.
 * AddPages is the shared step: it gives a fresh document numbered pages that all use one font
 * object. WritePdf then adds an /Info dictionary and writes the file, encrypted when a password is
 * given. WriteDamagedPdf writes the same kind of pages to memory, breaks the startxref offset and
 * saves the bytes. ReadPdf opens a file and returns its page count, /Producer and /Title, so tests
 * can compare what a job wrote.
 */
#include "PdfFixtures.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <QFile>
#include <stdexcept>

#include "support/TestSupport.h"

namespace kestrano::test {

namespace {

// Appends `pages` pages to the end of `pdf`; zero or a negative count adds none.
void AddPages(QPDF& pdf, int pages) {
    QPDFPageDocumentHelper helper(pdf);
    // A single indirect font object is made once, and every page points its /F1 entry at it, so
    // the pages share one font instead of one copy each.
    QPDFObjectHandle font =
        pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 "
                                                       "/BaseFont /Helvetica >>"));
    for (int i = 1; i <= pages; ++i) {
        // Page i draws the text "Page i" in 24-point /F1 at 72,700 on a 612x792 media box, so
        // every page has its own content stream and text.
        const std::string text = "BT /F1 24 Tf 72 700 Td (Page " + std::to_string(i) + ") Tj ET";
        QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << >> >> >>"));
        page.getKey("/Resources").getKey("/Font").replaceKey("/F1", font);
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, text));
        // The false argument asks qpdf to add the page after the last one rather than before the
        // first, so the pages keep the order 1, 2, 3.
        helper.addPage(QPDFPageObjectHelper(page), false);
    }
}

std::string Utf8(const QString& text) {
    return text.toStdString();
}

}  // namespace

void WritePdf(const QString& path, const PdfContent& content) {
    QPDF pdf;
    // emptyPDF starts a document with no pages, so the page count comes only from AddPages.
    pdf.emptyPDF();
    AddPages(pdf, content.pages);
    QPDFObjectHandle info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
    if (content.title) {
        info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(Utf8(*content.title)));
    }
    if (!content.producer.isEmpty()) {
        info.replaceKey("/Producer", QPDFObjectHandle::newUnicodeString(Utf8(content.producer)));
    }
    pdf.getTrailer().replaceKey("/Info", info);

    const std::string file = Utf8(path);  // the writer keeps the name until it writes
    QPDFWriter writer(pdf, file.c_str());
    // Encryption is set only when at least one password is non-empty; with only an owner password
    // the file opens without asking for a password.
    if (!content.userPassword.isEmpty() || !content.ownerPassword.isEmpty()) {
        writer.setR6EncryptionParameters(content.userPassword.constData(),
                                         content.ownerPassword.constData(), true, true, true, true,
                                         true, true, qpdf_r3p_full, true);
    }
    writer.write();
}

void WriteDamagedPdf(const QString& path, int pages) {
    QPDF pdf;
    pdf.emptyPDF();
    AddPages(pdf, pages);
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    // With object streams off, each object is written as plain text in the file, so the offset
    // written below points into readable object bytes.
    writer.setObjectStreamMode(qpdf_o_disable);
    writer.write();
    // The unique_ptr owns the buffer that getBuffer hands back and frees it when the function
    // returns.
    std::unique_ptr<Buffer> buffer(writer.getBuffer());
    QByteArray bytes(reinterpret_cast<const char*>(buffer->getBuffer()),
                     static_cast<qsizetype>(buffer->getSize()));

    // Point startxref into the middle of the first object.
    const qsizetype at = bytes.lastIndexOf("startxref\n");
    if (at < 0) {
        throw std::runtime_error("no startxref");
    }
    // at + 10 skips the 10 characters of "startxref\n", so the text from there to the next line
    // break is the offset digits, which are then replaced by 20.
    const qsizetype end = bytes.indexOf('\n', at + 10);
    bytes.replace(at + 10, end - (at + 10), "20");

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        throw std::runtime_error("cannot write " + Utf8(path));
    }
}

PdfFacts ReadPdf(const QString& path) {
    QPDF pdf;
    // processFile throws when the file cannot be read as a PDF; the exception reaches the calling
    // test.
    pdf.processFile(Utf8(path).c_str());
    PdfFacts facts;
    facts.pages = static_cast<int>(QPDFPageDocumentHelper(pdf).getAllPages().size());
    QPDFObjectHandle info = pdf.getTrailer().getKey("/Info");
    // Without an /Info dictionary the facts keep their defaults: an empty producer and no title.
    if (info.isDictionary()) {
        if (info.getKey("/Producer").isString()) {
            facts.producer = QString::fromStdString(info.getKey("/Producer").getUTF8Value());
        }
        if (info.getKey("/Title").isString()) {
            facts.title = QString::fromStdString(info.getKey("/Title").getUTF8Value());
        }
    }
    return facts;
}

}  // namespace kestrano::test
