// Small PDF files made with qpdf for the tests, and what a test reads back from a PDF.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "support/TestSupport.h"

namespace kestrano::test {

struct PdfContent {
    int pages = 1;
    std::optional<QString> title = {};  // no /Title entry when empty
    QString producer = {};              // no /Producer entry when empty
    QByteArray userPassword = {};       // encrypted when either password is given
    QByteArray ownerPassword = {};
};

void WritePdf(const QString& path, const PdfContent& content);

// A PDF whose cross-reference table lies about where the objects are; a reader has to rebuild
// it, with warnings.
void WriteDamagedPdf(const QString& path, int pages);

struct PdfFacts {
    int pages = 0;
    QString producer;
    std::optional<QString> title;
};

PdfFacts ReadPdf(const QString& path);

}  // namespace kestrano::test
