/*
 * Parses the whole file once into an ordered list of entries; lookups then scan that list, so the
 * first matching entry wins.
 */
#include "platform/IniFile.h"

#include <QFile>

namespace kestrano {

namespace {

bool SameName(const QString& a, const QString& b) {
    return a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0;
}

}  // namespace

IniFile::IniFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    QString text = QString::fromUtf8(file.readAll());
    // A leading UTF-8 byte-order mark is dropped, so it does not stick to the first line.
    if (text.startsWith(QChar(0xFEFF))) {
        text.remove(0, 1);
    }
    QString section;
    bool inSection = false;
    for (QString line : text.split(QLatin1Char('\n'))) {
        // Splitting on '\n' and chopping '\r' reads both LF and CRLF files.
        if (line.endsWith(QLatin1Char('\r'))) {
            line.chop(1);
        }
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char(';')) ||
            trimmed.startsWith(QLatin1Char('#'))) {
            continue;
        }
        if (trimmed.startsWith(QLatin1Char('['))) {
            const qsizetype end = trimmed.indexOf(QLatin1Char(']'));
            // A "[" without a closing "]" turns off collecting, so the keys below it are dropped
            // until the next valid section line.
            inSection = end > 0;
            section = inSection ? trimmed.mid(1, end - 1) : QString();
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // The key is kept untrimmed; SameName trims it when comparing. Lines before the first
        // section are dropped.
        if (inSection && equals > 0) {
            entries_.append({section, line.left(equals), line.mid(equals + 1).trimmed()});
        }
    }
}

QString IniFile::ReadString(const QString& section, const QString& key, const QString& def) const {
    for (const Entry& entry : entries_) {
        if (SameName(entry.section, section) && SameName(entry.key, key)) {
            return entry.value;
        }
    }
    return def;
}

qint32 IniFile::ReadInteger(const QString& section, const QString& key, qint32 def) const {
    bool ok = false;
    // A missing key reads as empty text, which fails toInt just as "12a" does, so both give `def`.
    const qint32 value = ReadString(section, key, QString()).toInt(&ok, 10);
    return ok ? value : def;
}

}  // namespace kestrano
