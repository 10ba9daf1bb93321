// A small reader of INI files: "[section]" lines and "key=value" lines below them. Section and
// key names are compared without regard to letter case and blanks around them; a value is the
// text after the first "=" without the blanks around it, commas and inner blanks included. Lines
// starting with
// ";" or "#" are comments; of repeated keys the first counts. The file is read as UTF-8 when it
// is opened; a file that cannot be read counts as an empty one.
#pragma once

#include <QList>
#include <QPair>
#include <QString>

namespace kestrano {

class IniFile {
public:
    explicit IniFile(const QString& path);

    QString ReadString(const QString& section, const QString& key, const QString& def) const;
    // The value as a decimal whole number; `def` when the key is
    // missing or its value is not a number that fits.
    qint32 ReadInteger(const QString& section, const QString& key, qint32 def) const;

private:
    struct Entry {
        QString section;
        QString key;
        QString value;
    };
    QList<Entry> entries_;
};

}  // namespace kestrano
