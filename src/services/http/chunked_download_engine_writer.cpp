/*
 * Does blocking file work (positional writes, pipe splices, syncs, file creation, appends with
 * decryption) on one background thread, so that the event loop does not wait for the disk. The
 * calling side packs its arguments into a Job, and enqueue() puts it on a queue from which loop()
 * takes jobs strictly in order. Append jobs rely on that order, because the write position, the
 * cipher state and the first failure live in their shared AppendTarget. Results are posted back to
 * the application object, while appendBlocks() reports only through the target's `taken` and
 * `failed`, which whenTaken() watches. Without an application object a job runs in the calling
 * thread instead.
 */
#include "services/http/chunked_download_engine_writer.h"

#include "core/file_io.h"
#include "core/app_error.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace zorbel {

namespace {

// Set from the application object's destructor: from then on no result is posted to it.
std::atomic<bool> gApplicationGone{false};

} // namespace

// The target writes through a duplicate of `file`, so the caller may close its own descriptor
// while jobs are still queued. When `before` is given, `start` is only provisional: place()
// replaces it once the earlier target has reached its end.
AppendTarget::AppendTarget(int file, qint64 start, std::optional<hls::Decryptor> cipher, std::shared_ptr<AppendTarget> before)
    : fd(::dup(file)), from(start), at(start), decryptor(std::move(cipher)), after(std::move(before)) {
    if (fd < 0) throw FilesystemError(QString::fromLocal8Bit(std::strerror(errno)));
}

// Fixes the start of a target that follows another one in the same file. If the earlier target
// began at 0 and stored 1000 bytes, `from` and `at` both become 1000 here. It must run on the
// writer's side before `at` or `from` is used, which is why both runAppend() and runTruncate()
// begin with it.
void AppendTarget::place() {
    if (!after) return;
    // Every job of the one before has run (the jobs run in order, and it ends with a job of its
    // own), so it is placed itself and its `at` is final.
    from = at = after->at;
    // Makes later calls return at the top. Without it, each further job would set `at` back to the
    // start and overwrite what was stored.
    after.reset();
}

AppendTarget::~AppendTarget() {
    if (fd >= 0) ::close(fd);
}

BlockWriter &BlockWriter::instance() {
    static BlockWriter writer;
    return writer;
}

// Jobs not yet begun are dropped, while one under way finishes, since loop() looks at `_stop`
// between jobs. The lock has to be released before the join, because the thread needs it to see
// the flag.
BlockWriter::~BlockWriter() {
    {
        std::lock_guard guard(_lock);
        _stop = true;
        _jobs.clear();
    }
    _wake.notify_all();
    if (_thread.joinable()) _thread.join();
}

// Returns 0 or an errno value. pwrite may store less than asked, so the rest is tried again
// further on: of 100 bytes at offset 1000, a first call that stores 60 leaves 40 for offset 1060.
// The descriptor's own file position is neither used nor moved.
int BlockWriter::writeAll(int fd, qint64 offset, const char *data, qint64 size) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size_t(size), off_t(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // No progress and no error would otherwise repeat forever, so it is reported as a full
        // disk.
        if (n == 0) return ENOSPC;
        data += n;
        offset += n;
        size -= n;
    }
    return 0;
}

