// What the update window's tests share: the maker's site as a real HTTPS server on 127.0.0.1,
// the update window itself, a watcher that answers its message boxes, and a stand-in for the
// browser opener that records the addresses it is given.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>

#include "core/ClientRoutines.h"
#include "online/UpdateCheck.h"
#include "support/HttpsTestServer.h"
#include "support/ModalWatcher.h"
#include "support/StandInOpener.h"
#include "support/TestSupport.h"

namespace kestrano::test {

class UpdateWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("KESTRANO_CA_CERTS", HttpsTestServer::CaCertificateFile().toUtf8());
        qputenv("KESTRANO_HOST", server.HostAndPort().toUtf8());
        window = std::make_unique<TfmUpdateCheck>();
        watcher = std::make_unique<ModalWatcher>(
            [this](QWidget* modal, const SeenModal& seen) { Answer(modal, seen); });
    }

    void TearDown() override {
        watcher.reset();
        window.reset();
        qunsetenv("KESTRANO_HOST");
        qunsetenv("KESTRANO_CA_CERTS");
    }

    // Serves the information file with these lines below "[Kestrano 1.0]".
    void ServeInfo(const QByteArray& lines) { ServeInfoFile("[Kestrano 1.0]\n" + lines); }
    void ServeInfoFile(const QByteArray& text) {
        HttpResponse response;
        response.body = text;
        server.Route("/info2/Kestrano.info", response);
    }

    QStringList LogLines() const { return window->ConnectLogBox->toPlainText().split('\n'); }

    // The message boxes seen so far (the update window itself is left out).
    QList<SeenModal> Boxes() const {
        QList<SeenModal> boxes;
        for (const SeenModal& seen : watcher->Seen()) {
            if (seen.className == QLatin1String("QMessageBox")) {
                boxes << seen;
            }
        }
        return boxes;
    }

    // Shows the window modally, runs `actions` inside its modal loop and returns the result.
    // The window is closed with Ctrl+Q afterwards when the actions left it open.
    int ShowWith(const std::function<void()>& actions) {
        QTimer::singleShot(0, window.get(), [this, actions] {
            actions();
            if (window->isVisible()) {
                window->acClose->trigger();
            }
        });
        return window->ShowEx(false);
    }

    // Shows the window, presses the update button and closes the window when it stayed open.
    struct AfterPress {
        int result = -1;
        bool open = false;  // the window right after the press
        QStringList log;
        QString label;
    };
    AfterPress PressUpdate() {
        AfterPress after;
        after.result = ShowWith([&] {
            window->btnUpdate->click();
            after.open = window->isVisible();
            after.log = LogLines();
            after.label = window->cxLabel1->text();
        });
        return after;
    }

    // The files in the user's temp folder whose names end in `suffix`.
    static QStringList TempFiles(const QString& suffix) {
        return QDir(GetTempDir())
            .entryList({"*" + suffix}, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    }

    QStringList Opened() const { return opener.Arguments(); }

    int RequestsFor(const QByteArray& path) const {
        int count = 0;
        for (const HttpRequest& request : server.Requests()) {
            count += request.path == path ? 1 : 0;
        }
        return count;
    }

    // The answer to the confirmation; other message boxes get their OK button.
    QMessageBox::StandardButton confirmation = QMessageBox::No;
    QElapsedTimer sinceConfirmed;

    HttpsTestServer server;
    StandInOpener opener;  // the browser opener records the addresses it is given
    std::unique_ptr<TfmUpdateCheck> window;
    std::unique_ptr<ModalWatcher> watcher;

private:
    void Answer(QWidget* modal, const SeenModal& seen) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (!box) {
            return;  // the update window: the test drives it
        }
        if (seen.buttons.contains(QMessageBox::Yes)) {
            sinceConfirmed.start();
            box->button(confirmation)->click();
        } else {
            ModalWatcher::Press(QMessageBox::Ok)(modal, seen);
        }
    }
};

}  // namespace kestrano::test
