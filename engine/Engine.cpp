// The engine's exports, except pdfOptimize. No exception leaves an export: each one logs the
// failure and returns its error result.
#include <sys/stat.h>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFSystemError.hh>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/DocumentWriter.h"
#include "engine/Instance.h"
#include "engine/Recovery.h"
#include "engine/StreamLimits.h"

namespace {

// Maps a document-information constant to its /Info key. Unknown constants give nullptr, which
// callers report as an invalid argument.
const char* InfoKey(int32_t entry) {
    switch (entry) {
        case diAuthor:
            return "/Author";
        case diCreator:
            return "/Creator";
        case diKeywords:
            return "/Keywords";
        case diProducer:
            return "/Producer";
        case diSubject:
            return "/Subject";
        case diTitle:
            return "/Title";
        case diCompany:
            return "/Company";
        case diPDFX_Ver:
            return "/GTS_PDFXVersion";
        case diPDFX_Conf:
            return "/GTS_PDFXConformance";
        case diCreationDate:
            return "/CreationDate";
        case diModDate:
            return "/ModDate";
        default:
            return nullptr;
    }
}

// The document information dictionary of `pdf`, created when it has none.
QPDFObjectHandle InfoDictionary(QPDF& pdf) {
    QPDFObjectHandle trailer = pdf.getTrailer();
    QPDFObjectHandle info = trailer.getKey("/Info");
    if (!info.isDictionary()) {
        // A missing /Info, or one that is not a dictionary, is replaced by a new indirect
        // dictionary.
        info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
        trailer.replaceKey("/Info", info);
    }
    return info;
}

// The warnings of each QPDF made here stay inside it until TakeWarnings moves them into the
// instance log.
std::unique_ptr<QPDF> NewQpdf() {
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);  // warnings go to the error log instead
    return pdf;
}

bool ContainsNoCase(const std::string& text, const char* word) {
    // Only the text is lowered, so `word` must be passed in lower case to match.
    std::string lower = text;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower.find(word) != std::string::npos;
}

// Reads `path` into `pdf`. When qpdf cannot read a damaged file, or finds no page tree in it,
// the cross-reference is rebuilt from the file's objects.
void Process(KPdfInstance& self, std::unique_ptr<QPDF>& pdf, const std::string& path,
             const std::string& password) {
    if (kpdf::CrossReferenceStreamsFit(path)) {
        pdf = NewQpdf();
        try {
            pdf->processFile(path.c_str(), password.c_str());
            // A file that parses but has no /Pages dictionary falls through to the rebuild below.
            if (pdf->getRoot().getKey("/Pages").isDictionary()) {
                return;
            }
        } catch (const QPDFExc& e) {
            // A wrong password or an unsupported feature would fail the rebuild the same way, so
            // it is passed straight to OpenSource.
            if (e.getErrorCode() == qpdf_e_password || e.getErrorCode() == qpdf_e_unsupported) {
                throw;
            }
        } catch (const QPDFSystemError&) {
            throw;
        } catch (const std::runtime_error&) {
            // not readable as qpdf reads it; the linear pass below may still find the objects
        }
        // The warnings of the failed attempt reach the log before its QPDF is dropped, so they
        // still count as damage in OpenSource.
        self.TakeWarnings(*pdf);
        pdf.reset();
    } else {
        // qpdf would allocate the declared rows before reading a byte of them: the file's
        // objects are found by the linear pass alone, which never decodes that stream.
        self.Warn("The cross-reference stream declares rows larger than its data");
    }
    // RecoverFile fills facts while it rebuilds; idFound is read if it then reports a password
    // error.
    kpdf::RecoveryFacts facts;
    try {
        pdf = kpdf::RecoverFile(
            path, password, NewQpdf, [&](const std::string& message) { self.Warn(message); },
            &facts);
    } catch (const QPDFExc& e) {
        // Without the file identifier, the key of an older encryption cannot be made: the
        // password is not what is wrong.
        if (e.getErrorCode() == qpdf_e_password && !facts.idFound) {
            throw std::runtime_error("The file is encrypted and its identifier is lost");
        }
        throw;
    }
}

