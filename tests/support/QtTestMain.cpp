// The tests' main: the program's application object (offscreen unless told otherwise), then
// GoogleTest.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

namespace kestrano::test {
std::unique_ptr<QApplication> CreateTestApplication(int& argc, char** argv);
}

int main(int argc, char** argv) {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    auto app = kestrano::test::CreateTestApplication(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
