/*
 * Runs file writes and flushes on one background thread and reports each outcome through a
 * promise. A request becomes a Job in a deque guarded by _lock; loop() takes jobs from the front,
 * runs them with the lock released and posts the errno to the application object, whose event loop
 * resolves the promise. The thread starts with the first job queued while an application object
 * exists; without one, the job runs in the caller.
 */
#include "services/chunked_download_engine_writer.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cerrno>
#include <pthread.h>
#include <unistd.h>

namespace zorbel {

namespace {

// Set from the application object's destructor: from then on no result is posted to it.
std::atomic<bool> gApplicationGone{false};

} // namespace

BlockWriter &BlockWriter::instance() {
    static BlockWriter writer;
    return writer;
}

BlockWriter::~BlockWriter() {
    {
        // Set under the lock, so that loop() cannot miss the flag between testing its condition
        // and falling asleep. Queued jobs are dropped unrun; one in progress ends before join
        // returns.
        std::lock_guard guard(_lock);
        _stop = true;
        _jobs.clear();
    }
    _wake.notify_all();
    if (_thread.joinable()) _thread.join();
}

int BlockWriter::writeAll(int fd, qint64 offset, const char *data, qint64 size) {
    // pwrite may take only part: of 100 bytes with 60 written, the next round writes 40 at offset
    // + 60.
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size_t(size), off_t(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this, a write that makes no progress would repeat forever.
        if (n == 0) return ENOSPC;
        data += n;
        offset += n;
        size -= n;
    }
    return 0;
}

int BlockWriter::run(const Job &job) {
    if (job.size >= 0) return writeAll(job.fd, job.offset, job.data, job.size);
    // errno is taken before close, which may overwrite it.
    const int error = ::fdatasync(job.fd) == 0 ? 0 : errno;
    ::close(job.fd);
    return error;
}

Promise<int> BlockWriter::write(int fd, qint64 offset, const char *data, qint64 size, QByteArray keep) {
    return queue(Job{fd, offset, data, size, std::move(keep), {}});
}

Promise<int> BlockWriter::syncAndClose(int fd) { return queue(Job{fd, 0, nullptr, -1, {}, {}}); }

Promise<int> BlockWriter::queue(Job job) {
    Promise<int> done = job.done;
    if (!QCoreApplication::instance() || gApplicationGone) {
        done.resolve(run(job));
        return done;
    }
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
    return done;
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
        const int error = run(job);
        job.keep = QByteArray();
        // The result goes back to the event loop, where the awaiting worker resumes.
        std::lock_guard guard(_lock);
        // Tested and posted under one lock, which the post routine also needs, so the application
        // object cannot go between the two.
        if (gApplicationGone) continue;
        Promise<int> done = std::move(job.done);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [done, error]() mutable { done.resolve(error); }, Qt::QueuedConnection);
    }
}

} // namespace zorbel