// Opens `path` for import; returns 0 or a negative error code.
int32_t OpenSource(KPdfInstance& self, const std::string& path, int32_t pwdType,
                   const std::string& password) {
    self.HidePath(path);
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        self.Error("Cannot open \"" + path + "\": " + std::strerror(errno), KPDF_E_FILE_OPEN);
        return KPDF_E_FILE_OPEN;
    }
    if (!S_ISREG(info.st_mode)) {
        self.Error("\"" + path + "\" is not a file", KPDF_E_FILE_OPEN);
        return KPDF_E_FILE_OPEN;
    }
    self.sourceSize = info.st_size;
    std::unique_ptr<QPDF> pdf;
    const size_t logged = self.log.size();
    try {
        Process(self, pdf, path, password);
        const auto warn = [&](const std::string& message) { self.Warn(message); };
        const auto error = [&](const std::string& message) {
            self.Error(message, KPDF_E_PDF_DATA);
        };
        self.TakeWarnings(*pdf);
        // The contents of a file that read without a warning are taken as they stand.
        const bool damaged = self.log.size() > logged;
        // A result of 0 means no page in the repaired tree could be read.
        if (kpdf::RepairPageTree(*pdf, path, damaged, warn, error) == 0) {
            self.TakeWarnings(*pdf);
            self.Error("The file has no page that can be read", KPDF_E_NOT_PDF);
            return KPDF_E_NOT_PDF;
        }

        kpdf::RepairTrailerId(*pdf, warn);
    } catch (const QPDFExc& e) {
        if (e.getErrorCode() == qpdf_e_password) {
            // PwdType 1 means an owner password was given. For example, PwdType 0 with an empty
            // password gives KPDF_E_NEED_PWD, and PwdType 0 with a non-empty one gives
            // KPDF_E_WRONG_OPEN_PWD.
            const int32_t code = pwdType == 1       ? KPDF_E_WRONG_OWNER_PWD
                                 : password.empty() ? KPDF_E_NEED_PWD
                                                    : KPDF_E_WRONG_OPEN_PWD;
            // pdf may already be null here, because Process resets it between attempts.
            return self.Fail(code, pdf.get());
        }
        if (e.getErrorCode() == qpdf_e_unsupported && ContainsNoCase(e.what(), "encrypt")) {
            return self.Fail(KPDF_E_UNSUPPORTED_ENCRYPTION, pdf.get());
        }
        return self.Fail(KPDF_E_NOT_PDF, pdf.get());
    } catch (const QPDFSystemError&) {
        return self.Fail(KPDF_E_FILE_OPEN, pdf.get());
    } catch (const std::runtime_error&) {
        return self.Fail(KPDF_E_NOT_PDF, pdf.get());
    }
    self.TakeWarnings(*pdf);
    // A file opened by its user password is rejected when an owner password was asked for.
    if (pwdType == 1 && pdf->isEncrypted() && !pdf->ownerPasswordMatched()) {
        self.Error("The owner password is wrong", KPDF_E_WRONG_OWNER_PWD);
        return KPDF_E_WRONG_OWNER_PWD;
    }
    // source is set only on success; pdfOpenImportFileW has already cleared it, so a failure
    // leaves no import file open.
    self.source = std::move(pdf);
    return 0;
}

void WriteDocument(KPdfInstance& self) {
    QPDF& pdf = *self.doc;
    // ZlibLevel turns the instance's clNone..clMax setting into the zlib level used for the write.
    const int level = kpdf::ZlibLevel(self.compressionLevel);
    // qpdf writes the trailer's /Size only when the trailer has one; a repaired trailer may not.
    QPDFObjectHandle trailer = pdf.getTrailer();
    if (!trailer.hasKey("/Size")) {
        trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(0));
    }
    self.output.Commit(
        [&](std::FILE* file) { kpdf::WriteSmallest(pdf, file, self.writeOptions, level); });
}

}  // namespace

