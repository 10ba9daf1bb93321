// SaveFormPosition and RestoreFormPosition on real windows.
#include <QFileInfo>
#include <QWidget>
#include <memory>

#include "online/FormPosition.h"
#include "registry/RegistryFixture.h"
#include "support/TestSupport.h"

namespace kestrano::test {
namespace {

// The key under which both functions keep the bounds of a window whose object name is
// WebBrowserFm.
const QString kKey = QStringLiteral("Software\\Velquist\\Tessaly\\FormStore\\WebBrowserFm");

class FormPosition : public RegistryFixture {
protected:
    // A shown window named like the sponsor window, with the bounds `bounds` (its own area,
    // within the frame that the platform draws around it).
    static std::unique_ptr<QWidget> ShowWindow(const QRect& bounds) {
        auto window = std::make_unique<QWidget>();
        window->setObjectName(QStringLiteral("WebBrowserFm"));
        window->show();
        EXPECT_TRUE(WaitUntil([&] { return window->isVisible(); }));
        // The bounds are set only once the window is shown and are checked at once, so each test
        // starts from exactly the bounds it passed.
        window->setGeometry(bounds);
        EXPECT_EQ(window->geometry(), bounds);
        return window;
    }

    // Writes the given integer and text values into the window's key.
    static void StoreValues(const std::map<QString, qint32>& numbers,
                            const std::map<QString, QString>& texts = {}) {
        Registry registry;
        // The open must succeed even in a store that was just removed, as happens in the error
        // cases below.
        ASSERT_TRUE(registry.OpenKey(kKey, true));
        for (const auto& [name, number] : numbers) {
            registry.WriteInteger(name, number);
        }
        for (const auto& [name, text] : texts) {
            registry.WriteString(name, text);
        }
    }
};

TEST_F(FormPosition, FirstRunLeavesTheWindowAloneThenSaveWritesAllFiveValues) {
    const QRect frame(40, 50, 300, 200);
    auto window = ShowWindow(frame);
    // With nothing stored, restoring must neither move the window nor create the store file.
    EXPECT_NO_THROW(RestoreFormPosition(*window));
    EXPECT_EQ(window->geometry(), frame);
    EXPECT_FALSE(QFileInfo::exists(StoreFile())) << "restoring created the store";

    SaveFormPosition(*window);
    EXPECT_EQ(ReadValue(kKey, QStringLiteral("Left")), 40);
    EXPECT_EQ(ReadValue(kKey, QStringLiteral("Top")), 50);
    // Right and Bottom are left plus width and top plus height: 40 + 300 = 340 and 50 + 200 = 250,
    // one past QRect::right() and QRect::bottom().
    EXPECT_EQ(ReadValue(kKey, QStringLiteral("Right")), 340);
    EXPECT_EQ(ReadValue(kKey, QStringLiteral("Bottom")), 250);
    EXPECT_EQ(ReadValue(kKey, QStringLiteral("WindowState")), 0);
}

TEST_F(FormPosition, SaveThenRestoreGivesTheBoundsBack) {
    const QRect frames[] = {
        {0, 0, 50, 40},
        {120, 80, 640, 480},
        {-1500, -200, 400, 300},  // on a screen left of and above the primary one
    };
    for (const QRect& frame : frames) {
        // Each frame is saved from one window and restored into another with different bounds, so
        // a match can only come from the store.
        SaveFormPosition(*ShowWindow(frame));
        auto other = ShowWindow(QRect(10, 10, 200, 100));
        RestoreFormPosition(*other);
        EXPECT_EQ(other->geometry(), frame);
    }
    // The last window's negative left edge is stored as its 32-bit two's-complement pattern.
    EXPECT_TRUE(ReadStore().contains("\"Left\"=dword:fffffa24\n")) << ReadStore().toStdString();
}

TEST_F(FormPosition, TheWindowStateIsStoredButNeverRestored) {
    auto maximised = ShowWindow(QRect(30, 30, 200, 150));
    maximised->showMaximized();
    // Waits for the maximised size to arrive before that geometry is saved.
    ASSERT_TRUE(WaitUntil([&] { return maximised->geometry().width() > 200; }));
    const QRect maximisedFrame = maximised->geometry();
    SaveFormPosition(*maximised);
    // A maximised window stores 2 and a minimised one, further down, stores 1; a normal window
    // stored 0 in the first test.
    EXPECT_EQ(ReadValue(kKey, QStringLiteral("WindowState")), 2);

    auto normal = ShowWindow(QRect(30, 30, 200, 150));
    RestoreFormPosition(*normal);
    // The saved maximised bounds arrive as plain geometry, and the new window stays unmaximised.
    EXPECT_EQ(normal->geometry(), maximisedFrame);
    EXPECT_FALSE(normal->isMaximized());
    EXPECT_EQ(normal->windowState(), Qt::WindowNoState);

    auto minimised = ShowWindow(QRect(30, 30, 200, 150));
    minimised->setWindowState(Qt::WindowMinimized);
    SaveFormPosition(*minimised);
    EXPECT_EQ(ReadValue(kKey, QStringLiteral("WindowState")), 1);
}

TEST_F(FormPosition, AValueThatCannotBeReadRaisesAndLeavesTheBounds) {
    const std::map<QString, qint32> all = {{QStringLiteral("Left"), 1},
                                           {QStringLiteral("Top"), 2},
                                           {QStringLiteral("Right"), 300},
                                           {QStringLiteral("Bottom"), 400}};
    auto without = [&](std::initializer_list<const char*> names) {
        std::map<QString, qint32> values = all;
        for (const char* name : names) {
            values.erase(QString::fromLatin1(name));
        }
        return values;
    };
    auto withoutTop = without({"Top"});
    const QString holen = QStringLiteral("Fehler beim Holen der Daten für '%1'");
    const QString typ = QStringLiteral("Ungültiger Datentyp für '%1'");
    // With Top and Bottom both missing, the error names Top, so Top is read before Bottom. A text
    // value gets the type message at 2 or 4 bytes (empty, "1", "ä") and the read message at 6
    // bytes ("12", or the emoji's two UTF-16 units).
    const struct {
        std::map<QString, qint32> numbers;
        std::map<QString, QString> texts;
        QString error;
    } cases[] = {
        {without({"Bottom"}), {}, holen.arg(u"Bottom")},
        {without({"Left"}), {}, holen.arg(u"Left")},
        {without({"Top", "Bottom"}), {}, holen.arg(u"Top")},
        // Text values: an empty text is 2 bytes, each UTF-16 unit 2 more.
        {withoutTop, {{QStringLiteral("Top"), QString()}}, typ.arg(u"Top")},
        {withoutTop, {{QStringLiteral("Top"), QStringLiteral("1")}}, typ.arg(u"Top")},
        {withoutTop, {{QStringLiteral("Top"), QStringLiteral("ä")}}, typ.arg(u"Top")},
        {withoutTop, {{QStringLiteral("Top"), QStringLiteral("12")}}, holen.arg(u"Top")},
        {withoutTop,
         {{QStringLiteral("Top"), QString::fromUtf8("\xF0\x9F\x98\x80")}},
         holen.arg(u"Top")},
    };
    const QRect frame(60, 70, 250, 150);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.toStdString());
        // The store is removed before each case, so values left from the previous case cannot fill
        // the gap under test.
        QFile::remove(StoreFile());
        StoreValues(c.numbers, c.texts);
        auto window = ShowWindow(frame);
        EXPECT_EQ(ErrorOf([&] { RestoreFormPosition(*window); }), c.error);
        // Edges read before the failure are not applied either, so the window keeps its original
        // bounds.
        EXPECT_EQ(window->geometry(), frame);
    }
}

