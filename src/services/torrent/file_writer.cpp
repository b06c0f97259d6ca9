#include "services/torrent/file_writer.h"

#include "core/file_io.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/http/chunked_download_engine_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zorbel {

namespace {

QString joined(const QString &dir, const QString &path) {
    return QDir::cleanPath(dir + QLatin1Char('/') + path);
}

// A torrent path as the elements beneath its output folder.
QByteArray beneath(const QString &path) { return QFile::encodeName(QDir::cleanPath(path)); }

[[noreturn]] void fail(const char *what, const QString &path, const QString &reason, int error = 0) {
    throw TorrentFileError(QStringLiteral("torrent: cannot %1 %2: %3").arg(QLatin1String(what), path, reason), error);
}

} // namespace

FileWriter::FileWriter(TorrentMeta meta, QString outputDir) : _s(std::make_shared<State>()) {
    _s->meta = std::move(meta);
    _s->outputDir = std::move(outputDir);
    _s->fileSlots.resize(size_t(_s->meta.files.size()));
    _s->ends.reserve(size_t(_s->meta.files.size()));
    for (const TorrentFileEntry &entry : _s->meta.files) _s->ends.push_back(entry.offset + entry.length);
}

FileWriter::~FileWriter() {
    // Queued operations keep the state alive; files still open are closed with it.
}

QString FileWriter::fullPath(const QString &path) const { return joined(_s->outputDir, path); }