// Moves `size` bytes from the pipe into the file, then reads and drops `discard` more. After a
// failed write the remaining bytes are still read, so that the next user of the pipe does not find
// leftovers of this job. Returns 0 or the first error.
int BlockWriter::spliceAll(int pipeOut, int fd, qint64 offset, qint64 size, qint64 discard) {
    int failure = 0;
    bool copy = false; // the file system takes no splice: read and write
    std::unique_ptr<char[]> buffer;
    while (size > 0 || discard > 0) {
        if (size > 0 && !copy && failure == 0) {
            // splice advances the offset it is given, so it gets a copy and `offset` moves on by
            // the count returned.
            loff_t at = offset;
            const ssize_t n = ::splice(pipeOut, nullptr, fd, &at, size_t(size), SPLICE_F_MOVE);
            if (n > 0) {
                offset += n;
                size -= n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                copy = true;
                continue;
            }
            if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return EPIPE; // the pipe holds fewer bytes than said
            // Remembering the error keeps later rounds out of the splice branch, so the loop goes
            // on by draining the pipe through read.
            failure = errno;
            continue;
        }
        // Copying, dropping, or draining the pipe after a failed write (no byte stays behind).
        constexpr qint64 kPiece = 256 * 1024;
        if (!buffer) buffer.reset(new char[kPiece]);
        // File bytes come before dropped ones, and one read never mixes the two. With 300 KiB to
        // store and 10 KiB to drop, full reads take 256, 44 and then 10 KiB.
        const qint64 want = size > 0 ? size : discard;
        const ssize_t n = ::read(pipeOut, buffer.get(), size_t(std::min(want, kPiece)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return failure ? failure : EPIPE; // fewer bytes than said
        if (n <= 0) return failure ? failure : (n == 0 ? EPIPE : errno);
        if (size > 0) {
            // After a failure nothing more is written, but `offset` and `size` still advance, as
            // the loop ends only when both counts reach zero.
            if (failure == 0) failure = writeAll(fd, offset, buffer.get(), n);
            offset += n;
            size -= n;
        } else {
            discard -= n;
        }
    }
    return failure;
}

// Stores the first `sizes[i]` bytes of each block back to back from `offset`. `sizes` must have an
// entry for each block, which writeBlocks() ensures. A short write may end inside a block: with
// sizes 4, 0 and 6 and 5 bytes stored, `next` becomes 2 and `inBlock` 1, so the next call begins
// at the second byte of the third block.
int BlockWriter::writeAllBlocks(int fd, qint64 offset, const std::vector<QByteArray> &blocks, const std::vector<qint64> &sizes) {
    // As many as one call takes (IOV_MAX is 1024 on Linux; a job holds a few).
    constexpr size_t kMaxVectors = 64;
    size_t next = 0;     // the first block not written whole
    qint64 inBlock = 0;  // bytes of it already written
    while (next < blocks.size()) {
        iovec vectors[kMaxVectors];
        int count = 0;
        for (size_t i = next; i < blocks.size() && count < int(kMaxVectors); ++i) {
            const qint64 skip = i == next ? inBlock : 0;
            const qint64 length = sizes[i] - skip;
            if (length <= 0) continue;
            vectors[count].iov_base = const_cast<char *>(blocks[i].constData() + skip);
            vectors[count].iov_len = size_t(length);
            ++count;
        }
        // Only empty blocks were left, so there is nothing more to write.
        if (count == 0) break;
        const ssize_t n = ::pwritev(fd, vectors, count, off_t(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        offset += n;
        qint64 left = n;
        while (left > 0 && next < blocks.size()) {
            const qint64 rest = sizes[next] - inBlock;
            if (left >= rest) {
                left -= rest;
                ++next;
                inBlock = 0;
            } else {
                inBlock += left;
                left = 0;
            }
        }
        while (next < blocks.size() && sizes[next] - inBlock <= 0) {
            ++next;
            inBlock = 0;
        }
    }
    return 0;
}

namespace {

FilesystemError writeFailure(int error) { return FilesystemError(QString::fromLocal8Bit(std::strerror(error))); }

} // namespace

// Hands errors back as an exception pointer instead of throwing, because nothing on the writer
// thread would catch them. The acquire load of `failed` pairs with the release store in
// runAppendBlocks(), so `failure` is complete when it is read here.
std::exception_ptr BlockWriter::runAppend(AppendTarget &target, const char *data, qint64 size, bool last) {
    // After a failed job of the target nothing more goes into it: its bytes would land out of place.
    if (target.failed.load(std::memory_order_acquire)) return target.failure;
    try {
        target.place();
        if (!target.decryptor) {
            // In slices too, like the plain bytes below (hls_decryptor.h: kDecryptSlice).
            while (size > 0) {
                const qint64 slice = std::min<qint64>(size, hls::kDecryptSlice);
                if (const int error = writeAll(target.fd, target.at, data, slice)) throw writeFailure(error);
                // Advances with each stored slice, so after an error `at` still marks the end of
                // the last slice written whole.
                target.at += slice;
                data += slice;
                size -= slice;
            }
            return nullptr;
        }
        // The plain bytes pass through one buffer of the writer's, kept from job to job (the
        // thread's own: allocated once, never freed and faulted in again per segment).
        thread_local std::unique_ptr<char[]> plain(new char[size_t(hls::kDecryptSlice) + 32]);
        // `at` counts plain bytes written, not encrypted bytes taken in; the decryptor may return
        // a different number than it was given.
        const auto put = [&target](const char *bytes, int n) {
            if (n <= 0) return;
            if (const int error = writeAll(target.fd, target.at, bytes, n)) throw writeFailure(error);
            target.at += n;
        };
        while (size > 0) {
            const int slice = int(std::min<qint64>(size, hls::kDecryptSlice));
            put(plain.get(), target.decryptor->updateInto(data, slice, plain.get()));
            data += slice;
            size -= slice;
        }
        // The decryptor is finished only by a job marked `last`. runAppendBlocks() never sets that
        // mark, so an encrypted target fed through appendBlocks() needs a closing append() with
        // it.
        if (last) put(plain.get(), target.decryptor->finishInto(plain.get()));
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

// These jobs have no promise, so the first error is kept in the target. `failure` is stored before
// `failed` is set, since other threads read it as soon as they see the flag.
void BlockWriter::runAppendBlocks(AppendTarget &target, const std::vector<AppendSlice> &slices) {
    for (const AppendSlice &slice : slices) {
        const std::exception_ptr error = runAppend(target, slice.keep.constData() + slice.offset, slice.size, false);
        if (error && !target.failed.load(std::memory_order_relaxed)) {
            target.failure = error;
            target.failed.store(true, std::memory_order_release);
        }
        if (error) break;
    }
}

// Takes back what the target has stored: with `from` 1000 and `at` 5000 the file is cut to 1000
// bytes and the next append lands at 1000. Everything in the file beyond `from` goes, and `taken`
// and `failed` stay as they are.
std::exception_ptr BlockWriter::runTruncate(AppendTarget &target) {
    target.place();
    while (::ftruncate(target.fd, off_t(target.from)) != 0) {
        if (errno != EINTR) return std::make_exception_ptr(writeFailure(errno));
    }
    target.at = target.from;
    return nullptr;
}

int BlockWriter::runSync(int fd) {
    // The error is taken before the descriptor is closed, because close may change errno.
    const int error = ::fdatasync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

int BlockWriter::runSyncFileSystem(int fd) {
    const int error = ::syncfs(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// Stops at the first path that cannot be opened and gives its index in `failedAt`; files made
// before it stay. `devices[i]` belongs to `paths[i]`, with 0 where the device could not be read.
// When `root` is set, `beneath` must run parallel to `paths`.
int BlockWriter::runCreate(FileBatch &batch) {
    batch.devices.reserve(batch.paths.size());
    for (size_t i = 0; i < batch.paths.size(); ++i) {
        // Kept as it is when it is there, never through a link at its name.
        const int fd = batch.root.isEmpty() ? file_io::openInFolder(batch.paths[i], file_io::Opening::Kept)
                                            : file_io::openBeneath(batch.root, batch.beneath[i], file_io::Opening::Kept);
        if (fd < 0) {
            batch.failedAt = i;
            // The openers return a negated error number, so -13 comes back as 13.
            return -fd;
        }
        struct stat info {};
        batch.devices.push_back(::fstat(fd, &info) == 0 ? quint64(info.st_dev) : 0);
        ::close(fd);
    }
    return 0;
}

// Runs the kinds of job whose result is an errno value. Splice and the two syncs own their
// descriptors and close them; the plain writes leave theirs to the caller.
int BlockWriter::runCounted(Job &job) {
    switch (job.kind) {
    case Kind::Write:
        return writeAll(job.fd, job.offset, job.data, job.size);
    case Kind::WriteBlocks:
        return writeAllBlocks(job.fd, job.offset, job.blocks, job.sizes);
    case Kind::Splice:
    {
        const int result = spliceAll(job.pipeOut, job.fd, job.offset, job.size, job.discard);
        ::close(std::exchange(job.pipeOut, -1));
        ::close(std::exchange(job.fd, -1));
        return result;
    }
    case Kind::Sync:
        return runSync(job.fd);
    case Kind::SyncFileSystem:
        return runSyncFileSystem(job.fd);
    case Kind::Create:
        return runCreate(*job.batch);
    default:
        return EINVAL;
    }
}

// Runs a job in the calling thread and settles its promise before enqueue() returns, so the caller
// receives one that is already done.
void BlockWriter::runNow(Job &job) {
    switch (job.kind) {
    case Kind::Write:
    case Kind::WriteBlocks:
    case Kind::Splice:
    case Kind::Sync:
    case Kind::SyncFileSystem:
    case Kind::Create:
        job.done.resolve(runCounted(job));
        return;
    case Kind::AppendBlocks: {
        runAppendBlocks(*job.target, job.slices);
        qint64 bytes = 0;
        for (const AppendSlice &slice : job.slices) bytes += slice.size;
        job.target->taken.fetch_add(bytes, std::memory_order_release);
        return;
    }
    case Kind::Append:
    case Kind::Truncate: {
        const std::exception_ptr error =
            job.kind == Kind::Append ? runAppend(*job.target, job.data, job.size, job.last) : runTruncate(*job.target);
        if (error)
            job.settled.reject(error);
        else
            job.settled.resolve();
        return;
    }
    }
}

// `fd` is not duplicated, so it must stay open until the promise settles. The bytes at `data` must
// last as long; passing the QByteArray that holds them as `keep` ensures that.
Promise<int> BlockWriter::write(int fd, qint64 offset, const char *data, qint64 size, QByteArray keep) {
    Job job;
    job.fd = fd;
    job.offset = offset;
    job.data = data;
    job.size = size;
    job.keep = std::move(keep);
    // Copied before the job is moved into the queue; the caller waits on this copy while the
    // writer settles the job's.
    Promise<int> done = job.done;
    enqueue(std::move(job));
    return done;
}

Promise<int> BlockWriter::writeBlocks(int fd, qint64 offset, std::vector<QByteArray> blocks, std::vector<qint64> sizes) {
    Job job;
    job.kind = Kind::WriteBlocks;
    job.fd = fd;
    job.offset = offset;
    job.blocks = std::move(blocks);
    job.sizes = std::move(sizes);
    // Blocks without a size count as empty, so writeAllBlocks() never reads past the end of
    // `sizes`.
    job.sizes.resize(job.blocks.size(), 0);
    Promise<int> done = job.done;
    enqueue(std::move(job));
    return done;
}

Promise<int> BlockWriter::spliceFrom(int pipeOut, int fd, qint64 offset, qint64 size, qint64 discard) {
    Job job;
    job.kind = Kind::Splice;
    // With its own descriptor the job does not depend on the caller keeping the pipe end open.
    // Both still refer to the same pipe, so bytes read by the job are gone for the caller too.
    job.pipeOut = ::fcntl(pipeOut, F_DUPFD_CLOEXEC, 0);
    if (job.pipeOut < 0) {
        Promise<int> failed;
        failed.resolve(errno);
        return failed;
    }
    job.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); // its own: a job still queued when the caller has gone writes into the same file
    if (job.fd < 0) {
        ::close(job.pipeOut);
        Promise<int> failed;
        failed.resolve(errno);
        return failed;
    }
    job.discard = discard;
    job.offset = offset;
    job.size = size;
    Promise<int> done = job.done;
    enqueue(std::move(job));
    return done;
}

// The descriptor passes to the writer, which closes it even when the sync fails. Writes queued
// earlier have run by then, so the sync covers them.
Promise<int> BlockWriter::syncAndClose(int fd) { return enqueueSync(Kind::Sync, fd); }

Promise<int> BlockWriter::syncFileSystemAndClose(int fd) { return enqueueSync(Kind::SyncFileSystem, fd); }

Promise<int> BlockWriter::enqueueSync(Kind kind, int fd) {
    Job job;
    job.kind = kind;
    job.fd = fd;
    Promise<int> done = job.done;
    enqueue(std::move(job));
    return done;
}

// The writer fills in the batch on its own thread, so the caller must leave it alone until the
// promise settles.
Promise<int> BlockWriter::create(std::shared_ptr<FileBatch> batch) {
    Job job;
    job.kind = Kind::Create;
    job.batch = std::move(batch);
    Promise<int> done = job.done;
    enqueue(std::move(job));
    return done;
}

// Bytes land in the order of the calls, directly after those already queued for the target. They
// are not added to `taken`, so whenTaken() does not see them.
Promise<void> BlockWriter::append(std::shared_ptr<AppendTarget> target, const char *data, qint64 size, bool last, QByteArray keep) {
    Job job;
    job.kind = Kind::Append;
    job.target = std::move(target);
    job.data = data;
    job.size = size;
    job.last = last;
    job.keep = std::move(keep);
    Promise<void> settled = job.settled;
    enqueue(std::move(job));
    return settled;
}

void BlockWriter::appendBlocks(std::shared_ptr<AppendTarget> target, std::vector<AppendSlice> slices) {
    Job job;
    job.kind = Kind::AppendBlocks;
    job.target = std::move(target);
    job.slices = std::move(slices);
    enqueue(std::move(job));
}

// Resolves once `taken`, a running total over the target's appendBlocks() jobs, reaches `bytes`,
// or once the target has failed; the caller must therefore check `failed` itself. With 300 taken
// and 500 asked for, a job of 200 more resolves it. A target holds one waiter, so a second call
// made while the first still waits replaces it.
Promise<void> BlockWriter::whenTaken(std::shared_ptr<AppendTarget> target, qint64 bytes) {
    Promise<void> reached;
    const auto arrived = [&] {
        return target->taken.load(std::memory_order_acquire) >= bytes || target->failed.load(std::memory_order_acquire);
    };
    if (!QCoreApplication::instance() || gApplicationGone || arrived()) {
        reached.resolve();
        return reached;
    }
    auto hold = std::make_shared<Clock::IdleHold>(); // the thread is at work: a test's clock waits for it
    {
        std::lock_guard guard(_lock);
        // Looked at again under the lock, because loop() adds to `taken` and checks for a waiter
        // under the same lock. Without this, a job finishing between the first look and the
        // registration would leave the waiter unanswered.
        if (!arrived()) {
            target->waiter = reached;
            target->waitFor = bytes;
            target->waitHold = std::move(hold);
            return reached;
        }
    }
    reached.resolve(); // done meanwhile
    return reached;
}

// Goes through the queue so that appends asked for earlier run before the cut and later ones start
// from the new end.
Promise<void> BlockWriter::truncate(std::shared_ptr<AppendTarget> target) {
    Job job;
    job.kind = Kind::Truncate;
    job.target = std::move(target);
    Promise<void> settled = job.settled;
    enqueue(std::move(job));
    return settled;
}

void BlockWriter::enqueue(Job job) {
    if (!QCoreApplication::instance() || gApplicationGone) {
        runNow(job);
        return;
    }
    // A job without a result holds no clock: whoever waits for it (whenTaken) does.
    if (job.kind != Kind::AppendBlocks) job.hold = std::make_shared<Clock::IdleHold>();
    {
        std::lock_guard guard(_lock);
        // The thread starts with the first queued job; checking under the lock keeps two callers
        // from starting it twice.
        if (!_thread.joinable()) {
            // The application object's end stops the posting of results under the same lock.
            qAddPostRoutine([] {
                std::lock_guard routineGuard(instance()._lock);
                gApplicationGone = true;
            });
            _thread = std::thread([this] {
                pthread_setname_np(pthread_self(), "zorbel-writer");
                loop();
            });
        }
        _jobs.push_back(std::move(job));
    }
    _wake.notify_one();
}

void BlockWriter::loop() {
    for (;;) {
        Job job;
        {
            std::unique_lock guard(_lock);
            _wake.wait(guard, [this] { return _stop || !_jobs.empty(); });
            // Stopping takes precedence over jobs still in the queue.
            if (_stop) return;
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        int error = 0;
        std::exception_ptr failure;
        if (job.kind == Kind::AppendBlocks) {
            runAppendBlocks(*job.target, job.slices);
            qint64 bytes = 0;
            for (const AppendSlice &slice : job.slices) bytes += slice.size;
            // Drops the job's hold on the buffers before a waiter can be told that they were
            // taken, and outside the lock.
            job.slices.clear();
            // Nothing goes back, unless the event loop waits for these bytes (or for a failure).
            std::lock_guard guard(_lock);
            AppendTarget &target = *job.target;
            // fetch_add returns the old total, hence the second addition. The whole job counts
            // even if it stopped at an error, in which case `failed` is what wakes the waiter.
            const qint64 taken = target.taken.fetch_add(bytes, std::memory_order_release) + bytes;
            if (gApplicationGone || !target.waiter || (taken < target.waitFor && !target.failed.load(std::memory_order_relaxed)))
                continue;
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [reached = *std::exchange(target.waiter, std::nullopt), hold = std::move(target.waitHold)]() mutable {
                    hold.reset();
                    reached.resolve();
                },
                Qt::QueuedConnection);
            continue;
        }
        const bool counted = job.kind != Kind::Append && job.kind != Kind::Truncate;
        if (counted)
            error = runCounted(job);
        else if (job.kind == Kind::Append)
            failure = runAppend(*job.target, job.data, job.size, job.last);
        else
            failure = runTruncate(*job.target);
        // Releases the job's hold on the buffers here, so they are not kept until the event loop
        // gets round to the result.
        job.keep = QByteArray();
        job.blocks.clear();
        // The result goes back to the event loop, where the awaiting worker resumes. The target
        // goes with it: its last reference may be the loop's.
        std::lock_guard guard(_lock);
        // The flag is checked and the result posted under one lock, which the application's post
        // routine also takes. The application object therefore cannot go away between the two
        // steps.
        if (gApplicationGone) continue;
        if (counted) {
            // The batch goes with the result: the loop reads it once the result is in.
            Promise<int> done = std::move(job.done);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [done, error, batch = std::move(job.batch), hold = std::move(job.hold)]() mutable {
                    batch.reset();
                    hold.reset();
                    done.resolve(error);
                },
                Qt::QueuedConnection);
        } else {
            Promise<void> settled = std::move(job.settled);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [settled, failure, target = std::move(job.target), hold = std::move(job.hold)]() mutable {
                    // The writer's reference goes before the promise settles, so code resumed by
                    // it does not find the target, and with it the open descriptor, still held by
                    // this job.
                    target.reset();
                    hold.reset();
                    if (failure)
                        settled.reject(failure);
                    else
                        settled.resolve();
                },
                Qt::QueuedConnection);
        }
    }
}

} // namespace zorbel
