#include "services/torrent/file_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

#include <algorithm>

namespace zorbel {

namespace {

QString joined(const QString &dir, const QString &path) {
    return QDir::cleanPath(dir + QLatin1Char('/') + path);
}

[[noreturn]] void fail(const char *what, const QString &path, const QString &reason) {
    throw FilesystemError(QStringLiteral("torrent: cannot %1 %2: %3").arg(QLatin1String(what), path, reason));
}

} // namespace

FileWriter::FileWriter(TorrentMeta meta, QString outputDir) : _s(std::make_shared<State>()) {
    _s->meta = std::move(meta);
    _s->outputDir = std::move(outputDir);
}

FileWriter::~FileWriter() {
    // Queued operations keep the state alive; files still open are closed with it.
}

QString FileWriter::fullPath(const QString &path) const { return joined(_s->outputDir, path); }

QString FileWriter::resumePath(const QString &infoHashHex) const {
    return joined(_s->outputDir, QStringLiteral(".") + infoHashHex + QStringLiteral(".resume"));
}

qint64 FileWriter::sizeOnDisk(const QString &path) const {
    QFileInfo info(fullPath(path));
    if (!info.exists() || !info.isFile()) return -1;
    return info.size();
}

QCoro::Task<void> FileWriter::prepare(QSet<QString> selected) {
    auto s = _s;
    auto step = s->chain.run([s, selected]() { return doPrepare(s, selected); });
    co_await std::move(step);
}

QCoro::Task<void> FileWriter::doPrepare(std::shared_ptr<State> s, QSet<QString> selected) {
    for (const TorrentFileEntry &entry : s->meta.files) {
        if (!selected.contains(entry.path) || s->files.contains(entry.path)) continue;
        const QString full = joined(s->outputDir, entry.path);
        const QString folder = QFileInfo(full).absolutePath();
        if (!QDir().mkpath(folder)) fail("create", folder, QStringLiteral("cannot make the folder"));
        auto file = std::make_shared<QFile>(full);
        // ReadWrite creates a missing file and keeps what an existing one holds.
        if (!file->open(QIODevice::ReadWrite | QIODevice::Unbuffered)) fail("open", full, file->errorString());
        s->files.insert(entry.path, std::move(file));
    }
    co_return;
}

QCoro::Task<void> FileWriter::writePiece(qint64 offset, QByteArray bytes, QSet<QString> selected) {
    auto s = _s;
    auto step = s->chain.run([s, offset, bytes, selected]() { return doWrite(s, offset, bytes, selected); });
    co_await std::move(step);
}

QCoro::Task<void> FileWriter::doWrite(std::shared_ptr<State> s, qint64 offset, QByteArray bytes,
                                      QSet<QString> selected) {
    const qint64 n = bytes.size();
    for (const TorrentFileEntry &entry : s->meta.files) {
        if (!selected.contains(entry.path)) continue;
        const auto it = s->files.constFind(entry.path);
        if (it == s->files.cend()) continue;
        const qint64 fileEnd = entry.offset + entry.length;
        if (offset >= fileEnd || entry.offset >= offset + n) continue;
        const qint64 start = std::max(offset, entry.offset);
        const qint64 end = std::min(offset + n, fileEnd);
        QFile &file = **it;
        if (!file.seek(start - entry.offset)) fail("write", file.fileName(), file.errorString());
        const char *from = bytes.constData() + (start - offset);
        qint64 left = end - start;
        while (left > 0) {
            const qint64 done = file.write(from, left);
            if (done <= 0) fail("write", file.fileName(), file.errorString());
            from += done;
            left -= done;
        }
    }
    co_return;
}

QCoro::Task<void> FileWriter::close() {
    auto s = _s;
    auto step = s->chain.run([s]() { return doClose(s); });
    co_await std::move(step);
}

QCoro::Task<void> FileWriter::doClose(std::shared_ptr<State> s) {
    for (auto &file : s->files) file->close();
    s->files.clear();
    co_return;
}

QCoro::Task<void> FileWriter::doSync(std::shared_ptr<State> s) {
    for (auto &file : s->files) {
        file->flush();
#ifdef Q_OS_UNIX
        if (file->handle() >= 0) ::fdatasync(file->handle());
#endif
    }
    co_return;
}

std::optional<QByteArray> FileWriter::readResume(const QString &infoHashHex) const {
    QFile file(resumePath(infoHashHex));
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    // One bit per piece: bytes past those are never looked at, so they are not read either.
    QByteArray bytes = file.read((qint64(_s->meta.pieceCount()) + 7) / 8);
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    return bytes;
}

QCoro::Task<void> FileWriter::writeResume(QString infoHashHex, QByteArray bits) {
    auto s = _s;
    // The bits may only claim what is on the disk: the data goes first.
    auto sync = s->chain.run([s]() { return doSync(s); });
    try {
        co_await std::move(sync);
    } catch (...) {
        co_return;
    }
    QSaveFile file(joined(s->outputDir, QStringLiteral(".") + infoHashHex + QStringLiteral(".resume")));
    if (!file.open(QIODevice::WriteOnly)) co_return;
    if (file.write(bits) != bits.size()) {
        file.cancelWriting();
        co_return;
    }
    file.commit();
}

} // namespace zorbel
