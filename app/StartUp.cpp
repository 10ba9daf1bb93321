#include "app/StartUp.h"

#include "app/Main.h"
#include "online/UpdateCheck.h"
#include "online/WebBrowser.h"
#include "platform/Application.h"
#include "platform/Task.h"

namespace kestrano {

void StartUp() {
    // Before any window exists, so that every window is made in this style.
    Application::TrySetStyle(QStringLiteral("Windows10 Clear Day"));
    Application::SetTitle(QStringLiteral("Kestrano x64"));
    // The first window made here becomes the main window. The update window and the sponsor
    // window follow it; both stay hidden until the start-up timer's sequence shows them.
    Application::CreateForm(MainFm);
    Application::CreateForm(fmUpdateCheck);
    Application::CreateForm(WebBrowserFm);
}

int ProgramEntry(Application& app) {
    const int exitCode = app.RunEntry(StartUp);
    // A job that still runs after the main window closed writes its output to the end; the
    // process ends after it, so no job thread outlives the program's libraries.
    WaitForAllTasks();
    return exitCode;
}

}  // namespace kestrano
