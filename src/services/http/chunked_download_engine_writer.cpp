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
#include <unistd.h>

namespace zorbel {

namespace {

// Set from the application object's destructor: from then on no result is posted to it.
std::atomic<bool> gApplicationGone{false};

} // namespace

AppendTarget::AppendTarget(int file, qint64 start, std::optional<hls::Decryptor> cipher, std::shared_ptr<AppendTarget> before)
    : fd(::dup(file)), from(start), at(start), decryptor(std::move(cipher)), after(std::move(before)) {
    if (fd < 0) throw FilesystemError(QString::fromLocal8Bit(std::strerror(errno)));
}

void AppendTarget::place() {
    if (!after) return;
    // Every job of the one before has run (the jobs run in order, and it ends with a job of its
    // own), so it is placed itself and its `at` is final.
    from = at = after->at;
    after.reset();
}

AppendTarget::~AppendTarget() {
    if (fd >= 0) ::close(fd);
}

BlockWriter &BlockWriter::instance() {
    static BlockWriter writer;
    return writer;
}

BlockWriter::~BlockWriter() {
    {
        std::lock_guard guard(_lock);
        _stop = true;
        _jobs.clear();
    }
    _wake.notify_all();
    if (_thread.joinable()) _thread.join();
}

int BlockWriter::writeAll(int fd, qint64 offset, const char *data, qint64 size) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size_t(size), off_t(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        data += n;
        offset += n;
        size -= n;
    }
    return 0;
}

namespace {

FilesystemError writeFailure(int error) { return FilesystemError(QString::fromLocal8Bit(std::strerror(error))); }

} // namespace

std::exception_ptr BlockWriter::runAppend(AppendTarget &target, const char *data, qint64 size, bool last) {
    try {
        target.place();
        if (!target.decryptor) {
            // In slices too, like the plain bytes below (hls_decryptor.h: kDecryptSlice).
            while (size > 0) {
                const qint64 slice = std::min<qint64>(size, hls::kDecryptSlice);
                if (const int error = writeAll(target.fd, target.at, data, slice)) throw writeFailure(error);
                target.at += slice;
                data += slice;
                size -= slice;
            }
            return nullptr;
        }
        // The plain bytes pass through one buffer of the writer's, kept from job to job (the
        // thread's own: allocated once, never freed and faulted in again per segment).
        thread_local std::unique_ptr<char[]> plain(new char[size_t(hls::kDecryptSlice) + 32]);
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
        if (last) put(plain.get(), target.decryptor->finishInto(plain.get()));
        return nullptr;
    } catch (...) {
        return std::current_exception();
    }
}

std::exception_ptr BlockWriter::runTruncate(AppendTarget &target) {
    target.place();
    while (::ftruncate(target.fd, off_t(target.from)) != 0) {
        if (errno != EINTR) return std::make_exception_ptr(writeFailure(errno));
    }
    target.at = target.from;
    return nullptr;
}

int BlockWriter::runSync(int fd) {
    const int error = ::fdatasync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

int BlockWriter::runSyncFileSystem(int fd) {
    const int error = ::syncfs(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

int BlockWriter::runCreate(FileBatch &batch) {
    batch.devices.reserve(batch.paths.size());
    for (size_t i = 0; i < batch.paths.size(); ++i) {
        // Kept as it is when it is there, never through a link at its name.
        const int fd = file_io::openInFolder(batch.paths[i], file_io::Opening::Kept);
        if (fd < 0) {
            batch.failedAt = i;
            return -fd;
        }
        struct stat info {};
        batch.devices.push_back(::fstat(fd, &info) == 0 ? quint64(info.st_dev) : 0);
        ::close(fd);
    }
    return 0;
}

int BlockWriter::runCounted(Job &job) {
    switch (job.kind) {
    case Kind::Write:
        return writeAll(job.fd, job.offset, job.data, job.size);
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

void BlockWriter::runNow(Job &job) {
    switch (job.kind) {
    case Kind::Write:
    case Kind::Sync:
    case Kind::SyncFileSystem:
    case Kind::Create:
        job.done.resolve(runCounted(job));
        return;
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

Promise<int> BlockWriter::write(int fd, qint64 offset, const char *data, qint64 size, QByteArray keep) {
    Job job;
    job.fd = fd;
    job.offset = offset;
    job.data = data;
    job.size = size;
    job.keep = std::move(keep);
    Promise<int> done = job.done;
    enqueue(std::move(job));
    return done;
}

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

Promise<int> BlockWriter::create(std::shared_ptr<FileBatch> batch) {
    Job job;
    job.kind = Kind::Create;
    job.batch = std::move(batch);
    Promise<int> done = job.done;
    enqueue(std::move(job));
    return done;
}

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
    job.hold = std::make_shared<Clock::IdleHold>();
    {
        std::lock_guard guard(_lock);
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
            if (_stop) return;
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        int error = 0;
        std::exception_ptr failure;
        const bool counted = job.kind != Kind::Append && job.kind != Kind::Truncate;
        if (counted)
            error = runCounted(job);
        else if (job.kind == Kind::Append)
            failure = runAppend(*job.target, job.data, job.size, job.last);
        else
            failure = runTruncate(*job.target);
        job.keep = QByteArray();
        // The result goes back to the event loop, where the awaiting worker resumes. The target
        // goes with it: its last reference may be the loop's.
        std::lock_guard guard(_lock);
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
