#include <QApplication>
#include <memory>

namespace kestrano::test {

std::unique_ptr<QApplication> CreateTestApplication(int& argc, char** argv) {
    return std::make_unique<QApplication>(argc, argv);
}

}  // namespace kestrano::test
