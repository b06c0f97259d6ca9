#pragma once

// Unbuffered reads and writes on a QFile for the media tools: every failure is a FilesystemError
// "Cannot open|read|write <file>: <reason>", and a write is never left short.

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

} // namespace zorbel::file_io
