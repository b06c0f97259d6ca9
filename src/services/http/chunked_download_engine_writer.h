#pragma once

// The segmented engine's writes of received bytes into part files, done by one thread of its own so
// that the event loop goes on reading the other connections (and drawing the window) while the file
// system copies a block, or while a slow disk holds a write back.
//
// The thread holds no logic of the engine: it takes (file, offset, bytes) in the order given, writes
// them with pwrite at that offset (or flushes a file to the disk, for the torrent engine's resume
// file), and posts how it went back to the event loop, where the awaiting worker resumes. Every decision (what to write, where, whether to go on) stays on the event loop, and
// a worker reads its next block only once its last one is written.
//
//   auto written = BlockWriter::instance().write(file.handle(), offset, block.constData(), block.size(), block);
//   if (const int error = co_await written) ...; // 0, or the errno of the failed write
//
// The HLS engine hands it a segment's bytes the same way, to be appended to an AppendTarget (its
// own descriptor of the part file, the offset the next byte goes to, and the segment's AES-128
// decryptor when it is encrypted): the thread decrypts them into a buffer of its own, kept for the
// life of the program, and writes the plain bytes. Between two jobs of a target only the thread
// touches it; the event loop reads `at` once the last job's result is in. Jobs run in the order
// given, so a cut-back of the file (truncate) takes effect after every write handed over before it.
// The blocks of a segment go as jobs without a result of their own (appendBlocks): the event loop is
// woken for them only when it waits for the thread to catch up (whenTaken), or at the segment's end.

#include "core/clock.h"
#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/async.h"
#include "services/hls/hls_decryptor.h"

namespace zorbel {

// A file written from one offset on, through a decryptor or as it is. The descriptor is a
// duplicate of the caller's, closed with the target: a job still queued when the caller closes its
// file writes into the same file, never into another one that took the number.
//
// A target may start right behind another one of the same file (`after`, the entry before it): its
// first byte then goes where that one ended, which the thread alone knows before that one's last
// job has run (a decrypted entry's length is known only once its padding is off). The place is
// taken on the thread at the target's first job, when every job of the one before has run; the
// event loop reads `from` and `at` once a job of the target has given its result.
struct AppendTarget {
    // Throws FilesystemError when the descriptor cannot be duplicated.
    AppendTarget(int fd, qint64 from, std::optional<hls::Decryptor> cipher, std::shared_ptr<AppendTarget> after = {});
    ~AppendTarget();
    AppendTarget(const AppendTarget &) = delete;
    AppendTarget &operator=(const AppendTarget &) = delete;

    // On the thread, before a job: a target behind another one takes its place there.
    void place();

    int fd = -1;
    qint64 from = 0; // where the first plain byte goes
    qint64 at = 0;   // where the next plain byte goes
    std::optional<hls::Decryptor> decryptor;
    std::shared_ptr<AppendTarget> after; // until placed: the target this one follows

    // What came of the blocks handed over without a result of their own (BlockWriter::appendBlocks):
    // the bytes of them the thread is done with, and the first failure among them, set on the
    // thread before `failed`. Once a job failed nothing more is written to the target, and every
    // later append() of it fails with that failure.
    std::atomic<qint64> taken{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;
    // The event loop's wait for `taken` to reach `waitFor` (BlockWriter::whenTaken); under the
    // writer's lock.
    std::optional<Promise<void>> waiter;
    qint64 waitFor = 0;
    std::shared_ptr<Clock::IdleHold> waitHold;
};

// Bytes `size` from `offset` of the block `keep` (held until they are written).
struct AppendSlice {
    QByteArray keep;
    qint64 offset = 0;
    qint64 size = 0;
};

// Files to be made (opened as file_io::Opening::Kept: never truncated, never through a link; and
// closed again), for the torrent engine:
// the paths (encoded for the file system) are the caller's; the thread fills in the device of each
// file made, and where it stopped. Between the hand-over and the result only the thread touches it.
struct FileBatch {
    std::vector<QByteArray> paths;
    // With a root: each file is opened by its elements in `beneath` (one per path) under `root`,
    // no link on the way followed.
    QByteArray root;
    std::vector<QByteArray> beneath;
    std::vector<quint64> devices; // st_dev of each file made, in order
    size_t failedAt = 0;          // with a non-zero result: the path that could not be made
};

class BlockWriter {
public:
    static BlockWriter &instance();

