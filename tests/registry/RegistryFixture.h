// Each test gets a store of its own: XDG_CONFIG_HOME points into a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <optional>

#include "platform/Registry.h"

namespace kestrano::test {

class RegistryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        saved_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(ConfigHome()));
    }
    void TearDown() override { qputenv("XDG_CONFIG_HOME", saved_); }

    QString ConfigHome() const { return home_.filePath(QStringLiteral("config")); }
    static QString StoreFile() { return Registry::StoreFilePath(); }

    static QByteArray ReadStore() {
        QFile file(StoreFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static void WriteStore(const QByteArray& content) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(StoreFile()).absolutePath()));
        QFile file(StoreFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
    }

    // The integer `name` in the key `path`, or nothing when it cannot be read.
    static std::optional<qint32> ReadValue(const QString& path, const QString& name) {
        Registry registry(KEY_READ);
        if (!registry.OpenKey(path, false)) {
            return std::nullopt;
        }
        try {
            return registry.ReadInteger(name);
        } catch (const RegistryError&) {
            return std::nullopt;
        }
    }

    // The message of the RegistryError that `action` raises, or "(nothing raised)".
    template <typename Action>
    static QString ErrorOf(Action&& action) {
        try {
            action();
        } catch (const RegistryError& e) {
            return e.Message();
        }
        return QStringLiteral("(nothing raised)");
    }

private:
    QTemporaryDir home_;
    QByteArray saved_;
};

}  // namespace kestrano::test
