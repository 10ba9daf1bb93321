// The path and folder routines: each table once with the Windows syntax and once mirrored
// into the host's syntax, where "/" separates folders and "\" and ":" are ordinary characters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/ClientRoutines.h"
#include "core/PlainUserRights.h"
#include "platform/Error.h"

namespace kestrano {
namespace {

// Short aliases keep each table row on one line.
constexpr PathSyntax Win = PathSyntax::Windows;
constexpr PathSyntax Host = PathSyntax::Host;

// One path input with its expected result under the given syntax.
struct TextCase {
    PathSyntax syntax;
    QString input;
    QString expected;
};

// Only the syntax's own separator counts: "C:/Temp/" in Windows syntax and "/tmp\" in host syntax
// stay unchanged. A lone separator becomes empty, and a doubled one loses just its last character.
TEST(ClientRoutines, StripTrailingBackslashRemovesExactlyOneSeparator) {
    const TextCase cases[] = {
        {Win, R"(C:\Temp\)", R"(C:\Temp)"},
        {Win, R"(C:\Temp\\)", R"(C:\Temp\)"},
        {Win, R"(C:\)", "C:"},
        {Win, R"(\)", ""},
        {Win, "", ""},
        {Win, "C:", "C:"},
        {Win, "C:/Temp/", "C:/Temp/"},
        {Host, "/tmp/", "/tmp"},
        {Host, "/tmp//", "/tmp/"},
        {Host, "/", ""},
        {Host, "", ""},
        {Host, "tmp", "tmp"},
        {Host, R"(/tmp\)", R"(/tmp\)"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        EXPECT_EQ(StripTrailingBackslash(c.input, c.syntax), c.expected);
    }
}

TEST(ClientRoutines, AppDirIsTheExecutablesFolderWithoutTrailingSeparator) {
    // GetAppDir strips the separator from the folder part of the executable's path.
    const TextCase cases[] = {
        {Win, R"(C:\Program Files\Tool\app.exe)", R"(C:\Program Files\Tool)"},
        {Win, R"(C:\app.exe)", "C:"},
        {Win, R"(\\server\share\app.exe)", R"(\\server\share)"},
        {Host, "/opt/Tool/app", "/opt/Tool"},
        {Host, "/app", ""},
        {Host, "//server/share/app", "//server/share"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        // ExtractFilePath keeps the trailing separator, which is then stripped. For example,
        // "C:\app.exe" gives "C:\" and then "C:", and "/app" gives "/" and then "", so a file in
        // the root yields an empty folder.
        EXPECT_EQ(StripTrailingBackslash(ExtractFilePath(c.input, c.syntax), c.syntax), c.expected);
    }

    const QString appDir = GetAppDir();
    EXPECT_EQ(appDir, QCoreApplication::applicationDirPath());
    EXPECT_FALSE(appDir.endsWith('/'));
    // Rebuilding the executable's path from the folder, PathDelimiter and the file name must name
    // an existing file.
    EXPECT_TRUE(QFile::exists(appDir + PathDelimiter() +
                              ExtractFileName(QCoreApplication::applicationFilePath())));
}

TEST(ClientRoutines, InsertFileNameSuffixPutsTheSuffixBeforeTheExtension) {
    // The suffix goes before the last dot of the file name only, and dots in folder names are
    // ignored. In Windows syntax "/" is an ordinary character, so in "docs/rel.2/readme" the dot
    // before "2" is the last one. In host syntax "C:\Docs.old\report" is a single name.
    const TextCase cases[] = {
        {Win, R"(C:\Docs\report.pdf)", R"(C:\Docs\report_NEW.pdf)"},
        {Win, R"(C:\Docs\Report.PDF)", R"(C:\Docs\Report_NEW.PDF)"},
        {Win, R"(C:\Docs\report.2024.final.pdf)", R"(C:\Docs\report.2024.final_NEW.pdf)"},
        {Win, R"(C:\Docs\a.tar.gz)", R"(C:\Docs\a.tar_NEW.gz)"},
        {Win, R"(C:\Docs\report)", R"(C:\Docs\report_NEW)"},
        {Win, R"(C:\Docs.old\report)", R"(C:\Docs.old\report_NEW)"},
        {Win, R"(C:\Docs\report.)", R"(C:\Docs\report_NEW.)"},
        {Win, R"(C:\Docs\.pdf)", R"(C:\Docs\_NEW.pdf)"},
        {Win, "C:report.pdf", "C:report_NEW.pdf"},
        {Win, "report.pdf", "report_NEW.pdf"},
        {Win, "", "_NEW"},
        {Win, R"(C:\Docs\)", R"(C:\Docs\_NEW)"},
        {Win, "docs/rel.2/readme", "docs/rel_NEW.2/readme"},
        {Host, "/Docs/report.pdf", "/Docs/report_NEW.pdf"},
        {Host, "/Docs/Report.PDF", "/Docs/Report_NEW.PDF"},
        {Host, "/Docs/report.2024.final.pdf", "/Docs/report.2024.final_NEW.pdf"},
        {Host, "/Docs/a.tar.gz", "/Docs/a.tar_NEW.gz"},
        {Host, "/Docs/report", "/Docs/report_NEW"},
        {Host, "/Docs.old/report", "/Docs.old/report_NEW"},
        {Host, "/Docs/report.", "/Docs/report_NEW."},
        {Host, "/Docs/.pdf", "/Docs/_NEW.pdf"},
        {Host, "report.pdf", "report_NEW.pdf"},
        {Host, "", "_NEW"},
        {Host, "/Docs/", "/Docs/_NEW"},
        {Host, R"(docs\rel.2\readme)", R"(docs\rel_NEW.2\readme)"},
        {Host, R"(C:\Docs.old\report)", R"(C:\Docs_NEW.old\report)"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        EXPECT_EQ(InsertFileNameSuffix(c.input, "_NEW", c.syntax), c.expected);
        // An empty suffix leaves every input unchanged.
        EXPECT_EQ(InsertFileNameSuffix(c.input, "", c.syntax), c.input);
    }
    // The call form that the drop window uses: host syntax by default.
    EXPECT_EQ(InsertFileNameSuffix("/home/u/x_NEW.pdf", "_NEW"), "/home/u/x_NEW_NEW.pdf");
}

TEST(ClientRoutines, HasFileExtComparesTheWholeExtensionFoldingOnlyAsciiLetters) {
    struct Case {
        PathSyntax syntax;
        QString ext;
        QString path;
        bool expected;
    };
    // The extension runs from the file name's last dot to its end, and `ext` must include the dot.
    // Only A–Z and a–z are folded, so lookalike letters and É against é do not match. An empty ext
    // matches only names without a dot, and "." matches names ending in a dot. A trailing
    // separator leaves an empty name, so nothing matches.
    const Case cases[] = {
        {Win, ".PDF", R"(C:\a\x.pdf)", true},
        {Win, ".PDF", R"(C:\a\x.Pdf)", true},
        {Win, ".PDF", R"(C:\a\.pdf)", true},
        {Win, ".PDF", "C:.pdf", true},
        {Win, ".pdf", R"(C:\a\X.PDF)", true},
        {Win, ".PDF", R"(C:\a\x.pdf.bak)", false},
        {Win, ".PDF", R"(C:\a.pdf\x)", false},
        {Win, ".PDF", R"(C:\a\x.pdf\)", false},
        {Win, ".PDF", R"(C:\a\x.pdf )", false},
        {Win, ".PDF", R"(C:\a\x.pdfx)", false},
        {Win, ".PDF", R"(C:\a\x.pd)" + QString(QChar(0x0192)), false},  // latin small f with hook
        {Win, ".PDF", R"(C:\a\x.)" + QString(QChar(0x0440)) + "df", false},  // cyrillic er
        {Win, ".PDF", R"(C:\a\x.p)" + QString(QChar(0x00F0)) + "f", false},  // eth
        {Win, QString(".") + QChar(0x00C9), R"(C:\a\x.)" + QString(QChar(0x00E9)), false},
        {Win, "PDF", R"(C:\a\x.pdf)", false},
        {Win, "", R"(C:\a\x)", true},
        {Win, "", R"(C:\a\x.)", false},
        {Win, ".", R"(C:\a\x.)", true},
        {Win, ".", R"(C:\a\x)", false},
        {Win, ".PDF", "C:/a/x.pdf", true},
        {Host, ".PDF", "/a/x.pdf", true},
        {Host, ".PDF", "/a/x.Pdf", true},
        {Host, ".PDF", "/a/.pdf", true},
        {Host, ".PDF", ".pdf", true},
        {Host, ".PDF", "/a/x.pdf.bak", false},
        {Host, ".PDF", "/a.pdf/x", false},
        {Host, ".PDF", "/a/x.pdf/", false},
        {Host, ".PDF", "/a/x.pdf ", false},
        {Host, ".PDF", R"(C:\a.pdf\x)", false},
        {Host, ".PDF", R"(C:\a\x.pdf)", true},
        {Host, "", "/a/x", true},
        {Host, "", "/a.b/x", true},
        {Host, ".", "/a/x.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.ext + " / " + c.path).toStdString());
        EXPECT_EQ(HasFileExt(c.ext, c.path, c.syntax), c.expected);
    }
}

// Points TMPDIR at a fresh folder for each test and restores it afterwards.
class TempDirTest : public ::testing::Test {
protected:
    // base_ is created when the fixture is built. The old TMPDIR is saved here and put back in
    // TearDown.
    void SetUp() override {
        ASSERT_TRUE(base_.isValid());
        saved_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(base_.path()));
    }
    void TearDown() override { qputenv("TMPDIR", saved_); }

    // The expected own folder, for example "<base>/kestrano-1000" for effective user 1000.
    QString OwnName() const { return base_.path() + "/kestrano-" + QString::number(geteuid()); }

    static void ExpectPrivateFolder(const QString& path) {
        struct stat st {};
        // lstat does not follow links, so a symlink to a folder fails the S_ISDIR check below.
        ASSERT_EQ(lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        // Only the owner may enter, read or write the folder; any group or other bit fails.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }

    QTemporaryDir base_;
    QByteArray saved_;
};

TEST_F(TempDirTest, GivesTheUsersOwnFolderInsideTheSharedTempFolder) {
    const QString dir = GetTempDir();
    EXPECT_EQ(dir, OwnName());
    ExpectPrivateFolder(dir);
    // A second call returns the same folder and does not make a new one.
    EXPECT_EQ(GetTempDir(), dir);

    // A trailing separator on TMPDIR changes nothing.
    qputenv("TMPDIR", QFile::encodeName(base_.path() + "//"));
    EXPECT_EQ(GetTempDir(), dir);
}

TEST_F(TempDirTest, NameTakenByALinkOrAnOpenFolderGivesAFreshPrivateFolder) {
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    for (const bool asLink : {true, false}) {
        SCOPED_TRACE(asLink ? "link" : "open folder");
        // The base is emptied and remade so that each round starts without the previous round's
        // folders.
        QDir(base_.path()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(base_.path()));
        if (asLink) {
            ASSERT_TRUE(QFile::link(elsewhere.path(), OwnName()));
        } else {
            ASSERT_TRUE(QDir().mkdir(OwnName()));
            // A folder the user owns but that others can read and enter (0755) is refused like the
            // link.
            ASSERT_EQ(chmod(QFile::encodeName(OwnName()).constData(), 0755), 0);
        }

        const QString dir = GetTempDir();
        EXPECT_NE(dir, OwnName());
        // ExtractFilePath keeps the trailing "/", so the fresh folder must sit directly in the
        // base.
        EXPECT_EQ(ExtractFilePath(dir), base_.path() + "/");
        ExpectPrivateFolder(dir);
        EXPECT_EQ(GetTempDir(), dir);
        // Nothing was created through the link inside its target.
        EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
    }
}

TEST_F(TempDirTest, ATmpDirWhereNothingCanBeMadeFallsBackToTmp) {
    const QString plainFile = base_.filePath(QStringLiteral("file"));
    QFile file(plainFile);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const QString readOnly = base_.filePath(QStringLiteral("read-only"));
    ASSERT_TRUE(QDir().mkdir(readOnly));
    ASSERT_EQ(chmod(QFile::encodeName(readOnly).constData(), 0555), 0);

    // A writable folder whose name is not UTF-8: Qt's file calls could not reach it.
    const QByteArray latin1 = QFile::encodeName(base_.path()) + "/caf\xe9";
    ASSERT_EQ(mkdir(latin1.constData(), 0755), 0);

    const QString inTmp = QStringLiteral("/tmp/kestrano-") + QString::number(geteuid());
    // TMPDIR values where no folder can be made: a missing folder, a missing nested folder, a
    // plain file, a 0555 folder and the folder with the non-UTF-8 name.
    const QByteArray cases[] = {QFile::encodeName(base_.filePath(QStringLiteral("missing"))),
                                QFile::encodeName(base_.filePath(QStringLiteral("missing/deeper"))),
                                QFile::encodeName(plainFile), QFile::encodeName(readOnly), latin1};
    for (const QByteArray& tmpDir : cases) {
        SCOPED_TRACE(tmpDir.toStdString());
        qputenv("TMPDIR", tmpDir);
        // Kept in scope only for this round's GetTempDir calls.
        const test::PlainUserRights plainUser;
        const QString dir = GetTempDir();
        // The user's own folder in /tmp, or a fresh private one beside it when that name is
        // taken by something else.
        EXPECT_TRUE(dir == inTmp || dir.startsWith(inTmp + u'-')) << dir.toStdString();
        ExpectPrivateFolder(dir);
        EXPECT_EQ(GetTempDir(), dir);
    }
    // After all rounds, nothing was made in the read-only folder or for the missing paths. rmdir
    // succeeds only on an empty folder.
    EXPECT_TRUE(QDir(readOnly).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(base_.filePath(QStringLiteral("missing"))));
    EXPECT_EQ(rmdir(latin1.constData()), 0) << "something was made in the folder";
}

}  // namespace
}  // namespace kestrano
