#pragma once

// Unbuffered reads and writes on a QFile for the media tools: every failure is a FilesystemError
// "Cannot open|read|write <file>: <reason>", and a write is never left short. The one way a file of
// a download is opened in its folder (never through a link). The one replacing write of the files
// the program rewrites (resume files, histories), and the free-space check made before a
// download's first byte.
//
//   const int fd = file_io::openInFolder(partPath, file_io::Opening::Kept); // throws FilesystemError

#include <QByteArray>
#include <QString>

#include <memory>

class QFile;

namespace zorbel::file_io {

// How a file of a download is opened in its folder, a folder that other users or programs may be
// able to write to. A link at the name is never followed (O_NOFOLLOW): a link planted there, or
// anything but a plain file, is refused. A file that is new is made with O_EXCL, never over
// whatever took the name meanwhile, and never shares its bytes with another file's (a hard link).
enum class Opening {
    Anew,     // a new file; a plain file of that name (what an earlier run left) is removed first
    Existing, // the plain file that is there
    Kept,     // the plain file that is there, or a new one when there is none
};

// `path` (encoded for the file system) opened read-write with O_CLOEXEC: the descriptor, or minus
// the errno (-ELOOP for a link or anything but a plain file). Throws nothing; for any thread.
int openInFolder(const QByteArray &path, Opening how) noexcept;
// `relative` ("a/b/c", no "." or ".." elements) opened as openInFolder does, beneath the folder
// `root`: no element below `root` may be a link (-ELOOP), so that a link planted as a folder on
// the way never lets a write land outside `root`. Throws nothing; for any thread.
int openBeneath(const QByteArray &root, const QByteArray &relative, Opening how) noexcept;
// Makes the folders of `relative` beneath `root`, one element after the other, never through a
// link: 0, or minus the errno (-ELOOP for a link on the way, -ENOTDIR for a file there), with
// `failedAt` (when given) the count of elements passed before the one that failed.
int makeFoldersBeneath(const QByteArray &root, const QByteArray &relative, qsizetype *failedAt = nullptr) noexcept;
// The same; a failure is a FilesystemError: S::errNotPlainFile for a link or anything but a plain
// file, "Cannot open <path>: <reason>" otherwise.
int openInFolder(const QString &path, Opening how);
// `file` opened unbuffered, read-write, on such a descriptor (closed with it). A QFile opened on a
// descriptor has no file name: `path` is kept as its object name, which the failures of the
// functions below then give.
void openInFolder(QFile &file, const QString &path, Opening how);

// Fails with FilesystemError S::errNotPlainFile when something other than a plain file (a link, a
// folder) has that name; nothing there is fine.
void requirePlainOrNothing(const QString &path);

// The path of `file`: its file name, or the object name of a file opened on a descriptor.
QString nameOf(const QFile &file);

// `path` opened for unbuffered reading.
std::unique_ptr<QFile> openRead(const QString &path);
// `file` (named, not open) opened anew for unbuffered writing (Opening::Anew).
void openWrite(QFile &file);
// Reads up to `length` bytes at `offset` into `into`; returns the count read (fewer at the end of file).
qint64 readAt(QFile &file, qint64 offset, char *into, qint64 length);
// Up to `length` bytes at `offset` (fewer at the end of file).
QByteArray readBytes(QFile &file, qint64 offset, qint64 length);
// Writes all `length` bytes.
void writeAll(QFile &file, const char *data, qint64 length);
// Flushes what Qt still holds for `file`.
void flush(QFile &file);

// Whether replaceFile waits for the disk before it renames.
enum class Durability { Synced, Unsynced };

// Replaces the file at `path` by `bytes`: written whole to "<path>.tmp", every write checked (and,
// when Synced, the fsync), closed, and renamed over the old file only when all of it succeeded.
// On any failure (a full disk among them) the temporary file is removed, the old file stays as it
// was, and a FilesystemError "Cannot open|write file, path = '<path>' (<reason>)" is thrown. The
// new file has the old one's permissions from the start.
void replaceFile(const QString &path, QByteArrayView bytes, Durability durability = Durability::Synced);

// Bytes the file system already holds for a file (its allocated blocks; 0 when it is missing).
qint64 allocatedBytes(const QString &path);
// Fails with FilesystemError S::errNotEnoughSpace when `needed` bytes are more than the free space
// of the file system of `folder` (or of its nearest existing parent). `size` is the download's
// whole size, named in the text.
void requireFreeSpace(const QString &folder, qint64 needed, qint64 size);

} // namespace zorbel::file_io
