// The program entry.
#include "app/StartUp.h"
#include "platform/Application.h"

int main(int argc, char** argv) {
    // The program reads no command-line arguments, Qt's own options included.
    int programOnly = argc > 0 ? 1 : 0;
    kestrano::Application app(programOnly, argv);
    return kestrano::ProgramEntry(app);
}
