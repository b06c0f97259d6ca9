#pragma once

// Unbuffered reads and writes on a QFile for the media tools: every failure is a FilesystemError
// "Cannot open|read|write <file>: <reason>", and a write is never left short. And the one replacing
// write of the files the program rewrites (resume files, histories), and the free-space check made
// before a download's first byte.

#include <QByteArray>
#include <QString>

#include <memory>

class QFile;

namespace zorbel::file_io {

// `path` opened for unbuffered reading.
std::unique_ptr<QFile> openRead(const QString &path);
// `file` (named, not open) opened for unbuffered writing, created or truncated.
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