QString FileWriter::resumePath(const InfoHash &infoHash) const {
    return joined(_s->outputDir, QStringLiteral(".") + infoHash.hex() + QStringLiteral(".resume"));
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

void FileWriter::closeSlot(State &s, Slot &slot) {
    if (!slot.file) return;
    slot.file->close();
    slot.file.reset();
    s.recent.erase(slot.use);
}

QFile &FileWriter::openSlot(State &s, size_t index) {
    Slot &slot = s.fileSlots[index];
    if (slot.file) {
        s.recent.splice(s.recent.begin(), s.recent, slot.use);
        return *slot.file;
    }
    // The least recently used goes; its unsynced data is flushed by the next sync.
    if (s.recent.size() >= size_t(kMaxOpenFiles)) closeSlot(s, s.fileSlots[s.recent.back()]);
    const QString full = joined(s.outputDir, s.meta.files[qsizetype(index)].path);
    // A missing file is made and an existing one kept as it is; a link at its name, or as one of
    // its folders, is refused.
    const int fd = file_io::openBeneath(QFile::encodeName(s.outputDir), beneath(s.meta.files[qsizetype(index)].path),
                                        file_io::Opening::Kept);
    if (fd == -ELOOP) throw FilesystemError(S::errNotPlainFile(full));
    if (fd < 0) fail("open", full, QString::fromLocal8Bit(std::strerror(-fd)), -fd);
    auto file = std::make_unique<QFile>();
    if (!file->open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        fail("open", full, file->errorString());
    }
    file->setObjectName(full);
    slot.file = std::move(file);
    s.recent.push_front(index);
    slot.use = s.recent.begin();
    return *slot.file;
}

QCoro::Task<void> FileWriter::doPrepare(std::shared_ptr<State> s, QSet<QString> selected) {
    // The folders here, each once; the files themselves are made by the writer thread, so that
    // thousands of them never hold the event loop. They are opened again when written.
    auto batch = std::make_shared<FileBatch>();
    batch->root = QFile::encodeName(s->outputDir);

    std::vector<size_t> indexes;
    QSet<QString> folders;
    for (qsizetype i = 0; i < s->meta.files.size(); ++i) {
        const TorrentFileEntry &entry = s->meta.files[i];
        if (entry.pad || s->fileSlots[size_t(i)].prepared || !selected.contains(entry.path)) continue;
        const QString full = joined(s->outputDir, entry.path);
        const QString folder = QFileInfo(full).absolutePath();
        // The output folder is the user's choice (links of theirs on its way included); what is
        // made inside it is the torrent's.
        if (folders.isEmpty() && !QDir().mkpath(s->outputDir))
            fail("create", s->outputDir, QStringLiteral("cannot make the folder"), errno);
        if (!folders.contains(folder)) {
            // Each folder on the way made (or found) without following a link: a link planted as
            // one of them would take the torrent's files out of its folder.
            const QByteArray elements = beneath(entry.path);
            qsizetype passed = 0;
            const int made = elements.contains('/')
                                 ? file_io::makeFoldersBeneath(batch->root, elements.left(elements.lastIndexOf('/')), &passed)
                                 : 0;
            if (made < 0) {
                const QString failed =
                    joined(s->outputDir, QDir::cleanPath(entry.path).split(QLatin1Char('/')).mid(0, passed + 1).join(QLatin1Char('/')));
                if (made == -ELOOP) throw FilesystemError(S::errNotPlainFile(failed));
                fail("create", failed, QStringLiteral("cannot make the folder"), -made);
            }
            folders.insert(folder);
        }
        batch->paths.push_back(QFile::encodeName(full));
        batch->beneath.push_back(beneath(entry.path));
        indexes.push_back(size_t(i));
    }
    if (indexes.empty()) co_return;
    const int error = co_await BlockWriter::instance().create(batch);
    const size_t made = error ? batch->failedAt : indexes.size();
    for (size_t k = 0; k < made && k < batch->devices.size(); ++k) {
        Slot &slot = s->fileSlots[indexes[k]];
        slot.prepared = true;
        slot.device = batch->devices[k];
    }
    if (error == ELOOP) throw FilesystemError(S::errNotPlainFile(QFile::decodeName(batch->paths[made])));
    if (error)
        fail("open", QFile::decodeName(batch->paths[made]), QString::fromLocal8Bit(std::strerror(error)), error);
}

QCoro::Task<void> FileWriter::writePiece(qint64 offset, QByteArray bytes, QSet<QString> selected) {
    auto s = _s;
    auto step = s->chain.run([s, offset, bytes, selected]() { return doWrite(s, offset, bytes, selected); });
    co_await std::move(step);
}

bool FileWriter::writeNow(qint64 offset, const QByteArray &bytes, const QSet<QString> &selected) {
    if (!_s->chain.idle()) return false;
    writeRange(*_s, offset, bytes, selected);
    return true;
}

QCoro::Task<void> FileWriter::doWrite(std::shared_ptr<State> s, qint64 offset, QByteArray bytes,
                                      QSet<QString> selected) {
    writeRange(*s, offset, bytes, selected);
    co_return;
}

void FileWriter::writeRange(State &state, qint64 offset, const QByteArray &bytes, const QSet<QString> &selected) {
    State *s = &state;
    const qint64 n = bytes.size();
    // The first file that ends behind the piece's start; the piece's files follow it.
    const auto first = std::upper_bound(s->ends.cbegin(), s->ends.cend(), offset);
    for (size_t i = size_t(first - s->ends.cbegin()); i < s->fileSlots.size(); ++i) {
        const TorrentFileEntry &entry = s->meta.files[qsizetype(i)];
        if (entry.offset >= offset + n) break;
        Slot &slot = s->fileSlots[i];
        if (!slot.prepared || entry.pad || entry.length == 0 || !selected.contains(entry.path)) continue;
        const qint64 fileEnd = entry.offset + entry.length;
        if (offset >= fileEnd) continue;
        const qint64 start = std::max(offset, entry.offset);
        const qint64 end = std::min(offset + n, fileEnd);
        QFile &file = openSlot(state, i);
        slot.dirty = true;
        // Written at its place with pwrite: one call per block, and its errno tells a full disk.
        const char *from = bytes.constData() + (start - offset);
        qint64 at = start - entry.offset;
        qint64 left = end - start;
        while (left > 0) {
            const ssize_t done = ::pwrite(file.handle(), from, size_t(left), off_t(at));
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) {
                const int error = done < 0 ? errno : ENOSPC;
                const QString reason = QString::fromLocal8Bit(std::strerror(error));
                if (error == ENOSPC || error == EDQUOT)
                    throw DiskFullError(QStringLiteral("torrent: cannot write %1: %2").arg(file_io::nameOf(file), reason));
                fail("write", file_io::nameOf(file), reason, error);
            }
            from += done;
            at += done;
            left -= done;
        }
    }
}

bool FileWriter::canReadBack(qint64 offset, qint64 length, const QSet<QString> &selected) const {
    const State &s = *_s;
    const auto first = std::upper_bound(s.ends.cbegin(), s.ends.cend(), offset);
    for (size_t i = size_t(first - s.ends.cbegin()); i < s.fileSlots.size(); ++i) {
        const TorrentFileEntry &entry = s.meta.files[qsizetype(i)];
        if (entry.offset >= offset + length) break;
        if (entry.pad || entry.length == 0) continue;
        if (!s.fileSlots[i].prepared || !selected.contains(entry.path)) return false;
    }
    return true;
}