// Runs `body` for an instance; a null instance gives `onError`, and so does an exception, which
// is logged after the warnings that came before it.
template <typename Body>
static int32_t Guarded(PPDF pdf, int32_t onError, Body body) {
    // A null instance has no log, so only the error result is returned.
    if (pdf == nullptr) {
        return onError;
    }
    try {
        return body(*pdf);
    } catch (...) {
        // catch (...) also takes std::bad_alloc. Fail is given the open document, or else the
        // import file, so their pending warnings can be logged with the failure.
        return pdf->Fail(onError, pdf->doc ? pdf->doc.get() : pdf->source.get());
    }
}

extern "C" {

PPDF pdfNewPDF(void) {
    // The nothrow form returns null when allocation fails, and every export treats a null instance
    // as an error.
    return new (std::nothrow) KPdfInstance;
}

void pdfDeletePDF(PPDF pdf) {
    delete pdf;
}

int32_t pdfSetOnErrorProc(PPDF pdf, const void* Data, TErrorProc ErrProc) {
    return Guarded(pdf, 0, [&](KPdfInstance& self) {
        self.errorData = Data;
        self.errorProc = ErrProc;
        return 1;
    });
}

int32_t pdfSetCMapDirW(PPDF pdf, const KPDF_WCHAR* Path, uint32_t Flags) {
    return Guarded(pdf, KPDF_E_INVALID_ARG, [&](KPdfInstance& self) {
        if (Path == nullptr) {
            self.Error("No CMap folder given", KPDF_E_INVALID_ARG);
            return KPDF_E_INVALID_ARG;
        }
        // The path is only stored here; nothing checks that the folder exists.
        self.cmapDir = kpdf::PathFromUtf16(Path);
        self.cmapFlags = Flags;
        return 1;
    });
}

int32_t pdfSetCompressionLevel(PPDF pdf, int32_t CompressLevel) {
    return Guarded(pdf, 0, [&](KPdfInstance& self) {
        // Levels outside clNone..clMax are refused, and the old level stays.
        if (CompressLevel < clNone || CompressLevel > clMax) {
            self.Error("Unknown compression level " + std::to_string(CompressLevel),
                       KPDF_E_INVALID_ARG);
            return 0;
        }
        self.compressionLevel = CompressLevel;
        return 1;
    });
}

int32_t pdfCreateNewPDFW(PPDF pdf, const KPDF_WCHAR* OutPDF) {
    return Guarded(pdf, 0, [&](KPdfInstance& self) {
        // Any earlier output is discarded and its permissions reset before the new empty document
        // replaces the old one.
        self.output.Discard();
        self.output.TakePermissionsOf({});
        self.doc.reset();
        auto doc = NewQpdf();
        doc->emptyPDF();
        self.doc = std::move(doc);
        // Write options set for an earlier document do not carry over.
        self.writeOptions = {};
        const std::string path = kpdf::PathFromUtf16(OutPDF);
        // With an empty path no output is opened; pdfOpenOutputFileW must be called before
        // pdfCloseFile.
        if (!path.empty()) {
            self.HidePath(path);
            self.output.Open(path);
        }
        return 1;
    });
}

int32_t pdfSetDocInfoW(PPDF pdf, int32_t DInfo, const KPDF_WCHAR* Value) {
    return Guarded(pdf, 0, [&](KPdfInstance& self) {
        const char* key = InfoKey(DInfo);
        // An unknown entry is reported first, even when no document is open.
        if (key == nullptr || !self.doc) {
            self.Error(key == nullptr ? "Unknown document information entry" : "No open document",
                       key == nullptr ? KPDF_E_INVALID_ARG : KPDF_E_STATE);
            return 0;
        }
        InfoDictionary(*self.doc).replaceKey(
            key, QPDFObjectHandle::newUnicodeString(kpdf::Utf8FromUtf16(Value)));
        return 1;
    });
}

int32_t pdfGetDocInfo(PPDF pdf, int32_t DInfo, const KPDF_WCHAR** Value) {
    // The static empty string gives *Value a valid terminated string on every failure, including a
    // null instance, because it is set before Guarded runs.
    static const KPDF_WCHAR empty[1] = {0};
    if (Value != nullptr) {
        *Value = empty;
    }
    return Guarded(pdf, KPDF_E_FAILED, [&](KPdfInstance& self) {
        const char* key = InfoKey(DInfo);
        if (key == nullptr || Value == nullptr) {
            self.Error("Unknown document information entry", KPDF_E_INVALID_ARG);
            return KPDF_E_INVALID_ARG;
        }
        if (!self.doc) {
            self.Error("No open document", KPDF_E_STATE);
            return KPDF_E_STATE;
        }
        QPDFObjectHandle info = self.doc->getTrailer().getKey("/Info");
        // When /Info is not a dictionary, value is that object itself. It is not a string, so the
        // result is empty.
        QPDFObjectHandle value = info.isDictionary() ? info.getKey(key) : info;
        // The text is owned by the instance. The returned pointer stays valid until the next
        // pdfGetDocInfo call, and the result counts UTF-16 code units, 0 when the entry is
        // missing.
        self.docInfoText =
            value.isString() ? kpdf::Utf16FromUtf8(value.getUTF8Value()) : std::u16string();
        *Value = reinterpret_cast<const KPDF_WCHAR*>(self.docInfoText.c_str());
        return static_cast<int32_t>(self.docInfoText.size());
    });
}

int32_t pdfSetImportFlags(PPDF pdf, uint32_t Flags) {
    return Guarded(pdf, 0, [&](KPdfInstance& self) {
        self.importFlags = Flags;
        return 1;
    });
}

int32_t pdfSetImportFlags2(PPDF pdf, uint32_t Flags) {
    return Guarded(pdf, 0, [&](KPdfInstance& self) {
        self.importFlags2 = Flags;
        return 1;
    });
}

int32_t pdfOpenImportFileW(PPDF pdf, const KPDF_WCHAR* FileName, int32_t PwdType,
                           const char* Password) {
    return Guarded(pdf, KPDF_E_FAILED, [&](KPdfInstance& self) {
        self.source.reset();
        // The import file is closed even when the password type is refused.
        if (PwdType != 0 && PwdType != 1) {
            self.Error("Unknown password type", KPDF_E_INVALID_ARG);
            return KPDF_E_INVALID_ARG;
        }
        const std::string path = kpdf::PathFromUtf16(FileName);
        // The output is never open to more users than the source.
        self.output.TakePermissionsOf(path);
        // A null Password is treated as an empty one.
        return OpenSource(self, path, PwdType, Password != nullptr ? Password : "");
    });
}

int32_t pdfFreePDF(PPDF pdf) {
    return Guarded(pdf, 0, [&](KPdfInstance& self) {
        self.output.Discard();
        self.doc.reset();
        self.source.reset();
        return 1;
    });
}

int32_t pdfImportPDFFile(PPDF pdf, int32_t DestPage, double ScaleFactX, double ScaleFactY) {
    return Guarded(pdf, KPDF_E_FAILED, [&](KPdfInstance& self) {
        if (!self.doc || !self.source) {
            self.Error(!self.doc ? "No open document" : "No open import file", KPDF_E_STATE);
            return KPDF_E_STATE;
        }
        // Only importing the whole file unchanged is supported; any other page or scale is
        // refused.
        if (DestPage != 1 || ScaleFactX != 1.0 || ScaleFactY != 1.0) {
            self.Error("Only the whole file at page 1 and scale 1.0 can be imported",
                       KPDF_E_INVALID_ARG);
            return KPDF_E_INVALID_ARG;
        }
        // The source replaces the document as a whole, so the document may not have pages yet.
        if (!QPDFPageDocumentHelper(*self.doc).getAllPages().empty()) {
            self.Error("The document is not empty", KPDF_E_STATE);
            return KPDF_E_STATE;
        }
        // The source becomes the document; the entries set in the new document win over the
        // source's own.
        QPDFObjectHandle ours = self.doc->getTrailer().getKey("/Info");
        // Only entries set on the new document through pdfSetDocInfoW create an /Info dictionary
        // here; without one, the source's information stays untouched.
        if (ours.isDictionary()) {
            QPDFObjectHandle info;
            try {
                info = InfoDictionary(*self.source);
            } catch (const std::exception& e) {
                // When the source has no room for a new object, it is renumbered into a fresh QPDF
                // and the lookup is tried once more. A second failure goes to Guarded.
                if (!kpdf::NoRoomForObjects(e)) {
                    throw;
                }
                self.TakeWarnings(*self.source);
                kpdf::Renumber(self.source, NewQpdf,
                               [&](const std::string& message) { self.Warn(message); });
                info = InfoDictionary(*self.source);
            }
            // Only string entries are copied, as raw bytes, and they overwrite the source's
            // entries with the same keys.
            for (auto [key, value] : ours.ditems()) {
                if (value.isString()) {
                    info.replaceKey(key, QPDFObjectHandle::newString(value.getStringValue()));
                }
            }
        }
        QPDF& source = *self.source;
        // The page count is read before the move and becomes the export's result.
        const auto pages = static_cast<int32_t>(source.getAllPages().size());
        self.TakeWarnings(source);
        // The old document is released, and source is left empty, so pdfCloseImportFile has
        // nothing more to free.
        self.doc = std::move(self.source);
        self.writeOptions = {};
        return pages;
    });
}

int32_t pdfCloseImportFile(PPDF pdf) {
    return Guarded(pdf, 0, [&](KPdfInstance& self) {
        self.source.reset();
        return 1;
    });
}

int32_t pdfGetErrLogMessageCount(PPDF pdf) {
    // No Guarded here: a null instance simply has 0 messages.
    return pdf == nullptr ? 0 : static_cast<int32_t>(pdf->log.size());
}

int32_t pdfGetErrLogMessage(PPDF pdf, int32_t Index, TPDFError* Err) {
    // The caller's StructSize must cover the whole TPDFError, and Index must lie in 0..count−1.
    if (pdf == nullptr || Err == nullptr || Err->StructSize < sizeof(TPDFError) || Index < 0 ||
        static_cast<size_t>(Index) >= pdf->log.size()) {
        return 0;
    }
    const kpdf::LogEntry& entry = pdf->log[static_cast<size_t>(Index)];
    // Msg points into the log entry and is valid only as long as that entry is kept.
    Err->Msg = entry.message.c_str();
    Err->ObjNum = entry.objNum;
    Err->Offset = entry.offset;
    Err->SrcFile = nullptr;
    Err->SrcLine = 0;
    Err->ErrCode = entry.code;
    Err->ErrType = entry.type;
    return 1;
}

int32_t pdfHaveOpenDoc(PPDF pdf) {
    return pdf != nullptr && pdf->doc ? 1 : 0;
}

int32_t pdfOpenOutputFileW(PPDF pdf, const KPDF_WCHAR* OutPDF) {
    return Guarded(pdf, 0, [&](KPdfInstance& self) {
        if (!self.doc) {
            self.Error("No open document", KPDF_E_STATE);
            return 0;
        }
        const std::string path = kpdf::PathFromUtf16(OutPDF);
        self.HidePath(path);
        self.output.Open(path);
        return 1;
    });
}

int32_t pdfCloseFile(PPDF pdf) {
    return Guarded(pdf, 0, [&](KPdfInstance& self) {
        if (!self.doc || !self.output.IsOpen()) {
            self.Error(!self.doc ? "No open document" : "No output file is open", KPDF_E_STATE);
            return 0;
        }
        try {
            WriteDocument(self);
            self.TakeWarnings(*self.doc);
        } catch (...) {
            // After a failed write the document is dropped as well, so it must be built again
            // before another try.
            self.Fail(0, self.doc.get());
            self.doc.reset();
            return 0;
        }
        // After a successful write the document is released, and pdfHaveOpenDoc returns 0.
        self.doc.reset();
        return 1;
    });
}

}  // extern "C"
