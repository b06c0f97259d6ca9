#include "core/file_io.h"

#include "models/app_error.h"

#include <QFile>

namespace zorbel::file_io {

namespace {

[[noreturn]] void failed(const char *what, const QFile &file) {
    throw FilesystemError(QStringLiteral("Cannot %1 %2: %3").arg(QLatin1String(what), file.fileName(), file.errorString()));
}

} // namespace

std::unique_ptr<QFile> openRead(const QString &path) {
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) failed("open", *file);
    return file;
}

void openWrite(QFile &file) {
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) failed("open", file);
}

qint64 readAt(QFile &file, qint64 offset, char *into, qint64 length) {
    if (!file.seek(offset)) failed("read", file);
    qint64 got = 0;
    while (got < length) {
        const qint64 n = file.read(into + got, length - got);
        if (n < 0) failed("read", file);
        if (n == 0) break;
        got += n;
    }
    return got;
}

QByteArray readBytes(QFile &file, qint64 offset, qint64 length) {
    QByteArray out(length, Qt::Uninitialized);
    out.truncate(readAt(file, offset, out.data(), length));
    return out;
}

void writeAll(QFile &file, const char *data, qint64 length) {
    qint64 put = 0;
    while (put < length) {
        const qint64 n = file.write(data + put, length - put);
        if (n <= 0) failed("write", file);
        put += n;
    }
}

void flush(QFile &file) {
    if (!file.flush()) failed("write", file);
}

} // namespace zorbel::file_io
