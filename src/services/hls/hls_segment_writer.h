#pragma once

// Where the bytes of an HLS segment go: the segment writer of the entry in flight (part file,
// decryption, attempts), and the request that streams a segment answer into it. Private to the HLS
// engine (services/hls/hls_download_engine.*).

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QString>
#include <QUrl>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/http_client.h"
#include "services/http/chunked_download_engine_writer.h"
#include "services/hls/hls_decryptor.h"

namespace zorbel {

namespace hls {

// The block size of every read of a body or a file.
constexpr qint64 kBlock = 1024 * 1024;
// What one segment's stream has out with the writer thread at most, in bytes of blocks.
constexpr qint64 kBlocksOut = 2 * kBlock;
// What Qt reads ahead of us per segment request: with the pipeline, the next segment's first bytes
// are already in when the current one ends.
constexpr qint64 kSegmentReadBuffer = 2 * 1024 * 1024;

// " [<what> <host>]", the suffix of a request's failure.
QString bracketed(const char *what, const QUrl &url);

// Sends one segment request; the answer, once its headers are in, settles the promise. The request
// is under way at once, whoever awaits the promise and whenever.
Promise<HttpResponse> sendSegmentRequest(std::shared_ptr<HttpClient> client, QUrl url, HttpHeaderList headers,
                                         std::optional<QString> range);

struct SegmentWriter;

// Streams one segment answer into the writer. A ranged request answered 200 (the server ignored the
// Range header) keeps only the asked bytes and stops reading once they are in; a 206 must state the
// asked range and gives at most the asked length.
QCoro::Task<void> streamSegmentOn(Promise<HttpResponse> pending, QUrl url, std::optional<QString> range,
                                  std::shared_ptr<SegmentWriter> writer, quint64 attempt);

// Where the bytes of the entry in flight go: the part file from the entry's first byte on, through
// the decryption when the entry is encrypted. The decryption and the writes happen on the writer
// thread (BlockWriter): each block read is handed over with the attempt's AppendTarget and the
// event loop goes on reading while the thread works. Each attempt gets a number; only the current
// attempt may hand over bytes, so a request that ran out of time and still delivers a late block
// writes nothing. A new attempt cuts the part file back to the entry's first byte (after every
// write handed over before it: the writer keeps the order) and starts the decryption afresh.
// A failure of the file or of the decryption is kept in `fatal`: it ends the run, it is not retried.
//
// An entry's end is handed over without waiting for it (end()): the next entry starts right behind
// it in the same file (the thread places it there, see AppendTarget), so the thread always has the
// next bytes at hand and the event loop never waits at the seam between two entries. written()
// awaits what one entry handed over and gives where it stands in its file.
struct SegmentWriter {
    QFile *file = nullptr;
    quint64 attempt = 0;
    std::exception_ptr fatal;
    // True once the task is cancelled: the entry in flight stops at its next block (its bytes are
    // dropped all the same), so a long or endless segment does not hold a cancel back.
    std::function<bool()> cancelled;
    std::optional<QByteArray> key;
    QByteArray iv;
    // When bytes of an entry last came in (Clock::monotonicMs), for the run's stall watch.
    qint64 lastArrivalMs = 0;

    // A block handed over, not yet settled.
    struct Out {
        Promise<void> job;
        qint64 size = 0;
    };
    // What one entry handed over: its blocks not yet settled, its last job, and its target.
    struct Written {
        std::deque<Out> out;
        Promise<void> last;
        std::shared_ptr<AppendTarget> target;
    };
    // Where an entry stands in its file once written.
    struct Place {
        qint64 from = 0;
        qint64 length = 0;
    };

    // A new entry, written to `target` from offset `at` on, or without one right behind the entry
    // begun before it in that file (from 0 for the first). A key or IV of the wrong size fails here.
    void begin(QFile *target, std::optional<qint64> at, std::optional<QByteArray> entryKey, QByteArray entryIv);
    // Starts a new attempt: what an earlier one wrote is cut off. Returns the attempt's number.
    QCoro::Task<quint64> restart();
    // The attempt in progress can no longer write.
    void invalidate() { ++attempt; }
    bool mayWrite(quint64 number) const { return number == attempt && !fatal; }
    // Hands `size` bytes at `data` (owned by `keep`) to the writer thread; settle() the result, or
    // leave it to throttle() and written().
    Promise<void> feed(const char *data, qint64 size, QByteArray keep);
    // Hands the blocks that came in together (`bytes` in all) to the writer thread in one job that
    // gives no result of its own (BlockWriter::appendBlocks): throttle() and written() see how it went.
    void handOver(std::vector<AppendSlice> slices, qint64 bytes);
    // Before the next block: settles the blocks already written, and waits while the entry's
    // bytes out with the thread reach kBlocksOut, so that memory stays flat. A failed write or
    // decryption is thrown here (and kept in `fatal`).
    QCoro::Task<void> throttle();
    // Awaits a handed-over block: a failure of its write or decryption is kept in `fatal` and thrown.
    QCoro::Task<void> settle(Promise<void> job);
    // The end of the entry, handed over without waiting: the padding of an encrypted one is checked
    // and removed on the thread.
    Written end();
    // Awaits everything one entry handed over (in order): where it stands, or its failure (kept in
    // `fatal` too).
    QCoro::Task<Place> written(Written entry);
    // Drops the entry's bytes (after a cancel): the cut-back follows every write handed over, and
    // is done once this returns.
    QCoro::Task<void> drop();


private:
    std::shared_ptr<AppendTarget> newTarget(std::optional<qint64> at, std::shared_ptr<AppendTarget> after) const;
    std::shared_ptr<AppendTarget> _target; // the current attempt's
    // The last entry's target in each file: the next entry there starts behind it.
    QHash<const QFile *, std::shared_ptr<AppendTarget>> _lastIn;
    bool _dirty = false;                   // bytes handed over since the entry's last cut-back
    std::deque<Out> _out;                  // the current attempt's blocks, not yet settled
    qint64 _bytesOut = 0;
    qint64 _handed = 0;                    // bytes handed over to `_target` through handOver()
    void checkTarget();                    // throws the failure of a job handed over
};

} // namespace hls

} // namespace zorbel
