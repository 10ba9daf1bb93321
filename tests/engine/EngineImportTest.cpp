// Opening and importing sources: what an import keeps, the document information, passwords,
// sources that cannot be opened, damaged files and the error log.
#include <gtest/gtest.h>
#include <filesystem>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFOutlineDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "EngineFixtures.h"
#include "platform/PathBytes.h"

namespace kestrano::test {
namespace {

// Returns the entry as UTF-8. A negative length is recorded as a test failure, but the text is
// still returned.
std::string DocInfo(Engine& engine, TDocumentInfo entry) {
    const KPDF_WCHAR* value = nullptr;
    const int32_t length = pdfGetDocInfo(engine.pdf, entry, &value);
    EXPECT_GE(length, 0);
    return Utf8(value);
}

// Treats every code from KPDF_E_WRONG_OPEN_PWD through KPDF_E_UNSUPPORTED_ENCRYPTION as a password
// result, so it depends on how those constants are ordered.
bool IsPasswordCode(int32_t code) {
    return code >= KPDF_E_WRONG_OPEN_PWD && code <= KPDF_E_UNSUPPORTED_ENCRYPTION;
}

TEST(EngineImport, KeepsPagesOutlineAnnotationsFormsAndCatalogParts) {
    const std::string folder = NewFolder();
    const std::string source = folder + "/source.pdf";
    const std::string dest = folder + "/source_NEW.pdf";
    WriteSourcePdf(source, {.pages = 3, .extras = true});
    QPDF in;
    // The source is opened on its own so its catalog entries can be compared with the output's.
    in.processFile(source.c_str());

    Engine engine;
    ASSERT_TRUE(Convert(engine, source, dest));
    std::string check;
    EXPECT_TRUE(QpdfCheckPasses(dest, &check)) << check;

    QPDF out;
    out.processFile(dest.c_str());
    EXPECT_EQ(out.getAllPages().size(), 3u);
    std::vector<std::string> titles;
    for (auto& item : QPDFOutlineDocumentHelper(out).getTopLevelOutlines()) {
        titles.push_back(item.getTitle());
    }
    // Top-level outline titles must survive in order.
    EXPECT_EQ(titles, (std::vector<std::string>{"Chapter one", "Chapter two"}));
    QPDFPageObjectHelper first = QPDFPageDocumentHelper(out).getAllPages()[0];
    EXPECT_EQ(first.getAnnotations("/Link").size(), 1u);
    EXPECT_EQ(first.getAnnotations("/Widget").size(), 1u);
    auto fields = QPDFAcroFormDocumentHelper(out).getFormFields();
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].getFullyQualifiedName(), "customer");
    // The field value holds a non-ASCII character, so this checks that text survives and comes
    // back as UTF-8.
    EXPECT_EQ(fields[0].getValueAsString(), "Jürgen");

    // Every other catalog part comes through with the same content.
    for (const char* key :
         {"/PageLabels", "/OutputIntents", "/OCProperties", "/StructTreeRoot", "/MarkInfo"}) {
        // The entries' texts must be equal after the import.
        EXPECT_EQ(out.getRoot().getKey(key).unparseResolved(),
                  in.getRoot().getKey(key).unparseResolved())
            << key;
    }
    QPDFObjectHandle names = out.getRoot().getKey("/Names");
    // Name trees alternate key and value, so item 0 of /Names is the first destination's key.
    EXPECT_EQ(names.getKey("/Dests").getKey("/Names").getArrayItem(0).getUTF8Value(), "intro");
    // Item 1 is the value paired with the first key: the attachment's file specification.
    QPDFObjectHandle attachment = names.getKey("/EmbeddedFiles").getKey("/Names").getArrayItem(1);
    // The attachment's decoded length must equal the literal's length.
    EXPECT_EQ(attachment.getKey("/EF").getKey("/F").getStreamData()->getSize(),
              std::string("attached data that must come through unchanged").size());
    // The metadata stream's stored size is unchanged, so it was not recompressed.
    EXPECT_EQ(out.getRoot().getKey("/Metadata").getRawStreamData()->getSize(),
              in.getRoot().getKey("/Metadata").getRawStreamData()->getSize());
}

