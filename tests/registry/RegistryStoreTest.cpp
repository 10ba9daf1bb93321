// The registry layer and WriteRegInteger on the real store file.
#include <sys/stat.h>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <climits>

#include "core/PlainUserRights.h"
#include "core/RegistryRoutines.h"
#include "registry/RegistryFixture.h"

namespace kestrano::test {
namespace {

// A path below the root with backslash separators; the store text checked in the first test files
// it under HKEY_CURRENT_USER.
const QString kVersionKey = QStringLiteral("Software\\Velquist\\Kestrano\\Version");

using RegistryStore = RegistryFixture;

TEST_F(RegistryStore, WriteRegIntegerCreatesThePathAndStoresADword) {
    // The value is overwritten on each pass, and each read must return the newest one; -1 and
    // INT_MIN show that negative numbers survive the 32-bit form.
    const qint32 values[] = {0, 739000, -1, INT_MIN, INT_MAX};
    for (qint32 value : values) {
        WriteRegInteger(RootKey::CurrentUser, kVersionKey, QStringLiteral("LastLook"), value);
        EXPECT_EQ(ReadValue(kVersionKey, QStringLiteral("LastLook")), value);
    }
    // WriteRegInteger created every key above the target, so each one opens without creation.
    for (const char* above : {"Software", "Software\\Velquist", "Software\\Velquist\\Kestrano"}) {
        Registry registry;
        EXPECT_TRUE(registry.OpenKey(QString::fromLatin1(above), false)) << above;
    }
    // The store is a text file a person can read: the last value as a REG_DWORD bit pattern.
    const QByteArray store = ReadStore();
    // The last value, INT_MAX, is 0x7fffffff and is written as eight lowercase hex digits after
    // "dword:", under a section naming the root and the full path.
    EXPECT_TRUE(
        store.contains("[HKEY_CURRENT_USER\\Software\\Velquist\\Kestrano\\Version]\n"
                       "\"LastLook\"=dword:7fffffff\n"))
        << store.toStdString();
}

TEST_F(RegistryStore, OpenKeyTakesPathsBelowTheRoot) {
    Registry registry;
    // Opening a missing key without creation fails, leaves no current key and does not create the
    // store file.
    EXPECT_FALSE(registry.OpenKey(QStringLiteral("Software\\Velquist"), false));
    EXPECT_FALSE(registry.HasCurrentKey());
    EXPECT_FALSE(QFileInfo::exists(StoreFile())) << "opening without creation made the store";

    // Leading and trailing backslashes are dropped: "\Software\Velquist\Kestrano\" is opened as
    // "Software\Velquist\Kestrano".
    ASSERT_TRUE(registry.OpenKey(QStringLiteral("\\Software\\Velquist\\Kestrano\\"), true));
    EXPECT_EQ(registry.CurrentPath(), QStringLiteral("Software\\Velquist\\Kestrano"));
    registry.WriteInteger(QStringLiteral("Build"), 1600);
    registry.CloseKey();
    EXPECT_FALSE(registry.HasCurrentKey());

    // A second object with read access sees the value written through the first one.
    Registry other(KEY_READ);
    ASSERT_TRUE(other.OpenKey(QStringLiteral("Software\\Velquist\\Kestrano"), false));
    EXPECT_EQ(other.ReadInteger(QStringLiteral("Build")), 1600);
    // Reading a name that the key lacks raises the get error, with the name quoted in the message.
    EXPECT_EQ(ErrorOf([&] { other.ReadInteger(QStringLiteral("build2")); }),
              QStringLiteral("Fehler beim Holen der Daten für 'build2'"));
}

TEST_F(RegistryStore, ImpossibleKeyPathsAreNeitherCreatedNorWritten) {
    const QString paths[] = {
        QStringLiteral("Software\\\\Velquist"),  // an empty component
        QStringLiteral("\\\\Software"),          // two leading backslashes
        QStringLiteral("Software\\Velquist\\\\"),
        QStringLiteral("Software\\Vel\nquist"),  // control characters
        QStringLiteral("Software\\Vel\x01quist"),
    };
    for (const QString& path : paths) {
        Registry registry;
        // Each path is refused even when creation is asked for; WriteRegInteger absorbs the
        // failure without raising, and no store file appears for any of them.
        EXPECT_FALSE(registry.OpenKey(path, true)) << path.toStdString();
        EXPECT_NO_THROW(WriteRegInteger(RootKey::CurrentUser, path, QStringLiteral("X"), 1));
    }
    EXPECT_FALSE(QFileInfo::exists(StoreFile()));
}

TEST_F(RegistryStore, AStoreFolderThatCannotBeMadeFailsQuietly) {
    // The configuration folder lies below a plain file, so nothing can be created there.
    QFile blocker(ConfigHome());
    // ConfigHome is now a plain file, so the store's folder cannot be made below it.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    Registry registry;
    // The failure shows as a false return rather than an exception, and the quiet write leaves
    // nothing readable.
    EXPECT_FALSE(registry.OpenKey(kVersionKey, true));
    EXPECT_NO_THROW(
        WriteRegInteger(RootKey::CurrentUser, kVersionKey, QStringLiteral("LastLook"), 5));
    EXPECT_EQ(ReadValue(kVersionKey, QStringLiteral("LastLook")), std::nullopt);
}

TEST_F(RegistryStore, WritesThatCannotBeStoredRaise) {
    const QString setError = QStringLiteral("Fehler beim Setzen der Daten für 'LastLook'");
    const QString getError = QStringLiteral("Fehler beim Holen der Daten für 'LastLook'");
    WriteRegInteger(RootKey::CurrentUser, kVersionKey, QStringLiteral("LastLook"), 7);

    Registry readOnly(KEY_READ);
    // Read access still opens the existing key when creation is asked for, but writing through it
    // raises the set error.
    ASSERT_TRUE(readOnly.OpenKey(kVersionKey, true));
    EXPECT_EQ(ErrorOf([&] { readOnly.WriteInteger(QStringLiteral("LastLook"), 8); }), setError);

    Registry writeOnly(KEY_WRITE);
    // Write access opens the key, but reading through it raises the get error.
    ASSERT_TRUE(writeOnly.OpenKey(kVersionKey, false));
    EXPECT_EQ(ErrorOf([&] { writeOnly.ReadInteger(QStringLiteral("LastLook")); }), getError);

    Registry noKey;
    // An object with no open key raises the same two messages.
    EXPECT_EQ(ErrorOf([&] { noKey.WriteInteger(QStringLiteral("LastLook"), 9); }), setError);
    EXPECT_EQ(ErrorOf([&] { noKey.ReadInteger(QStringLiteral("LastLook")); }), getError);
    // None of the refused writes changed the stored 7.
    EXPECT_EQ(ReadValue(kVersionKey, QStringLiteral("LastLook")), 7);

    // The key is open, then its store folder becomes a plain file.
    Registry full;
    // The key is opened while the store is still writable; the set error comes only at the write,
    // once the folder's path is a plain file.
    ASSERT_TRUE(full.OpenKey(kVersionKey, false));
    const QString folder = QFileInfo(StoreFile()).absolutePath();
    ASSERT_TRUE(QDir().rename(folder, folder + QStringLiteral(".moved")));
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_EQ(ErrorOf([&] { full.WriteInteger(QStringLiteral("LastLook"), 10); }), setError);
}

// While a PlainUserRights object exists, a store that cannot be written refuses every open that
// asks for write access and still allows reading.
TEST_F(RegistryStore, AKeyInAStoreThatCannotBeWrittenOpensOnlyForReading) {
    WriteRegInteger(RootKey::CurrentUser, kVersionKey, QStringLiteral("LastLook"), 7);
    const QByteArray folder = QFile::encodeName(QFileInfo(StoreFile()).absolutePath());
    const QByteArray file = QFile::encodeName(StoreFile());
    // Read-only store file, read-only folder, or both, as a user finds them after a copy from a
    // backup or on a settings folder that another account owns.
    const struct {
        const char* name;
        mode_t folderMode;
        mode_t fileMode;
    } cases[] = {{"read-only folder", 0555, 0644},
                 {"read-only file", 0755, 0444},
                 {"both read-only", 0555, 0444}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Modes 0555 and 0444 remove write permission from the folder and the file; each case
        // restores 0755 and 0644 afterwards, so the next case starts writable and the temporary
        // folder can be deleted at the end.
        ASSERT_EQ(chmod(folder.constData(), c.folderMode), 0);
        ASSERT_EQ(chmod(file.constData(), c.fileMode), 0);
        {
            const PlainUserRights plainUser;
            Registry full;
            // Full access fails with or without creation, and so does set-value access alone.
            EXPECT_FALSE(full.OpenKey(kVersionKey, false));
            EXPECT_FALSE(full.OpenKey(kVersionKey, true));
            EXPECT_FALSE(full.HasCurrentKey());
            EXPECT_FALSE(Registry(KEY_SET_VALUE).OpenKey(kVersionKey, false));
            // The caller's quiet path: nothing written, nothing raised.
            EXPECT_NO_THROW(
                WriteRegInteger(RootKey::CurrentUser, kVersionKey, QStringLiteral("LastLook"), 8));

            // Read access still opens, and the value is still 7, so the refused write of 8 left
            // the file untouched.
            Registry reader(KEY_READ);
            ASSERT_TRUE(reader.OpenKey(kVersionKey, false));
            EXPECT_EQ(reader.ReadInteger(QStringLiteral("LastLook")), 7);
        }
        ASSERT_EQ(chmod(folder.constData(), 0755), 0);
        ASSERT_EQ(chmod(file.constData(), 0644), 0);
    }
    // Writable again: the key opens with full access as before.
    Registry full;
    // With the permissions restored, the same open succeeds again.
    EXPECT_TRUE(full.OpenKey(kVersionKey, false));
}

TEST_F(RegistryStore, ValuesOfEitherTypeReplaceEachOther) {
    // A name holds one value of one type; writing the other type replaces it.
    Registry registry;
    ASSERT_TRUE(registry.OpenKey(kVersionKey, true));
    registry.WriteString(QStringLiteral("Build"), QStringLiteral("1600"));
    EXPECT_EQ(ErrorOf([&] { registry.ReadInteger(QStringLiteral("Build")); }),
              QStringLiteral("Fehler beim Holen der Daten für 'Build'"));  // 10 bytes of text
    registry.WriteInteger(QStringLiteral("Build"), 1600);
    EXPECT_EQ(registry.ReadInteger(QStringLiteral("Build")), 1600);
    // Reading an integer as text raises a different error, the invalid-type one, not the get
    // error.
    EXPECT_EQ(ErrorOf([&] { registry.ReadString(QStringLiteral("Build")); }),
              QStringLiteral("Ungültiger Datentyp für 'Build'"));
    registry.WriteString(QStringLiteral("Build"), QString());
    EXPECT_EQ(registry.ReadString(QStringLiteral("Build")), QString());
}

TEST_F(RegistryStore, NamesAndTextsWithSpecialCharactersSurviveTheFile) {
    // The key name holds brackets, quotes, an equals sign, a non-ASCII letter, a semicolon and a
    // hash, characters that carry meaning in the store's text form.
    const QString key = QStringLiteral("Software\\[Velquist] \"x\"=y\\ä ; #");
    const QString texts[] = {
        QString(),
        QStringLiteral("C:\\Temp\\\"quoted\"\\"),
        QStringLiteral("two\nlines\r\tand\x7f"),
        QStringLiteral("Grüße ; [not a key]"),
        QString::fromUtf8("\xF0\x9F\x98\x80 ="),
        QStringLiteral("\\x41"),
        QString(QChar(0)) + QStringLiteral("zero"),
    };
    {
        Registry registry;
        ASSERT_TRUE(registry.OpenKey(key, true));
        for (size_t n = 0; n < std::size(texts); ++n) {
            // Each name is its text plus its index, so names stay distinct ("0" for the empty
            // text) and carry the same special characters as the values.
            registry.WriteString(texts[n] + QString::number(n), texts[n]);
        }
        registry.WriteInteger(QString(), -2);  // the key's unnamed value
    }
    Registry registry(KEY_READ);
    ASSERT_TRUE(registry.OpenKey(key, false));
    for (size_t n = 0; n < std::size(texts); ++n) {
        EXPECT_EQ(registry.ReadString(texts[n] + QString::number(n)), texts[n]) << n;
    }
    EXPECT_EQ(registry.ReadInteger(QString()), -2);
    // No set-aside copy exists, so the written store was read back without being judged
    // unreadable.
    EXPECT_FALSE(QFileInfo::exists(StoreFile() + QStringLiteral(".broken-1")));
}

// The store parser rejects each content: free text, a value outside any key, a dword out of range
// or negative, an unclosed or wrongly escaped string, trailing text, another root, an empty path
// component, and invalid UTF-8.
TEST_F(RegistryStore, AnUnreadableStoreIsKeptAsideAndAFreshOneUsed) {
    const QByteArray contents[] = {
        "this is not a registry\n",
        "\"Left\"=dword:00000001\n",  // a value outside any key
        "[HKEY_CURRENT_USER\\Software]\n\"Left\"=dword:123456789\n",
        "[HKEY_CURRENT_USER\\Software]\n\"Left\"=dword:-1\n",
        "[HKEY_CURRENT_USER\\Software]\n\"Left\"=\"open\n",
        "[HKEY_CURRENT_USER\\Software]\n\"Left\"=\"bad \\q escape\"\n",
        "[HKEY_CURRENT_USER\\Software]\n\"Left\"=\"text\" trailing\n",
        "[HKEY_LOCAL_MACHINE\\Software]\n",
        "[HKEY_CURRENT_USER\\Software\\\\Velquist]\n",
        "[HKEY_CURRENT_USER\\Software]\n\"Left\"=\"\xff\xfe\"\n",
    };
    // The n-th rejected store is kept as ".broken-n": the first content is written with 0, `aside`
    // becomes 1, ".broken-1" must hold that content, and LastLook reads 0 from the fresh store.
    int aside = 0;
    for (const QByteArray& content : contents) {
        WriteStore(content);
        WriteRegInteger(RootKey::CurrentUser, kVersionKey, QStringLiteral("LastLook"), aside);
        ++aside;

        QFile kept(StoreFile() + QStringLiteral(".broken-%1").arg(aside));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << content.toStdString();
        EXPECT_EQ(kept.readAll(), content);
        EXPECT_EQ(ReadValue(kVersionKey, QStringLiteral("LastLook")), aside - 1);
        // No value from a rejected store is carried into the fresh one.
        EXPECT_EQ(ReadValue(QStringLiteral("Software"), QStringLiteral("Left")), std::nullopt);
    }

    // Reading finds no key in an unreadable store and sets it aside as well.
    WriteStore(contents[0]);
    Registry registry;
    // After the ten loop cases, opening without creation sets this one aside as ".broken-11" and,
    // since nothing is written, leaves no store file.
    EXPECT_FALSE(registry.OpenKey(kVersionKey, false));
    EXPECT_TRUE(QFileInfo::exists(StoreFile() + QStringLiteral(".broken-%1").arg(aside + 1)));
    EXPECT_FALSE(QFileInfo::exists(StoreFile()));
}

TEST_F(RegistryStore, HandWrittenStoresAreRead) {
    // The parser accepts ';' comment lines, blank lines, CRLF endings, spaces around a section
    // header, uppercase hex, '@' for the unnamed value and \x escapes in text.
    WriteStore(
        "; written by hand\r\n"
        "\r\n"
        "  [HKEY_CURRENT_USER\\Software\\Velquist\\Kestrano\\Version]  \r\n"
        "\"LastLook\"=dword:FFFFFFFE\r\n"
        "@=dword:1\n"
        "\"Text\"=\"a\\x0ab\"\n");
    Registry registry;
    // A parent key opens although only its descendant has a section in the file.
    ASSERT_TRUE(registry.OpenKey(QStringLiteral("Software\\Velquist"), false));
    ASSERT_TRUE(registry.OpenKey(kVersionKey, false));
    // FFFFFFFE is the 32-bit pattern of -2.
    EXPECT_EQ(registry.ReadInteger(QStringLiteral("LastLook")), -2);
    EXPECT_EQ(registry.ReadInteger(QString()), 1);
    EXPECT_EQ(registry.ReadString(QStringLiteral("Text")), QStringLiteral("a\nb"));
}

// Both writers inherit XDG_CONFIG_HOME and so share this test's store; 2 writers × 150 values × 2
// keys make 600 separate WriteRegInteger calls, none of which may be lost.
TEST_F(RegistryStore, TwoProcessesWritingAtOnceKeepAllValues) {
    constexpr int kCount = 150;
    const QString writer = QStringLiteral(KESTRANO_BIN_DIR "/registry_writer");
    QProcess first;
    QProcess second;
    // The writers' own output appears in the test log.
    first.setProcessChannelMode(QProcess::ForwardedChannels);
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    first.start(writer, {QStringLiteral("First"), QString::number(kCount)});
    second.start(writer, {QStringLiteral("Second"), QString::number(kCount)});
    for (QProcess* process : {&first, &second}) {
        // Each writer gets up to 120 s; a crash or a nonzero exit code stops the test before
        // counting.
        ASSERT_TRUE(process->waitForFinished(120000));
        ASSERT_EQ(process->exitStatus(), QProcess::NormalExit);
        ASSERT_EQ(process->exitCode(), 0);
    }

    int missing = 0;
    for (const QString& prefix : {QStringLiteral("First"), QStringLiteral("Second")}) {
        for (int n = 0; n < kCount; ++n) {
            // A missing value reads as nullopt, which differs from n and counts one; every value
            // must equal its index, so missing ranges from 0 to 600.
            missing += ReadValue(QStringLiteral("Software\\Velquist\\Shared"),
                                 prefix + QString::number(n)) != n;
            missing += ReadValue(QStringLiteral("Software\\Velquist\\") + prefix,
                                 QStringLiteral("Value%1").arg(n)) != n;
        }
    }
    EXPECT_EQ(missing, 0);
}

}  // namespace
}  // namespace kestrano::test