    // Writes `size` bytes from `data` at `offset` of the open file `fd`. The bytes, and the file,
    // must stay as they are until the result is in; `keep` may hold the block that owns them.
    // The result (0, or the errno of the write that failed; ENOSPC for a write that wrote nothing)
    // is delivered on the event loop. Without an application object the write happens at once.
    Promise<int> write(int fd, qint64 offset, const char *data, qint64 size, QByteArray keep = {});
    // Writes the first `sizes[i]` bytes of each block, one after another from `offset` on, in one
    // call (pwritev): the blocks of one connection that came in together. Result as for write.
    Promise<int> writeBlocks(int fd, qint64 offset, std::vector<QByteArray> blocks, std::vector<qint64> sizes);
    // Moves `size` bytes out of the pipe `pipeOut` into `fd` at `offset` (splice: the kernel copies
    // them into the file; they never come up to this process), then takes `discard` more bytes out
    // of the pipe and drops them. A file system that cannot take a splice gets the bytes read from
    // the pipe and written. The pipe is empty afterwards, also when the write failed. The thread
    // works on duplicates of `pipeOut` and `fd`: a job the caller no longer waits for still writes
    // into the same file. Result as for write.
    Promise<int> spliceFrom(int pipeOut, int fd, qint64 offset, qint64 size, qint64 discard = 0);
    // Flushes the data of `fd` to the disk (fdatasync), then closes it: give it a descriptor of its
    // own (dup). The result (0 or the errno) is delivered as for write.
    Promise<int> syncAndClose(int fd);
    // Flushes every file of the file system that `fd` is on to the disk (syncfs), then closes it:
    // one call for a torrent's thousands of files instead of a sync of each.
    Promise<int> syncFileSystemAndClose(int fd);
    // Makes the batch's files one after another; the result is 0, or the errno of the first that
    // could not be made (`failedAt`), the later ones untouched.
    Promise<int> create(std::shared_ptr<FileBatch> batch);

    // Appends `size` bytes from `data` at `target->at`, decrypted first when the target has a
    // decryptor; with `last`, the decryptor's final block too (its padding checked and removed).
    // The promise fails with FilesystemError (the write) or AppError (the decryption).
    Promise<void> append(std::shared_ptr<AppendTarget> target, const char *data, qint64 size, bool last, QByteArray keep = {});
    // Appends the slices one after another as append() does, in one job that gives no result of
    // its own: nothing comes back to the event loop for it. The thread adds their bytes to
    // `target->taken` and keeps a failure in the target; the target's next append() (an entry's
    // last) carries it. For a reader that hands over every block that came in together and waits
    // only when too many bytes are out (whenTaken): one wake-up of the thread, none of the loop.
    void appendBlocks(std::shared_ptr<AppendTarget> target, std::vector<AppendSlice> slices);
    // Settled on the event loop once `target->taken` reaches `bytes`, or a job of the target failed.
    Promise<void> whenTaken(std::shared_ptr<AppendTarget> target, qint64 bytes);
    // Cuts the target's file back to the target's first byte (`from`) and sets `target->at` there.
    // Fails with FilesystemError.
    Promise<void> truncate(std::shared_ptr<AppendTarget> target);

    ~BlockWriter();

private:
    BlockWriter() = default;
    enum class Kind { Write, WriteBlocks, Splice, Sync, SyncFileSystem, Create, Append, AppendBlocks, Truncate };
    struct Job {
        Kind kind = Kind::Write;
        int fd = -1;
        int pipeOut = -1;                     // Splice: a duplicate, closed after the job
        qint64 discard = 0;                   // Splice: bytes dropped after `size`
        qint64 offset = 0;
        const char *data = nullptr;
        qint64 size = 0;
        QByteArray keep;
        std::vector<QByteArray> blocks;       // WriteBlocks, with the bytes of each to write
        std::vector<qint64> sizes;
        Promise<int> done;                    // Write, WriteBlocks, Sync, SyncFileSystem, Create
        std::shared_ptr<FileBatch> batch;     // Create
        std::shared_ptr<AppendTarget> target; // Append, AppendBlocks, Truncate
        std::vector<AppendSlice> slices;      // AppendBlocks
        bool last = false;
        Promise<void> settled;                // Append, Truncate
        // Made and ended on the event loop: a test's virtual clock waits for the result.
        std::shared_ptr<Clock::IdleHold> hold;
    };
    static int writeAll(int fd, qint64 offset, const char *data, qint64 size);
    static int writeAllBlocks(int fd, qint64 offset, const std::vector<QByteArray> &blocks, const std::vector<qint64> &sizes);
    static int spliceAll(int pipeOut, int fd, qint64 offset, qint64 size, qint64 discard);
    static std::exception_ptr runAppend(AppendTarget &target, const char *data, qint64 size, bool last);
    static std::exception_ptr runTruncate(AppendTarget &target);
    static void runAppendBlocks(AppendTarget &target, const std::vector<AppendSlice> &slices);
    static int runSync(int fd);
    static int runSyncFileSystem(int fd);
    static int runCreate(FileBatch &batch);
    // Runs a job whose result is an errno.
    static int runCounted(Job &job);
    // Runs the job at once (no thread: no application object, or it is gone).
    static void runNow(Job &job);
    void enqueue(Job job);
    // A sync of one descriptor (Kind::Sync or Kind::SyncFileSystem), closed after it.
    Promise<int> enqueueSync(Kind kind, int fd);
    void loop();

    std::mutex _lock;
    std::condition_variable _wake;
    std::deque<Job> _jobs;
    bool _stop = false;
    std::thread _thread;
};

} // namespace zorbel