QByteArray FileWriter::readBack(qint64 offset, qint64 length, const QSet<QString> &selected) {
    State &s = *_s;
    QByteArray out(length, '\0');
    const auto first = std::upper_bound(s.ends.cbegin(), s.ends.cend(), offset);
    for (size_t i = size_t(first - s.ends.cbegin()); i < s.fileSlots.size(); ++i) {
        const TorrentFileEntry &entry = s.meta.files[qsizetype(i)];
        if (entry.offset >= offset + length) break;
        if (entry.pad || entry.length == 0 || !s.fileSlots[i].prepared || !selected.contains(entry.path)) continue;
        const qint64 start = std::max(offset, entry.offset);
        const qint64 end = std::min(offset + length, entry.offset + entry.length);
        if (start >= end) continue;
        QFile &file = openSlot(s, i);
        if (!file.seek(start - entry.offset)) fail("read", file_io::nameOf(file), file.errorString());
        char *into = out.data() + (start - offset);
        qint64 left = end - start;
        while (left > 0) {
            const qint64 got = file.read(into, left);
            if (got < 0) fail("read", file_io::nameOf(file), file.errorString());
            if (got == 0) break; // past the end: never written, zeros
            into += got;
            left -= got;
        }
    }
    return out;
}

QCoro::Task<void> FileWriter::close() {
    auto s = _s;
    auto step = s->chain.run([s]() { return doClose(s); });
    co_await std::move(step);
}

QCoro::Task<void> FileWriter::doClose(std::shared_ptr<State> s) {
    for (Slot &slot : s->fileSlots) {
        closeSlot(*s, slot);
        slot.prepared = false;
    }
    co_return;
}

QCoro::Task<void> FileWriter::doSync(std::shared_ptr<State> s, std::shared_ptr<Syncs> syncs) {
    // Only what was written since the last sync; a file closed meanwhile is opened to be synced.
    // Past kSyncEachUpTo files, one descriptor per file system they are on instead, synced whole.
    size_t dirty = 0;
    for (const Slot &slot : s->fileSlots) dirty += slot.dirty ? 1 : 0;
    syncs->wholeFileSystems = dirty > size_t(kSyncEachUpTo);
    std::vector<quint64> devices;
    for (qsizetype i = 0; i < s->meta.files.size(); ++i) {
        Slot &slot = s->fileSlots[size_t(i)];
        if (!slot.dirty) continue;
        slot.dirty = false;
        if (syncs->wholeFileSystems && std::find(devices.cbegin(), devices.cend(), slot.device) != devices.cend()) continue;
        int fd = -1;
        if (slot.file && slot.file->handle() >= 0) {
            fd = ::fcntl(slot.file->handle(), F_DUPFD_CLOEXEC, 0);
        } else {
            fd = file_io::openBeneath(QFile::encodeName(s->outputDir), beneath(s->meta.files[i].path), file_io::Opening::Existing);
        }
        if (fd < 0) continue;
        syncs->fds.push_back(fd);
        // A file that could not be opened (gone meanwhile) leaves its file system to the next one.
        if (syncs->wholeFileSystems) devices.push_back(slot.device);
    }
    co_return;
}

std::optional<QByteArray> FileWriter::readResume(const InfoHash &infoHash) const {
    QFile file(resumePath(infoHash));
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    // One bit per piece: bytes past those are never looked at, so they are not read either.
    QByteArray bytes = file.read((qint64(_s->meta.pieceCount()) + 7) / 8);
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    return bytes;
}

QCoro::Task<void> FileWriter::writeResume(InfoHash infoHash, QByteArray bits) {
    auto s = _s;
    // One after another: a later write must not claim pieces whose files an earlier one still syncs.
    auto step = s->resumeChain.run([s, infoHash, bits]() { return doWriteResume(s, infoHash, bits); });
    co_await std::move(step);
}

QCoro::Task<void> FileWriter::doWriteResume(std::shared_ptr<State> s, InfoHash infoHash, QByteArray bits) {
    // The bits may only claim what is on the disk: the data goes first. The syncs run on the
    // writer thread, so that a busy disk never holds the event loop (with thousands of files a
    // sync of each was seconds of it); writes queued meanwhile go on.
    auto collected = std::make_shared<Syncs>();
    auto collect = s->chain.run([s, collected]() { return doSync(s, collected); });
    try {
        co_await std::move(collect);
    } catch (...) {
        for (const int fd : collected->fds) ::close(fd);
        co_return;
    }
    std::vector<Promise<int>> syncs;
    syncs.reserve(collected->fds.size());
    for (const int fd : collected->fds)
        syncs.push_back(collected->wholeFileSystems ? BlockWriter::instance().syncFileSystemAndClose(fd)
                                                    : BlockWriter::instance().syncAndClose(fd));
    bool synced = true;
    for (auto &sync : syncs)
        if (co_await sync != 0) synced = false;
    if (!synced) {
        // Not on the disk for sure: the next save syncs every file again and tries again.
        for (Slot &slot : s->fileSlots) slot.dirty = slot.dirty || slot.prepared;
        co_return;
    }
    try {
        // Whole or not at all: a full disk leaves the old file, and the next save tries again.
        file_io::replaceFile(joined(s->outputDir, QStringLiteral(".") + infoHash.hex() + QStringLiteral(".resume")), bits);
    } catch (const FilesystemError &) {
    }
}

} // namespace zorbel
