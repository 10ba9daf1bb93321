// A stand-in for the desktop's opener of web addresses, for tests of what the program opens.
#pragma once

#include <QByteArray>
#include <QStringList>
#include <QTemporaryDir>

namespace kestrano::test {

// While it lives, the PATH starts with a folder whose xdg-open records each call (the number
// of its arguments and the arguments) instead of opening anything; or, with `present` false,
// the PATH holds no xdg-open at all.
class StandInOpener {
public:
    explicit StandInOpener(bool present = true);
    ~StandInOpener();

    // One entry per call: "<argument count>:<arguments>".
    QStringList Calls() const;
    // The arguments of each call.
    QStringList Arguments() const;

private:
    QTemporaryDir dir_;
    QByteArray oldPath_;
};

}  // namespace kestrano::test
