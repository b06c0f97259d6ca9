#pragma once

// The one rule for file names that come from outside (a server's Content-Disposition, the last
// segment of a URL, a title, a name the user types), and the one way to put a finished file under
// a name that may already be taken without ever replacing a file we did not create.
//
//   QString name = file_names::safeName(fromServer);           // one name, never a path
//   if (name.isEmpty()) name = fallback;
//   if (!file_names::renameNoReplace(partPath, dir.filePath(name))) { ...taken or failed... }

#include <QString>

#include <functional>

namespace zorbel::file_names {

// The most UTF-8 bytes one file name may hold (ext4, btrfs, xfs, tmpfs).
inline constexpr qsizetype kMaxNameBytes = 255;

// `name` made into one harmless file name inside a folder:
//   - '/', '\\', '<', '>', ':', '"', '|', '?', '*', NUL, every control character (U+0001-U+001F,
//     U+007F-U+009F) and every lone surrogate become '_'; so a name is never a path, never holds
//     a NUL that would cut it short on its way to the system, and is the same text in UTF-8;
//   - cut to at most `maxBytes` UTF-8 bytes at a character boundary; a final extension of at most
//     16 bytes (".pdf", ".tar.gz" keeps ".gz") is kept whole and the part before it gives way;
//   - a name made only of dots ("." or "..", which would name the folder or its parent) has each
//     dot turned into '_'.
// Nothing else changes (no trimming, no case change); an empty `name` gives an empty text, which the
// caller replaces with a name of its own.
QString safeName(const QString &name, qsizetype maxBytes = kMaxNameBytes);

// Gives the file `from` the name `to` only when no file or link has that name, with no gap between
// the check and the move: renameat2(RENAME_NOREPLACE), or, on a file system without it, a hard link
// to the new name followed by the removal of the old one. A link is never moved. True when moved;
// false leaves every file as it was (errno says why: EEXIST when `to` is taken, ELOOP when `from`
// is a link).
bool renameNoReplace(const QString &from, const QString &to);

// Whether anything has that name: a file, a folder, or a link (a dangling one included).
bool entryExists(const QString &path);

// `wanted`, or the first of "stem (1).ext", "stem (2).ext", ... for which `taken` is false. The
// extension is the text from the last "." of the file name (none when `hasExtension` is false, or
// when the only "." starts the name); the number and the extension stay whole, and the stem gives
// way so that the name keeps within `maxBytes` UTF-8 bytes.
QString freePath(const QString &wanted, const std::function<bool(const QString &)> &taken, bool hasExtension = true,
                 qsizetype maxBytes = kMaxNameBytes);

} // namespace zorbel::file_names
