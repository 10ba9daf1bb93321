// Every test runs under the program's own application object.
#include <gtest/gtest.h>

#include <memory>

#include "platform/Application.h"

namespace kestrano::test {

namespace {

// A test that requested termination without running the main loop leaves the request behind;
// running the loop once clears it, so that the next test starts like a fresh program.
class ClearTermination : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        if (Application::TerminationPending()) {
            Application::instance()->Run();
        }
    }
};

}  // namespace

std::unique_ptr<QApplication> CreateTestApplication(int& argc, char** argv) {
    auto app = std::make_unique<Application>(argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ClearTermination);
    return app;
}

}  // namespace kestrano::test
