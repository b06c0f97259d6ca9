#pragma once

// Puts the blocks of one torrent into its files under the output folder (and reads them back for
// the piece checks), and keeps the
// resume file: "." + info hash (40 lower-case hex digits) + ".resume" directly in the output folder,
// holding the bitfield of verified pieces (most significant bit first), nothing else.
//
// Only selected files are created or opened; existing files are never truncated (the writer thread
// makes them). Every file operation but the resume file runs on one serial chain, so writes never
// interleave. A torrent of
// thousands of files keeps at most kMaxOpenFiles of them open at a time (the least recently
// written is closed first and opened again when a piece reaches it), and a piece finds its files
// by a search over their offsets.

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <list>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/app_error.h"
#include "services/torrent/torrent_meta.h"

class QFile;

namespace zorbel {

// A write that failed because the file system is full (or the user's quota is used up).
class DiskFullError : public FilesystemError {
public:
    using FilesystemError::FilesystemError;
};

// A torrent file or folder that cannot be made, opened, written or read; error() is the system's
// errno for it (0 when none is known).
class TorrentFileError : public FilesystemError {
public:
    TorrentFileError(QString message, int error) : FilesystemError(std::move(message)), _error(error) {}
    int error() const { return _error; }

private:
    int _error;
};

class FileWriter {
public:
    // Files held open at once; the system's limit on open files is often 1024 for the process.
    static constexpr int kMaxOpenFiles = 256;
    // A save of the resume file syncs each file written since the last one, up to this many; past
    // it, the file systems they are on, each with one call (a sync of each of 50,000 small files
    // took seconds, one of the file system a fraction of one).
    static constexpr int kSyncEachUpTo = 64;

    FileWriter(TorrentMeta meta, QString outputDir);
    ~FileWriter();
    FileWriter(const FileWriter &) = delete;
    FileWriter &operator=(const FileWriter &) = delete;

    // Makes the folders and opens (creating when missing, never truncating) every selected file.
    // Fails with FilesystemError "torrent: cannot create|open <path>: <reason>".
    QCoro::Task<void> prepare(QSet<QString> selected);
    // Writes a piece's bytes that start at `offset` of the torrent's byte stream into the selected,
    // open files it covers. Completes when written; fails with FilesystemError
    // "torrent: cannot write <path>: <reason>" (the chain goes on).
    QCoro::Task<void> writePiece(qint64 offset, QByteArray bytes, QSet<QString> selected);
    // The same at once, when nothing is queued on the chain (its writes are done in turn all the
    // same): true when written, false when the caller must queue it with writePiece. Fails as
    // writePiece does.
    bool writeNow(qint64 offset, const QByteArray &bytes, const QSet<QString> &selected);
    // Whether every byte of the stream range [offset, offset + length) can be read back from the
    // disk by readBack: each file it touches is a pad file or selected and prepared.
    bool canReadBack(qint64 offset, qint64 length, const QSet<QString> &selected) const;
    // The bytes of that stream range as written (pad files read as zeros; see canReadBack), at
    // once and not on the chain: the caller reads only what has been written. Fails with
    // FilesystemError "torrent: cannot read <path>: <reason>".
    QByteArray readBack(qint64 offset, qint64 length, const QSet<QString> &selected);
    // Closes every open file (on the chain). Closing twice does nothing more.
    QCoro::Task<void> close();

    // The resume file's bytes, or nothing (missing or unreadable).
    std::optional<QByteArray> readResume(const InfoHash &infoHash) const;
    // Flushes the data written so far to the disk (on the chain), then writes `bits` as the resume
    // file's whole new content, through a temporary file renamed over the old one. Never fails; a
    // failed write leaves the old resume file as it was.
    QCoro::Task<void> writeResume(InfoHash infoHash, QByteArray bits);

    // Bytes the file of that torrent path holds on the disk now; -1 when it does not exist.
    qint64 sizeOnDisk(const QString &path) const;
    // The output folder joined with a torrent path.
    QString fullPath(const QString &path) const;
    QString resumePath(const InfoHash &infoHash) const;
    const TorrentMeta &meta() const { return _s->meta; }

private:
    // One per file of the torrent, in its order.
    struct Slot {
        std::unique_ptr<QFile> file; // open, or nothing
        bool prepared = false;       // made (or found) by prepare: may be opened again
        bool dirty = false;          // written since the data was last flushed to the disk
        quint64 device = 0;          // the file system it is on (st_dev), known once prepared
        std::list<size_t>::iterator use; // its place in State::recent while open
    };
    struct State {
        TorrentMeta meta;
        QString outputDir;
        std::vector<Slot> fileSlots;
        // End offset of every file, in file order (never decreasing): a piece's files by search.
        std::vector<qint64> ends;
        // The open files, most recently used first.
        std::list<size_t> recent;
        SerialChain chain;
        // The resume file's writes, one after another.
        SerialChain resumeChain;
    };
    // The slot's file open for writing (opened again when it was closed to stay within the cap).
    static QFile &openSlot(State &s, size_t index);
    static void closeSlot(State &s, Slot &slot);
    static QCoro::Task<void> doPrepare(std::shared_ptr<State> s, QSet<QString> selected);
    static QCoro::Task<void> doWrite(std::shared_ptr<State> s, qint64 offset, QByteArray bytes,
                                     QSet<QString> selected);
    static void writeRange(State &s, qint64 offset, const QByteArray &bytes, const QSet<QString> &selected);
    static QCoro::Task<void> doClose(std::shared_ptr<State> s);
    static QCoro::Task<void> doWriteResume(std::shared_ptr<State> s, InfoHash infoHash, QByteArray bits);
    // Descriptors of their own (dup) of the files written since the last sync, for the writer
    // thread to flush to the disk: one per file, or one per file system to be synced whole.
    struct Syncs {
        std::vector<int> fds;
        bool wholeFileSystems = false;
    };
    static QCoro::Task<void> doSync(std::shared_ptr<State> s, std::shared_ptr<Syncs> syncs);

    std::shared_ptr<State> _s;
};

} // namespace zorbel
