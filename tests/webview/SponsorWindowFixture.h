// A sponsor window per test, what its browser reported, and ways to show and close it.
#pragma once

#include <gtest/gtest.h>

#include <QList>
#include <QRect>
#include <QString>
#include <QToolButton>
#include <functional>
#include <memory>

#include "online/WebBrowser.h"
#include "platform/Application.h"

namespace kestrano::test {

struct Navigation {
    bool isSuccess;
    qint32 webErrorStatus;
};

// The bounds of the program's main window in these tests.
inline const QRect kMainWindowBounds(300, 200, 1200, 900);

// An address on 127.0.0.1 where nothing listens.
QString RefusedAddress();

class SponsorWindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Calls ShowEx with `url`; once the window is on screen, runs `whileShown`, which closes
    // it. Returns ShowEx's result.
    int ShowWhile(const QString& url, const std::function<void()>& whileShown);

    // Waits until the browser has reported `count` navigations.
    bool WaitForNavigations(int count);

    // Closes the window by its tool bar button; returns how long the close took, in ms.
    qint64 CloseByButton();

    std::unique_ptr<TWebBrowserFm> fm;
    QList<qint32> creations;        // creation results, in order
    QList<bool> createdWhileShown;  // whether the window was on screen at each of them
    QList<Navigation> navigations;  // navigation reports, in order
};

}  // namespace kestrano::test
