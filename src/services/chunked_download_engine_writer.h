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

#include <QByteArray>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/async.h"

namespace zorbel {

class BlockWriter {
public:
    static BlockWriter &instance();

    // Writes `size` bytes from `data` at `offset` of the open file `fd`. The bytes, and the file,
    // must stay as they are until the result is in; `keep` may hold the block that owns them.
    // The result (0, or the errno of the write that failed; ENOSPC for a write that wrote nothing)
    // is delivered on the event loop. Without an application object the write happens at once.
    Promise<int> write(int fd, qint64 offset, const char *data, qint64 size, QByteArray keep = {});
    // Flushes the data of `fd` to the disk (fdatasync), then closes it: give it a descriptor of its
    // own (dup). The result (0 or the errno) is delivered as for write.
    Promise<int> syncAndClose(int fd);

    ~BlockWriter();

private:
    BlockWriter() = default;
    struct Job {
        int fd;
        qint64 offset;
        const char *data;
        qint64 size;
        QByteArray keep;
        Promise<int> done;
    };
    static int writeAll(int fd, qint64 offset, const char *data, qint64 size);
    // A job of size -1 is a sync.
    static int run(const Job &job);
    Promise<int> queue(Job job);
    void loop();

    std::mutex _lock;
    std::condition_variable _wake;
    std::deque<Job> _jobs;
    bool _stop = false;
    std::thread _thread;
};

} // namespace zorbel