TEST(EngineImport, EntriesSetBeforeTheImportWinOverTheSource) {
    const std::string folder = NewFolder();
    const std::string source = folder + "/source.pdf";
    const std::string dest = folder + "/out.pdf";
    WriteSourcePdf(source, {.info = {{"Producer", "Other Producer"},
                                     {"Author", "Anne Müller"},
                                     {"Title", "Quarterly report"}}});
    Engine engine;
    ASSERT_GE(OpenAndImport(engine, source), 0);
    // Producer keeps the engine's own value rather than the source's, while Author and Title come
    // from the source. An entry the source lacks reads as empty.
    EXPECT_EQ(DocInfo(engine, diProducer), "Velquist Software");
    EXPECT_EQ(DocInfo(engine, diAuthor), "Anne Müller");
    EXPECT_EQ(DocInfo(engine, diTitle), "Quarterly report");
    EXPECT_EQ(DocInfo(engine, diSubject), "");

    // A Title set after the import replaces the imported one in the written file.
    pdfSetDocInfoW(engine.pdf, diTitle, Text16("create with Velquist Kestrano Free Version"));
    ASSERT_EQ(pdfOpenOutputFileW(engine.pdf, Text16(dest)), 1);
    // Opening the output only names the destination; pdfCloseFile is the step that writes it.
    ASSERT_EQ(pdfCloseFile(engine.pdf), 1);
    QPDF out;
    out.processFile(dest.c_str());
    QPDFObjectHandle info = out.getTrailer().getKey("/Info");
    EXPECT_EQ(info.getKey("/Producer").getUTF8Value(), "Velquist Software");
    EXPECT_EQ(info.getKey("/Author").getUTF8Value(), "Anne Müller");
    EXPECT_EQ(info.getKey("/Title").getUTF8Value(), "create with Velquist Kestrano Free Version");
}

TEST(EngineImport, DocumentInformationRoundTripsUtf16) {
    Engine engine;
    const KPDF_WCHAR* value = nullptr;
    // Both reading and setting are refused until a document exists: reading gives a negative
    // length, setting gives 0.
    EXPECT_LT(pdfGetDocInfo(engine.pdf, diTitle, &value), 0);  // no document yet
    EXPECT_EQ(pdfSetDocInfoW(engine.pdf, diTitle, Text16("x")), 0);
    ASSERT_EQ(pdfCreateNewPDFW(engine.pdf, Text16("")), 1);

    // The title is 10 UTF-16 units: five letters, a space, two surrogate units for the emoji, a
    // space and a no-break space. The returned length counts units, not characters.
    const std::u16string title = u"Grüße \U0001F600 \u00A0";  // a pair of surrogates inside
    ASSERT_EQ(pdfSetDocInfoW(engine.pdf, diTitle, Text16(title)), 1);
    ASSERT_EQ(pdfGetDocInfo(engine.pdf, diTitle, &value), static_cast<int32_t>(title.size()));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(value)), title);

    // An unset entry gives length 0 and a pointer to an empty string, not a null pointer.
    EXPECT_EQ(pdfGetDocInfo(engine.pdf, diAuthor, &value), 0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value[0], 0);
    // diCustom cannot be set through this call, and an entry number outside the enumeration reads
    // as negative.
    EXPECT_EQ(pdfSetDocInfoW(engine.pdf, diCustom, Text16("x")), 0);
    EXPECT_LT(pdfGetDocInfo(engine.pdf, 99, &value), 0);
}

