// The registry layer: typed values under keys that are named by backslash paths below a root key.
//
// The current user's keys live in one text file per user under $XDG_CONFIG_HOME (default
// ~/.config). Every change re-reads that file under a lock and replaces it atomically, so two
// running instances never lose each other's values. A file that cannot be parsed is set aside
// under another name and the program goes on with an empty store.
#pragma once

#include <QString>
#include <cstdint>

#include "platform/Error.h"

namespace kestrano {

// The root keys, with the handle values callers know them by.
enum class RootKey : std::uint32_t {
    CurrentUser = 0x80000001,
};

// Access rights of a registry object; they apply to every key it opens or creates.
inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_READ = 0x20019;
inline constexpr std::uint32_t KEY_WRITE = 0x20006;
inline constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003F;

// Raised when a value cannot be written or read, with the run-time library's German texts.
class RegistryError : public Error {
public:
    using Error::Error;
};

// One registry object: a root key, an access mask and at most one open (current) key. Nothing is
// cached: each read looks at the store as it is now, each write is stored at once.
class Registry {
public:
    explicit Registry(std::uint32_t access = KEY_ALL_ACCESS);
    ~Registry();  // closes a key that is still open
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    std::uint32_t Access() const { return access_; }
    RootKey GetRootKey() const { return root_; }
    // Later key paths are taken relative to `root`; closes the current key.
    void SetRootKey(RootKey root);

    // Opens the key at `path` (relative to the root key; one leading backslash is ignored) and
    // makes it the current key. With `canCreate` a missing key is created together with every
    // missing key above it. An existing key opened with the right to change it (KEY_SET_VALUE or
    // KEY_CREATE_SUB_KEY) fails when the store cannot be written. Returns false on any failure
    // and never raises. A path is impossible when a component is empty (two backslashes in a
    // row) or holds a control character; a trailing backslash is ignored. Creating also fails
    // when the store's folder or file cannot be written.
    bool OpenKey(const QString& path, bool canCreate);
    void CloseKey();
    bool HasCurrentKey() const { return open_; }
    // The current key's path below the root, without a leading backslash.
    QString CurrentPath() const { return path_; }

    // Stores `value` as a 32-bit integer (REG_DWORD) in the current key, replacing a value of
    // that name of any type. Raises "Fehler beim Setzen der Daten für '%s'" when that fails.
    void WriteInteger(const QString& name, qint32 value);
    // Raises "Fehler beim Holen der Daten für '%s'" when the value is missing or its data are
    // longer than 4 bytes, and "Ungültiger Datentyp für '%s'" when it is not an integer.
    qint32 ReadInteger(const QString& name) const;

    // The same for text values (REG_SZ); a text's data size is its UTF-16 length plus the
    // terminating zero, in bytes.
    void WriteString(const QString& name, const QString& value);
    QString ReadString(const QString& name) const;

    // The store file of the current user.
    static QString StoreFilePath();

private:
    std::uint32_t access_;
    RootKey root_ = RootKey::CurrentUser;
    bool open_ = false;
    QString path_;
};

}  // namespace kestrano
