#include "platform/Registry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringDecoder>
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>

namespace kestrano {

namespace {

// The store file, for example:
//
//   [HKEY_CURRENT_USER\Software\Velquist\Kestrano\Version]
//   "LastLook"=dword:000b4f2a
//   "Note"="text with \"quotes\", \\ and \x0a"
//
// One section per key (keys without values too), one line per value. In names and texts a
// backslash, a double quote and each control character are escaped.
const QString kRootName = QStringLiteral("HKEY_CURRENT_USER");
const QString kHeader = QStringLiteral("; Registry of the current user, kept by Kestrano x64\n");

enum class ValueType { String, DWord };

struct Value {
    ValueType type = ValueType::DWord;
    qint32 number = 0;
    QString text;

    // The size of the value's data as the registry counts it.
    qsizetype DataSize() const { return type == ValueType::DWord ? 4 : (text.size() + 1) * 2; }
};

using Values = std::map<QString, Value>;
using Keys = std::map<QString, Values>;  // by path below the root, without a leading backslash

bool IsControl(QChar c) {
    return c.unicode() < 0x20 || c.unicode() == 0x7F;
}

// The number written as `digits` (1 to `maxDigits` hexadecimal digits, nothing else).
std::optional<uint> Hex(QStringView digits, qsizetype maxDigits) {
    if (digits.isEmpty() || digits.size() > maxDigits) {
        return std::nullopt;
    }
    uint number = 0;
    for (QChar c : digits) {
        const int digit = QStringLiteral("0123456789abcdef").indexOf(c, 0, Qt::CaseInsensitive);
        if (digit < 0) {
            return std::nullopt;
        }
        number = number * 16 + uint(digit);
    }
    return number;
}

// The components of a key path, or nothing when the path names no possible key.
std::optional<QStringList> SplitKeyPath(QString path) {
    if (path.startsWith(u'\\')) {
        path.remove(0, 1);
    }
    if (path.endsWith(u'\\')) {
        path.chop(1);
    }
    if (path.isEmpty()) {
        return QStringList();
    }
    const QStringList parts = path.split(u'\\');
    for (const QString& part : parts) {
        if (part.isEmpty() || std::any_of(part.begin(), part.end(), IsControl)) {
            return std::nullopt;
        }
    }
    return parts;
}

// Adds the key at `parts` and every key above it.
void AddKey(Keys& keys, const QStringList& parts) {
    for (qsizetype n = 0; n <= parts.size(); ++n) {
        keys[parts.first(n).join(u'\\')];
    }
}

QString Quote(const QString& text) {
    QString out = QStringLiteral("\"");
    for (QChar c : text) {
        if (c == u'\\' || c == u'"') {
            out += u'\\';
            out += c;
        } else if (IsControl(c)) {
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out + u'"';
}

// Reads a quoted text at `pos` and moves `pos` behind it.
std::optional<QString> Unquote(const QString& line, qsizetype& pos) {
    if (pos >= line.size() || line[pos] != u'"') {
        return std::nullopt;
    }
    QString out;
    for (++pos; pos < line.size(); ++pos) {
        const QChar c = line[pos];
        if (c == u'"') {
            ++pos;
            return out;
        }
        if (c != u'\\') {
            out += c;
            continue;
        }
        if (++pos >= line.size()) {
            return std::nullopt;
        }
        if (line[pos] == u'\\' || line[pos] == u'"') {
            out += line[pos];
            continue;
        }
        const std::optional<uint> code = Hex(QStringView(line).mid(pos + 1, 2), 2);
        if (line[pos] != u'x' || pos + 2 >= line.size() || !code) {
            return std::nullopt;
        }
        out += QChar(*code);
        pos += 2;
    }
    return std::nullopt;
}

QByteArray Serialize(const Keys& keys) {
    QString out = kHeader;
    for (const auto& [path, values] : keys) {
        out += QStringLiteral("\n[") + kRootName;
        if (!path.isEmpty()) {
            out += u'\\' + path;
        }
        out += QStringLiteral("]\n");
        for (const auto& [name, value] : values) {
            out += (name.isEmpty() ? QStringLiteral("@") : Quote(name)) + u'=';
            if (value.type == ValueType::DWord) {
                out +=
                    QStringLiteral("dword:%1").arg(quint32(value.number), 8, 16, QLatin1Char('0'));
            } else {
                out += Quote(value.text);
            }
            out += u'\n';
        }
    }
    return out.toUtf8();
}

std::optional<Value> ParseValue(const QString& data) {
    Value value;
    if (data.startsWith(u"dword:")) {
        const std::optional<uint> number = Hex(QStringView(data).mid(6), 8);
        if (!number) {
            return std::nullopt;
        }
        value.number = qint32(*number);
        return value;
    }
    qsizetype pos = 0;
    std::optional<QString> text = Unquote(data, pos);
    if (!text || pos != data.size()) {
        return std::nullopt;
    }
    value.type = ValueType::String;
    value.text = *text;
    return value;
}

std::optional<Keys> Parse(const QByteArray& bytes) {
    QStringDecoder decode(QStringDecoder::Utf8);
    const QString content = decode(bytes);
    if (decode.hasError()) {
        return std::nullopt;
    }
    Keys keys;
    Values* current = nullptr;
    for (const QString& raw : content.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(u';')) {
            continue;
        }
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            const QString full = line.mid(1, line.size() - 2);
            if (full != kRootName && !full.startsWith(kRootName + u'\\')) {
                return std::nullopt;
            }
            const QString path = full.mid(kRootName.size() + 1);
            std::optional<QStringList> parts = SplitKeyPath(path);
            if (!parts || parts->join(u'\\') != path) {
                return std::nullopt;
            }
            AddKey(keys, *parts);
            current = &keys[path];
            continue;
        }
        qsizetype pos = 1;
        std::optional<QString> name = QString();
        if (!line.startsWith(u'@')) {
            pos = 0;
            name = Unquote(line, pos);
        }
        if (!current || !name || pos >= line.size() || line[pos] != u'=') {
            return std::nullopt;
        }
        std::optional<Value> value = ParseValue(line.mid(pos + 1));
        if (!value) {
            return std::nullopt;
        }
        (*current)[*name] = *value;
    }
    return keys;
}

// The store file and the lock that every change takes.
class Store {
public:
    Store() : path_(Registry::StoreFilePath()) {}

