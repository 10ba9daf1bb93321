// The built program itself on an X server of its own: a file named on its command line is
// ignored, a PDF dropped from outside is processed, and closing the window while that job runs
// ends the program normally once the job's output is complete.
#include <gtest/gtest.h>
#include <zlib.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <stdexcept>

#include "X11Remote.h"
#include "core/PdfFixtures.h"
#include "support/HttpsTestServer.h"
#include "support/TestSupport.h"

namespace kestrano::test {
namespace {

using namespace std::chrono_literals;

// A PDF whose pages each draw a 2000 x 2000 pixel image on one square inch, so that the job
// has plenty of resampling to do.
void WriteHeavyPdf(const QString& path, int pages) {
    constexpr int kSide = 2000;
    std::string pixels(static_cast<size_t>(kSide) * kSide * 3, '\0');
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<char>((i / 3 % kSide + i / 3 / kSide + i % 3 * 85) & 0xff);
    }
    std::string packed(compressBound(pixels.size()), '\0');
    uLongf packedSize = packed.size();
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                  reinterpret_cast<const Bytef*>(pixels.data()), pixels.size(), 1) != Z_OK) {
        throw std::runtime_error("zlib failed");
    }
    packed.resize(packedSize);

    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper helper(pdf);
    for (int i = 0; i < pages; ++i) {
        QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf, packed);
        // A dictionary of its own per page keeps the images from being stored as one.
        image.replaceDict(QPDFObjectHandle::parse(
            "<< /Type /XObject /Subtype /Image /Width 2000 /Height 2000 /ColorSpace /DeviceRGB "
            "/BitsPerComponent 8 /Filter /FlateDecode /Name /Im" +
            std::to_string(i) + " >>"));
        QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Page /MediaBox [0 0 612 792] /Resources << /XObject << >> >> >>"));
        page.getKey("/Resources").getKey("/XObject").replaceKey("/Im1", image);
        page.replaceKey("/Contents",
                        QPDFObjectHandle::newStream(&pdf, "q 72 0 0 72 72 600 cm /Im1 Do Q"));
        helper.addPage(QPDFPageObjectHelper(page), false);
    }
    const std::string fileName = path.toStdString();  // the writer keeps the pointer
    QPDFWriter writer(pdf, fileName.c_str());
    writer.write();
}

// An X server of the test's own, on the first free display.
class XServer {
public:
    XServer() {
        process_.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                                QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                                QStringLiteral("-screen"), QStringLiteral("0"),
                                                QStringLiteral("800x600x24")});
        QByteArray number;
        WaitUntil([&] {
            number += process_.readAllStandardOutput();
            return number.contains('\n') || process_.state() == QProcess::NotRunning;
        });
        display_ = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    }
    ~XServer() {
        process_.terminate();
        process_.waitForFinished();
    }
    QString Display() const { return display_; }

private:
    QProcess process_;
    QString display_;
};

TEST(ProgramRunTest, DropFromOutsideThenCloseDuringTheJobEndsWithZero) {
    XServer server;
    ASSERT_NE(server.Display(), QStringLiteral(":")) << "Xvfb did not start";
    X11Remote remote(server.Display());

    // The maker's site, for the program's start-up timer: an information file without news.
    HttpsTestServer site;
    HttpResponse info;
    info.body = "[Kestrano 1.0]\r\nBuild=1600\r\n";
    site.Route(QStringLiteral("/info2/Kestrano.info"), info);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString named = dir.filePath(QStringLiteral("named.pdf"));
    const QString dropped = dir.filePath(QStringLiteral("heavy.pdf"));
    WritePdf(named, {});
    WriteHeavyPdf(dropped, 150);

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), server.Display());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("KESTRANO_HOST"), site.HostAndPort());
    environment.insert(QStringLiteral("KESTRANO_CA_CERTS"), HttpsTestServer::CaCertificateFile());
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(KESTRANO_BIN_DIR "/kestrano64"), {named});
    ASSERT_TRUE(program.waitForStarted());

    unsigned long window = 0;
    ASSERT_TRUE(WaitUntil(
        [&] { return (window = remote.FindWindow(QStringLiteral("Velquist Kestrano X64"))) != 0; },
        30s));
    ASSERT_TRUE(remote.DropFiles(window, {dropped}));
    // The caption shows the file's name while its job runs; close the window right then.
    ASSERT_TRUE(
        WaitUntil([&] { return remote.FindWindow(QStringLiteral("heavy.pdf")) != 0; }, 30s));
    remote.Close(window);

    ASSERT_TRUE(program.waitForFinished(120000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(PdfChecksOut(dir.filePath(QStringLiteral("heavy_NEW.pdf"))));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("named_NEW.pdf"))));
}

}  // namespace
}  // namespace kestrano::test