// A byte of a file name that is not UTF-8 travels as the lone surrogate U+DC80 + byte and reaches
// the file system as that byte again; in document information such a surrogate is no byte.
TEST(EngineImport, PathsCarryEscapedBytesDocumentInformationDoesNot) {
    const std::string folder = NewFolder() + "/";
    // The second name holds the UTF-8 bytes of U+FFFD, the character a lossy decoding of the byte
    // 0xE9 would give. Reading that 5-page file instead of the 2-page one would show the byte was
    // not carried.
    WriteSourcePdf(folder + "caf\xe9.pdf", {.pages = 2});
    WriteSourcePdf(folder + "caf\xef\xbf\xbd.pdf", {.pages = 5});
    // Builds a UTF-16 path in which the byte 0xE9 becomes the lone surrogate U+DCE9.
    const auto path = [&](const char* name) {
        return Text16(PathFromBytes(QByteArray::fromStdString(folder + name)).toStdU16String());
    };

    Engine engine;
    ASSERT_EQ(pdfCreateNewPDFW(engine.pdf, Text16("")), 1);
    ASSERT_EQ(pdfSetCMapDirW(engine.pdf, path("CMap-\xe9"), 3), 1);
    ASSERT_GE(pdfOpenImportFileW(engine.pdf, path("caf\xe9.pdf"), 0, ""), 0);
    ASSERT_GE(pdfImportPDFFile(engine.pdf, 1, 1.0, 1.0), 0);
    pdfCloseImportFile(engine.pdf);
    const std::u16string escaped = u"caf\xDCE9";
    // The same lone surrogate set as a title is stored as U+FFFD, not as the byte 0xE9.
    ASSERT_EQ(pdfSetDocInfoW(engine.pdf, diTitle, Text16(escaped)), 1);
    EXPECT_EQ(DocInfo(engine, diTitle), "caf\xef\xbf\xbd");
    ASSERT_EQ(pdfOpenOutputFileW(engine.pdf, path("caf\xe9_NEW.pdf")), 1);
    ASSERT_EQ(pdfCloseFile(engine.pdf), 1);

    // Exactly three entries: the output carries the raw byte in its name, and no temporary file is
    // left behind.
    EXPECT_EQ(FolderEntries(folder),
              (std::vector<std::string>{"caf\xe9.pdf", "caf\xe9_NEW.pdf", "caf\xef\xbf\xbd.pdf"}));
    QPDF output;
    output.processFile((folder + "caf\xe9_NEW.pdf").c_str());
    EXPECT_EQ(QPDFPageDocumentHelper(output).getAllPages().size(), 2u) << "another source was read";
    // Cleaned up here because the non-UTF-8 names are awkward to handle outside this test.
    std::filesystem::remove_all(folder);
}

TEST(EngineImport, PasswordResults) {
    struct Case {
        const char* name;
        std::string user, owner;
        int32_t pwdType;
        std::string password;
        int32_t expected;  // 0: opens
    };
    // pwdType 0 offers a user password and 1 an owner password. A file with an empty user password
    // opens with an empty one, while the user password offered as owner is refused.
    const Case cases[] = {
        {"user password needed", "user", "owner", 0, "", KPDF_E_NEED_PWD},
        {"wrong user password", "user", "owner", 0, "guess", KPDF_E_WRONG_OPEN_PWD},
        {"right user password", "user", "owner", 0, "user", 0},
        {"owner password only", "", "owner", 0, "", 0},
        {"user password as owner", "user", "owner", 1, "user", KPDF_E_WRONG_OWNER_PWD},
        {"right owner password", "user", "owner", 1, "owner", 0},
    };
    const std::string folder = NewFolder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = folder + "/encrypted.pdf";
        WriteSourcePdf(
            source,
            {.pages = 2, .encrypt = true, .userPassword = c.user, .ownerPassword = c.owner});
        Engine engine;
        // Each case starts a fresh document so the import has an empty target.
        pdfCreateNewPDFW(engine.pdf, Text16(""));
        const int32_t result =
            pdfOpenImportFileW(engine.pdf, Text16(source), c.pwdType, c.password.c_str());
        EXPECT_EQ(result, c.expected);
        // Failed opens skip the import, so only the cases expected to open are written.
        if (result < 0) {
            continue;
        }
        // An opened source imports, and the copy is written without encryption.
        const std::string dest = folder + "/decrypted.pdf";
        // The import returns the number of pages taken, here both.
        ASSERT_EQ(pdfImportPDFFile(engine.pdf, 1, 1.0, 1.0), 2);
        ASSERT_EQ(pdfOpenOutputFileW(engine.pdf, Text16(dest)), 1);
        ASSERT_EQ(pdfCloseFile(engine.pdf), 1);
        QPDF out;
        out.processFile(dest.c_str());
        // The copy comes out unencrypted even when the owner password was needed to open the
        // source.
        EXPECT_FALSE(out.isEncrypted());
        EXPECT_EQ(out.getAllPages().size(), 2u);
    }
}

