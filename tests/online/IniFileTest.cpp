// The INI reader: values without the blanks around them, names without regard to case.
#include "platform/IniFile.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace kestrano {
namespace {

class IniFileTest : public ::testing::Test {
protected:
    // The file is closed before IniFile is built, so the reader sees all the written bytes.
    IniFile Make(const QByteArray& text) {
        QFile file(folder.filePath("test.ini"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        return IniFile(file.fileName());
    }
    QTemporaryDir folder;
};

TEST_F(IniFileTest, ReadsValuesWithoutTheBlanksAroundThem) {
    // The text covers a UTF-8 byte order mark before the first line, CRLF endings, a key outside
    // the wanted section, and a duplicate key where the first wins. It also has blanks around keys
    // and values, an '=' inside a value, a '#' line that is not a key, and a last line with a bare
    // LF.
    const IniFile ini = Make(
        "\xEF\xBB\xBF; the maker's information\r\n"
        "[Other]\r\n"
        "Version=wrong section\r\n"
        "[Kestrano 1.0]\r\n"
        "Version=1.7, Beta 2 \r\n"
        "UpdateMsg=  Neu: schneller, kleiner\r\n"
        "DownLoadUrl = \thttps://setup.example/a b.sh \t\r\n"
        "NewsUrl=   \r\n"
        " fileName =Setup=Kestrano.sh\r\n"
        "# a comment=not a value\r\n"
        "Version=the first one counts\r\n"
        "Empty=\r\n"
        "Umlaut=Prüfung\n");
    struct Case {
        const char* section;
        const char* key;
        QString value;
    };
    // Section and key names are matched without regard to case, so "kestrano 1.0" and "FILENAME"
    // still find their entries.
    const Case cases[] = {
        {"Kestrano 1.0", "Version", "1.7, Beta 2"},
        {"Kestrano 1.0", "UpdateMsg", "Neu: schneller, kleiner"},
        {"Kestrano 1.0", "DownLoadUrl", "https://setup.example/a b.sh"},
        {"Kestrano 1.0", "NewsUrl", ""},
        {"kestrano 1.0", "FILENAME", "Setup=Kestrano.sh"},
        {"Kestrano 1.0", "Empty", ""},
        {"Kestrano 1.0", "Umlaut", QString::fromUtf8("Prüfung")},
        {"Kestrano 1.0", "# a comment", "default"},
        {"Kestrano 1.0", "Missing", "default"},
        {"Other", "Version", "wrong section"},
        {"Missing", "Version", "default"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ini.ReadString(c.section, c.key, "default"), c.value) << c.key;
    }
}

TEST_F(IniFileTest, ReadsDecimalIntegersOrTheDefault) {
    const IniFile ini = Make(
        "[Kestrano 1.0]\n"
        "A=1601\nB= 1600 \nC=\nD=abc\nE=16o1\nF=-5\nG=99999999999\nH=0x641\n");
    // Only decimal integers that fit an int are read. Surrounding blanks are dropped and a minus
    // sign is accepted. An empty value, letters, a digit-letter mix, a value past int range and
    // hex all give the default 7, as does a missing key.
    const std::pair<const char*, int> cases[] = {{"A", 1601}, {"B", 1600}, {"C", 7},
                                                 {"D", 7},    {"E", 7},    {"F", -5},
                                                 {"G", 7},    {"H", 7},    {"Z", 7}};
    for (const auto& [key, value] : cases) {
        EXPECT_EQ(ini.ReadInteger("Kestrano 1.0", key, 7), value) << key;
    }
}

TEST_F(IniFileTest, FileWithoutTheSectionOrNoFileGivesDefaults) {
    // A file with Build= but no [Kestrano 1.0] section gives the default, and so does a file that
    // does not exist.
    const IniFile errorPage = Make("<html><body>Build=1601</body></html>\n");
    EXPECT_EQ(errorPage.ReadInteger("Kestrano 1.0", "Build", 0), 0);
    const IniFile missing(folder.filePath("missing.ini"));
    EXPECT_EQ(missing.ReadString("Kestrano 1.0", "Version", "x"), "x");
}

}  // namespace
}  // namespace kestrano
