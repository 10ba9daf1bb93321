#include "core/ClientRoutines.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArrayList>
#include <mutex>

#include "platform/Error.h"
#include "platform/ExecutablePath.h"
#include "platform/PathBytes.h"

namespace kestrano {

namespace {

// The temp folder that every user shares.
constexpr char kSharedTemp[] = "/tmp";

// Where the name part starts: just after the last folder separator or drive colon.
qsizetype NameStart(const QString& path, PathSyntax syntax) {
    for (qsizetype i = path.size(); i > 0; --i) {
        const QChar c = path[i - 1];
        if (c == PathDelimiter(syntax) || (syntax == PathSyntax::Windows && c == u':')) {
            return i;
        }
    }
    return 0;
}

// The extension's start, or -1 when the name part holds no dot.
qsizetype ExtStart(const QString& path, PathSyntax syntax) {
    const qsizetype dot = path.lastIndexOf(u'.');
    return dot >= NameStart(path, syntax) ? dot : -1;
}

QString FoldAsciiToUpper(QString text) {
    for (QChar& c : text) {
        if (c >= u'a' && c <= u'z') {
            c = QChar(c.unicode() - u'a' + u'A');
        }
    }
    return text;
}

// A folder that is no link, belongs to the user and that nobody else may enter.
bool IsPrivateFolder(const QByteArray& path) {
    struct stat st {};
    return lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

}  // namespace

QChar PathDelimiter(PathSyntax syntax) {
    return syntax == PathSyntax::Windows ? u'\\' : u'/';
}

QString ExtractFilePath(const QString& path, PathSyntax syntax) {
    return path.left(NameStart(path, syntax));
}

QString ExtractFileName(const QString& path, PathSyntax syntax) {
    return path.mid(NameStart(path, syntax));
}

QString ExtractFileExt(const QString& path, PathSyntax syntax) {
    const qsizetype start = ExtStart(path, syntax);
    return start < 0 ? QString() : path.mid(start);
}

QString StripTrailingBackslash(const QString& text, PathSyntax syntax) {
    return text.endsWith(PathDelimiter(syntax)) ? text.chopped(1) : text;
}

QString GetAppDir() {
    return StripTrailingBackslash(ExtractFilePath(ExecutablePath()));
}

QString GetTempDir() {
    // The shared temp folder is open to every user, so the user gets a folder of their own
    // inside it. When that name is taken by something that is not the user's private folder,
    // a fresh private folder serves for the rest of the run. When $TMPDIR names a folder where
    // neither can be made (missing, or not writable), /tmp serves, as for an unset $TMPDIR; so it
    // does when $TMPDIR is not UTF-8, since the online windows reach the temp folder through Qt's
    // own file calls, which spell only UTF-8 names.
    static std::mutex mutex;
    static QByteArray fallback;
    const std::lock_guard lock(mutex);

    QByteArrayList bases;
    QByteArray base = qgetenv("TMPDIR");
    while (base.size() > 1 && base.endsWith('/')) {
        base.chop(1);
    }
    if (base.startsWith('/') && base != kSharedTemp && QString::fromUtf8(base).toUtf8() == base) {
        bases.append(base == "/" ? QByteArray() : base);
    }
    bases.append(kSharedTemp);

    QByteArray own;
    for (const QByteArray& folder : bases) {
        own = folder + "/kestrano-" + QByteArray::number(geteuid());
        if ((mkdir(own.constData(), 0700) == 0 || errno == EEXIST) && IsPrivateFolder(own)) {
            return PathFromBytes(own);
        }
        if (fallback.startsWith(own + "-") && IsPrivateFolder(fallback)) {
            return PathFromBytes(fallback);
        }
        QByteArray name = own + "-XXXXXX";
        if (mkdtemp(name.data())) {
            fallback = name;
            return PathFromBytes(fallback);
        }
    }
    throw Error(QStringLiteral("Temporärer Ordner kann nicht angelegt werden: ") +
                PathFromBytes(own));
}

QString InsertFileNameSuffix(const QString& path, const QString& suffix, PathSyntax syntax) {
    const qsizetype start = ExtStart(path, syntax);
    return start < 0 ? path + suffix : path.left(start) + suffix + path.mid(start);
}

bool HasFileExt(const QString& ext, const QString& path, PathSyntax syntax) {
    return FoldAsciiToUpper(ext) == FoldAsciiToUpper(ExtractFileExt(path, syntax));
}

}  // namespace kestrano