    // The keys as they are now. A file that cannot be parsed is set aside.
    Keys Load() const {
        QFile file(path_);
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        if (std::optional<Keys> keys = Parse(file.readAll())) {
            return *keys;
        }
        Keys keys;
        Change([&keys](Keys& fresh) {
            keys = fresh;
            return false;
        });
        return keys;
    }

    // True when a change could be stored now: the store's folder can take new files and an
    // existing store file and lock file can be written. Judged with the rights the process
    // acts with, as the write itself would be.
    bool CanWrite() const {
        const QFileInfo file(path_);
        const QByteArray folder = QFile::encodeName(file.absolutePath());
        const QByteArray lock = folder + "/registry.lock";
        auto allowed = [](const QByteArray& path, int mode) {
            return faccessat(AT_FDCWD, path.constData(), mode, AT_EACCESS) == 0;
        };
        auto writable = [&](const QByteArray& path, bool mustExist) {
            return allowed(path, W_OK) || (!mustExist && errno == ENOENT);
        };
        return allowed(folder, W_OK | X_OK) && writable(QFile::encodeName(path_), false) &&
               writable(lock, false);
    }

    // Applies `change` to the freshest keys under the lock and stores them when `change`
    // returns true. Returns false when the store cannot be locked or written.
    bool Change(const std::function<bool(Keys&)>& change) const {
        const QString folder = QFileInfo(path_).absolutePath();
        // A store file marked read-only is respected even where the folder would let it be
        // replaced.
        if (!QDir().mkpath(folder) || !CanWrite()) {
            return false;
        }
        const QByteArray lockPath = QFile::encodeName(folder + QStringLiteral("/registry.lock"));
        const int lock = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0) {
            return false;
        }
        bool stored = false;
        if (::flock(lock, LOCK_EX) == 0) {
            stored = ChangeLocked(change);
        }
        ::close(lock);  // also releases the lock
        return stored;
    }

private:
    bool ChangeLocked(const std::function<bool(Keys&)>& change) const {
        Keys keys;
        QFile file(path_);
        if (file.open(QIODevice::ReadOnly)) {
            std::optional<Keys> parsed = Parse(file.readAll());
            file.close();
            if (parsed) {
                keys = *parsed;
            } else if (!SetAside()) {
                return false;
            }
        } else if (file.exists()) {
            return false;
        }
        if (!change(keys)) {
            return true;
        }
        QSaveFile out(path_);
        return out.open(QIODevice::WriteOnly) && out.write(Serialize(keys)) >= 0 && out.commit();
    }