TEST_F(FormPosition, StoredValuesAreAppliedWithoutChecks) {
    // The right edge left of the left edge: a negative width goes to the window as it is,
    // which gives it the smallest size it can have.
    StoreValues({{QStringLiteral("Left"), 500},
                 {QStringLiteral("Top"), -40},
                 {QStringLiteral("Right"), 400},
                 {QStringLiteral("Bottom"), 60}});
    auto window = ShowWindow(QRect(10, 10, 200, 100));
    RestoreFormPosition(*window);
    // The width is 400 - 500 = -100 and the height is 60 - (-40) = 100. The position is taken as
    // stored.
    EXPECT_EQ(window->geometry().topLeft(), QPoint(500, -40));
    EXPECT_EQ(window->geometry().height(), 100);
    EXPECT_EQ(window->geometry().width(), window->minimumWidth());
}

TEST_F(FormPosition, AWindowNameThatGivesNoKeyIsQuiet) {
    auto window = ShowWindow(QRect(10, 20, 200, 100));
    // The C++ literal holds two backslashes in a row. With that name neither call raises, the
    // bounds stay, and no store file is written.
    window->setObjectName(QStringLiteral("Web\\\\BrowserFm"));
    EXPECT_NO_THROW(SaveFormPosition(*window));
    EXPECT_NO_THROW(RestoreFormPosition(*window));
    EXPECT_EQ(window->geometry(), QRect(10, 20, 200, 100));
    EXPECT_FALSE(QFileInfo::exists(StoreFile()));
}

TEST_F(FormPosition, ACorruptStoreIsKeptAsideAndTheWindowStays) {
    // The section header lacks its closing bracket and dword:zz is not hexadecimal, so the store
    // cannot be read.
    WriteStore("[HKEY_CURRENT_USER\\Software\n\"Left\"=dword:zz\n");
    auto window = ShowWindow(QRect(10, 20, 200, 100));
    EXPECT_NO_THROW(RestoreFormPosition(*window));
    EXPECT_EQ(window->geometry(), QRect(10, 20, 200, 100));
    // The unreadable store is kept under its name with .broken-1 appended, and restoring still
    // returns quietly.
    EXPECT_TRUE(QFileInfo::exists(StoreFile() + QStringLiteral(".broken-1")));

    // Once the bad store is set aside, saving writes a new one that a second window restores from.
    SaveFormPosition(*window);
    auto other = ShowWindow(QRect(0, 0, 50, 50));
    RestoreFormPosition(*other);
    EXPECT_EQ(other->geometry(), QRect(10, 20, 200, 100));
}

}  // namespace
}  // namespace kestrano::test