TEST(EngineImport, UnsupportedEncryptionIsAPasswordResult) {
    const std::string folder = NewFolder();
    const std::string id =
        "/ID [<00112233445566778899aabbccddeeff> <00112233445566778899aabbccddeeff>]";
    // One dictionary names a handler other than Standard; the other uses Standard at a version and
    // revision the engine does not open. Both must give the password-family code.
    const std::string handlers[] = {"<< /Filter /OtherSecurity /V 1 /R 2 /O <00> /U <00> /P -4 >>",
                                    "<< /Filter /Standard /V 9 /R 9 /O <00> /U <00> /P -4 >>"};
    for (const std::string& handler : handlers) {
        SCOPED_TRACE(handler);
        const std::string source = folder + "/locked.pdf";
        WriteFile(source, HandWrittenPdf(0, "/Encrypt 6 0 R " + id, {handler}));
        Engine engine;
        EXPECT_EQ(pdfOpenImportFileW(engine.pdf, Text16(source), 0, ""),
                  KPDF_E_UNSUPPORTED_ENCRYPTION);
    }
}

TEST(EngineImport, SourcesThatCannotBeOpened) {
    const std::string folder = NewFolder();
    WriteFile(folder + "/text.pdf", "This is a plain text file, not a PDF.\n");
    WriteFile(folder + "/empty.pdf", "");
    // The first 60 bytes of an otherwise valid file.
    WriteFile(folder + "/truncated.pdf", HandWrittenPdf().substr(0, 60));
    std::string noPages = HandWrittenPdf();
    // "/Pages 2 0 R" is 12 characters. The catalog now points at object 9, which the file lacks,
    // so there is no page tree.
    noPages.replace(noPages.find("/Pages 2 0 R"), 12, "/Pages 9 0 R");
    WriteFile(folder + "/no-pages.pdf", noPages);
    const struct {
        std::string path;
        int32_t expected;
    } cases[] = {
        {folder + "/missing.pdf", KPDF_E_FILE_OPEN}, {folder, KPDF_E_FILE_OPEN},
        {folder + "/text.pdf", KPDF_E_NOT_PDF},      {folder + "/empty.pdf", KPDF_E_NOT_PDF},
        {folder + "/truncated.pdf", KPDF_E_NOT_PDF}, {folder + "/no-pages.pdf", KPDF_E_NOT_PDF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Engine engine;
        ASSERT_EQ(pdfCreateNewPDFW(engine.pdf, Text16("")), 1);
        const int32_t result = pdfOpenImportFileW(engine.pdf, Text16(c.path), 0, "");
        EXPECT_EQ(result, c.expected);
        EXPECT_FALSE(IsPasswordCode(result));
        // Every failed open leaves at least one log entry.
        EXPECT_FALSE(engine.Log().empty());
        // After a failed open there is no source to import from, and freeing still succeeds and
        // leaves no open document.
        EXPECT_LT(pdfImportPDFFile(engine.pdf, 1, 1.0, 1.0), 0);
        EXPECT_EQ(pdfFreePDF(engine.pdf), 1);
        EXPECT_EQ(pdfHaveOpenDoc(engine.pdf), 0);
    }
}

// Filled by Record: the data pointer it was last called with, and each message in call order.
struct Recorded {
    const void* data = nullptr;
    std::vector<std::string> messages;
};

// The engine passes back the pointer given at registration. The cast recovers the Recorded object
// so the call can be logged. Returning 0 is the callback's result for every message.
int32_t Record(const void* data, int32_t, const char* message, int32_t) {
    auto* recorded = static_cast<Recorded*>(const_cast<void*>(data));
    recorded->data = data;
    recorded->messages.push_back(message);
    return 0;
}

TEST(EngineImport, DamagedCrossReferenceTableIsRepairedWithWarnings) {
    const std::string folder = NewFolder();
    const std::string source = folder + "/damaged.pdf";
    const std::string dest = folder + "/repaired.pdf";
    WriteFile(source, HandWrittenPdf(7));

    Engine engine;
    Recorded recorded;
    ASSERT_EQ(pdfSetOnErrorProc(engine.pdf, &recorded, Record), 1);
    ASSERT_TRUE(Convert(engine, source, dest));

    const std::vector<std::string> log = engine.Log();
    ASSERT_FALSE(log.empty());
    // The callback sees each log entry once and in order.
    EXPECT_EQ(recorded.messages, log);  // one call per entry, in order
    // The data pointer comes back unchanged, not a copy.
    EXPECT_EQ(recorded.data, &recorded);
    TPDFError err{};
    // StructSize must be the full record size for the lookup to fill it.
    err.StructSize = sizeof err;
    ASSERT_EQ(pdfGetErrLogMessage(engine.pdf, 0, &err), 1);
    EXPECT_EQ(err.ErrType, KPDF_ERRTYPE_WARNING);
    EXPECT_EQ(err.ErrCode, KPDF_E_PDF_DATA);
    EXPECT_NE(std::string(err.Msg).find("damaged"), std::string::npos) << err.Msg;
    // The texts never name the file, and stay readable while the instance lives.
    for (const std::string& message : log) {
        EXPECT_EQ(message.find(source), std::string::npos) << message;
    }
    // Indices run from 0 to count - 1, so the count itself is refused with 0.
    EXPECT_EQ(pdfGetErrLogMessage(engine.pdf, static_cast<int32_t>(log.size()), &err), 0);
    // A StructSize of 40 instead of the full size is refused, even for a valid index.
    err.StructSize = 40;
    EXPECT_EQ(pdfGetErrLogMessage(engine.pdf, 0, &err), 0);

    std::string check;
    EXPECT_TRUE(QpdfCheckPasses(dest, &check)) << check;
    QPDF out;
    out.processFile(dest.c_str());
    EXPECT_EQ(out.getAllPages().size(), 2u);
}

TEST(EngineImport, FilesCutShortOpenWithTheCatalogTheyStillHave) {
    const std::string folder = NewFolder();
    const std::string whole = folder + "/whole.pdf";
    // Uncompressed, so the cross-reference table and objects appear as plain text that can be cut
    // at known places.
    WriteSourcePdf(whole, {.pages = 20, .compress = false});
    const std::string data = ReadFile(whole);
    const struct {
        const char* name;
        size_t length;
        size_t pages;  // 0: some
    } cases[] = {
        {"without the cross-reference table", data.rfind("\nxref\n") + 1, 20},
        {"at 70%", data.size() * 7 / 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = folder + "/cut.pdf";
        const std::string dest = folder + "/cut_NEW.pdf";
        WriteFile(source, data.substr(0, c.length));
        Engine engine;
        ASSERT_TRUE(Convert(engine, source, dest));
        const std::vector<std::string> log = engine.Log();
        // Both cuts lose the trailer, and the repair must say so in the log.
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& message) {
            return message.find("trailer is missing") != std::string::npos;
        }));
        std::string check;
        EXPECT_TRUE(QpdfCheckPasses(dest, &check)) << check;
        QPDF out;
        out.processFile(dest.c_str());
        // A file cut at 70% may lose pages, so only a non-empty result is required.
        if (c.pages != 0) {
            EXPECT_EQ(out.getAllPages().size(), c.pages);
        } else {
            EXPECT_FALSE(out.getAllPages().empty());
        }
    }
}

