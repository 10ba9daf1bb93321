// The whole program run in-process through its own entry, against the maker's site as a real
// HTTPS server on 127.0.0.1, with the start-up timer's online sequence as it really runs. The
// test answers the message boxes and closes the update and sponsor windows as a user would, and
// records what the sequence left behind.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "support/HttpsTestServer.h"
#include "support/ModalWatcher.h"

namespace kestrano::test {

// What the main window was like when the sequence's handler returned.
struct AfterSequence {
    bool returned = false;  // the handler returned (it did not end by an exception)
    bool stayOnTop = false;
    bool sameNativeWindow = false;  // not made anew
    bool sameGeometry = false;      // neither moved nor resized
    bool dragPanelVisible = false;
    bool acceptDrops = false;
    bool terminationPending = false;
    bool timerActive = true;
};

// One caption of the main window and which of the sequence's windows was open when it came.
struct Caption {
    QString text;
    bool updateWindowOpen;
    bool sponsorWindowOpen;
};

// A PDF of one page whose content stream holds about `megabytes` MB of small drawing steps. The
// job works on one stream on one thread, so it takes a while whatever the number of cores.
void WriteLongJobPdf(const QString& path, int megabytes);

class SequenceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Serves the information file with these lines below "[Kestrano 1.0]".
    void ServeInfo(const QByteArray& lines, int delayMs = 0);
    // A news page on 127.0.0.1 that loads, and one on a port where nothing listens.
    QString NewsPage();
    static QString RefusedNewsPage();

    // Runs the program through its entry to its end and returns the exit code.
    int RunProgram();

    // The modal windows the run showed, by class: "TfmUpdateCheck", "TWebBrowserFm",
    // "QMessageBox".
    QStringList ModalClasses() const;
    QList<SeenModal> Boxes() const;
    int InfoRequests() const;
    int NewsRequests() const;

    // The handler ran to its end and the main window turned topmost where it was: the same
    // native window, the same bounds, still taking drops, the timer off.
    void ExpectOnTopInPlace() const;

    // How the test acts, all optional:
    // the update window is closed by its cancel button, or by the update button when true;
    bool pressUpdate = false;
    // the update window and the sponsor window are closed once this holds;
    std::function<bool()> closeUpdateWhen = [] { return true; };
    std::function<bool()> closeSponsorWhen;  // default: the browser has reported back
    // runs repeatedly while the program runs;
    std::function<void()> onPoll;
    // runs when the handler has returned; by default the program is closed unless it is
    // ending anyway.
    std::function<void()> afterSequence;

    HttpsTestServer site;
    HttpsTestServer pages{HttpsTestServer::Scheme::Http};
    QTemporaryDir dir;
    std::unique_ptr<ModalWatcher> watcher;

    // What the run recorded.
    bool windowsMadeHidden = false;  // both windows existed at start, hidden, not the main one
    int timerInterval = 0;
    AfterSequence after;
    QList<Caption> captions;
    int browserNavigations = 0;
    bool browserCreated = false;
    bool timedOut = false;

private:
    bool closing = false;  // the test is closing one of the sequence's windows
};

}  // namespace kestrano::test
