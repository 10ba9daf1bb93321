// Reading and writing whole files in the tests.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>

namespace kestrano::test {

// Whole-file helpers. ReadFile returns an empty array when the file cannot be opened, so a missing
// file reads like an empty one. WriteFile replaces the content and fails the test when it cannot
// open the file.
inline QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void WriteFile(const QString& path, const QByteArray& data,
                      QFileDevice::Permissions permissions = {}) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(data);
    file.close();
    // Permissions are changed only when some are given.
    if (permissions) {
        file.setPermissions(permissions);
    }
}

}  // namespace kestrano::test