TEST(EngineImport, ImportNeedsAnEmptyDocumentAndTheWholeFileAtPageOne) {
    const std::string folder = NewFolder();
    const std::string source = folder + "/source.pdf";
    WriteSourcePdf(source, {.pages = 2});
    Engine engine;
    ASSERT_EQ(pdfCreateNewPDFW(engine.pdf, Text16("")), 1);
    ASSERT_EQ(pdfOpenImportFileW(engine.pdf, Text16(source), 0, ""), 0);
    // Only page 1 with scale 1.0 is accepted; the page or scale is refused as an invalid argument
    // before anything is imported.
    EXPECT_EQ(pdfImportPDFFile(engine.pdf, 2, 1.0, 1.0), KPDF_E_INVALID_ARG);
    EXPECT_EQ(pdfImportPDFFile(engine.pdf, 1, 0.5, 1.0), KPDF_E_INVALID_ARG);
    EXPECT_EQ(pdfImportPDFFile(engine.pdf, 1, 1.0, 1.0), 2);
    // A second import is refused with KPDF_E_STATE because the document already holds the first
    // import's pages.
    ASSERT_EQ(pdfOpenImportFileW(engine.pdf, Text16(source), 0, ""), 0);
    EXPECT_EQ(pdfImportPDFFile(engine.pdf, 1, 1.0, 1.0), KPDF_E_STATE);
}

}  // namespace
}  // namespace kestrano::test
