// Routines on paths and folders shared by the job, the drop window and the online windows.
//
// The path routines work over a path syntax. The host's syntax (the default) has "/" as its
// only folder separator. The Windows syntax ends the folder part of a path at a backslash or
// at the colon of a drive, and treats "/" as an ordinary character.
#pragma once

#include <QChar>
#include <QString>

namespace kestrano {

enum class PathSyntax { Host, Windows };

// The character that callers put between a folder and a name.
QChar PathDelimiter(PathSyntax syntax = PathSyntax::Host);

// Everything up to and including the last folder separator (or drive colon); empty when the
// path has none.
QString ExtractFilePath(const QString& path, PathSyntax syntax = PathSyntax::Host);

// Everything after the folder part; the whole path when it has no folder part.
QString ExtractFileName(const QString& path, PathSyntax syntax = PathSyntax::Host);

// From the last dot of the name part to the end, the dot included; empty without a dot.
QString ExtractFileExt(const QString& path, PathSyntax syntax = PathSyntax::Host);

// The text without one trailing folder separator.
QString StripTrailingBackslash(const QString& text, PathSyntax syntax = PathSyntax::Host);

// The folder of the running executable, without a trailing separator.
QString GetAppDir();

// The user's own temp folder, without a trailing separator: a folder inside $TMPDIR that
// belongs to the user and that only the user may enter; inside /tmp when $TMPDIR is unset, not
// absolute, not UTF-8, or names a folder where no such folder can be had. Raises
// kestrano::Error when none can be had in /tmp either.
QString GetTempDir();

// The path with `suffix` inserted between the file's name and its extension.
QString InsertFileNameSuffix(const QString& path, const QString& suffix,
                             PathSyntax syntax = PathSyntax::Host);

// True when the extension of `path` equals `ext` (given with its dot), the letters a to z
// compared without regard to case.
bool HasFileExt(const QString& ext, const QString& path, PathSyntax syntax = PathSyntax::Host);

}  // namespace kestrano
