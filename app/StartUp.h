// The program's start-up, after the application object exists.
#pragma once

namespace kestrano {

class Application;

// The start-up steps in their order: the style, the title, the main window, the update window
// and the sponsor window.
void StartUp();

// The whole run: the start-up steps, the main loop, and at the end the wait for a job that
// still runs. SIGTERM and SIGINT during the run end it as closing the main window does. Returns the
// process's exit code: 0 after a normal end, 1 when an exception escaped the start-up steps.
int ProgramEntry(Application& app);

}  // namespace kestrano
