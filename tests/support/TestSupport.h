// Small helpers shared by the tests.
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QFileDevice>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>

namespace kestrano::test {

// Processes events until `done` is true or `timeout` passes; returns `done()`.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs a program to its end and returns its exit code (-1 when it could not run); its
// standard output and error go to `output` when given.
int RunProgram(const QString& program, const QStringList& arguments, QString* output = nullptr,
               std::chrono::milliseconds timeout = std::chrono::minutes(5));

// The resident memory of a process in KiB (0 when it cannot be read); "self" is this process.
qint64 ResidentKiB(const QString& pid = QStringLiteral("self"));

// Whether this process's resident memory follows what the code keeps: the address sanitizer
// holds freed memory back for a while, so under it the growth says nothing.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentMemoryIsMeaningful = false;
#else
constexpr bool kResidentMemoryIsMeaningful = true;
#endif
#else
constexpr bool kResidentMemoryIsMeaningful = true;
#endif

// The whole file; empty when it cannot be read.
QByteArray ReadFile(const QString& path);

// Writes `data` as the whole file, with `permissions` when given; a failure fails the test.
void WriteFile(const QString& path, const QByteArray& data,
               QFileDevice::Permissions permissions = {});

// The names in a folder, byte for byte as the system spells them, sorted; "." and ".." left out.
// Unlike Qt's listings it tells apart names that are not UTF-8.
QByteArrayList NamesIn(const QByteArray& folder);

// True when `qpdf --check` finds the file sound. Its report goes to `output` when given, and
// is logged when the check fails and no `output` was given.
bool QpdfCheckPasses(const QString& path, QString* output = nullptr);

}  // namespace kestrano::test