    // Moves an unreadable store out of the way under the first free name "<file>.broken-N".
    bool SetAside() const {
        for (int n = 1; n < 1000; ++n) {
            const QString aside = QStringLiteral("%1.broken-%2").arg(path_).arg(n);
            if (!QFileInfo::exists(aside)) {
                if (!QFile::rename(path_, aside)) {
                    return false;
                }
                qWarning("The registry store could not be read; it was kept as %s",
                         qUtf8Printable(aside));
                return true;
            }
        }
        return false;
    }

    QString path_;
};

RegistryError SetError(const QString& name) {
    return RegistryError(QStringLiteral("Fehler beim Setzen der Daten für '%1'").arg(name));
}

RegistryError GetError(const QString& name) {
    return RegistryError(QStringLiteral("Fehler beim Holen der Daten für '%1'").arg(name));
}

RegistryError TypeError(const QString& name) {
    return RegistryError(QStringLiteral("Ungültiger Datentyp für '%1'").arg(name));
}

}  // namespace

Registry::Registry(std::uint32_t access) : access_(access) {}

Registry::~Registry() {
    CloseKey();
}

void Registry::SetRootKey(RootKey root) {
    root_ = root;
    CloseKey();
}

bool Registry::OpenKey(const QString& path, bool canCreate) {
    std::optional<QStringList> parts = SplitKeyPath(path);
    if (!parts) {
        return false;
    }
    const QString key = parts->join(u'\\');
    const Store store;
    // A key that exists opens with the access asked for only: with the right to change it, the
    // store must be writable.
    bool opened = store.Load().contains(key) &&
                  (!(access_ & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) || store.CanWrite());
    if (!opened && canCreate) {
        opened = store.Change([&](Keys& keys) {
            AddKey(keys, *parts);
            return true;
        });
    }
    if (opened) {
        open_ = true;
        path_ = key;
    }
    return opened;
}

void Registry::CloseKey() {
    open_ = false;
    path_.clear();
}

namespace {

void Write(const Registry& registry, const QString& name, const Value& value) {
    const bool stored = registry.HasCurrentKey() && (registry.Access() & KEY_SET_VALUE) &&
                        Store().Change([&](Keys& keys) {
                            // A key that vanished (a store set aside meanwhile) is made again.
                            AddKey(keys, registry.CurrentPath().split(u'\\', Qt::SkipEmptyParts));
                            keys[registry.CurrentPath()][name] = value;
                            return true;
                        });
    if (!stored) {
        throw SetError(name);
    }
}

// The value `name` of the current key when it can be read into `maxSize` bytes.
Value Read(const Registry& registry, const QString& name, qsizetype maxSize) {
    if (!registry.HasCurrentKey() || !(registry.Access() & KEY_QUERY_VALUE)) {
        throw GetError(name);
    }
    const Keys keys = Store().Load();
    const auto key = keys.find(registry.CurrentPath());
    if (key == keys.end() || !key->second.contains(name) ||
        key->second.at(name).DataSize() > maxSize) {
        throw GetError(name);
    }
    return key->second.at(name);
}

}  // namespace

void Registry::WriteInteger(const QString& name, qint32 value) {
    Write(*this, name, Value{ValueType::DWord, value, {}});
}

qint32 Registry::ReadInteger(const QString& name) const {
    const Value value = Read(*this, name, 4);
    if (value.type != ValueType::DWord) {
        throw TypeError(name);
    }
    return value.number;
}

void Registry::WriteString(const QString& name, const QString& value) {
    Write(*this, name, Value{ValueType::String, 0, value});
}

QString Registry::ReadString(const QString& name) const {
    const Value value = Read(*this, name, std::numeric_limits<qsizetype>::max());
    if (value.type != ValueType::String) {
        throw TypeError(name);
    }
    return value.text;
}

QString Registry::StoreFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/kestrano/registry.reg");
}

}  // namespace kestrano
