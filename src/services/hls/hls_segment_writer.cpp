#include "services/hls/hls_segment_writer.h"

#include "core/clock.h"
#include "core/file_names.h"
#include "core/format.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/http/chunked_download_engine.h"
#include "services/hls/hls_download_engine.h"
#include "services/hls/hls_page_fetcher.h"

#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorbel {

namespace hls {

QString bracketed(const char *what, const QUrl &url) {
    return QStringLiteral(" [") + QLatin1String(what) + QLatin1Char(' ') + url.host() + QLatin1Char(']');
}

namespace {

// "bytes <first>-<last>/<total or *>" of a 206 answer; nullopt when it is not of that form.
std::optional<hls::ByteRange> contentRange(const QString &value) {
    static const QRegularExpression re(QStringLiteral("^\\s*bytes\\s+(\\d{1,19})-(\\d{1,19})/(\\d{1,19}|\\*)\\s*\\z"),
                                       QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(value);
    if (!m.hasMatch()) return std::nullopt;
    bool okFirst = false, okLast = false;
    const hls::ByteRange r{m.captured(1).toLongLong(&okFirst), m.captured(2).toLongLong(&okLast)};
    if (!okFirst || !okLast || r.last < r.first) return std::nullopt;
    return r;
}

} // namespace

Promise<HttpResponse> sendSegmentRequest(std::shared_ptr<HttpClient> client, QUrl url, HttpHeaderList headers,
                                         std::optional<QString> range) {
    Promise<HttpResponse> answer;
    HttpRequest request;
    request.url = url;
    request.headers = std::move(headers);
    if (range) request.headers.append({QByteArrayLiteral("Range"), range->toLatin1()});
    request.readBufferSize = kSegmentReadBuffer;
    request.readOnHttpThread = true; // each client's segment bytes read on a thread of their own
    detach(
        [](std::shared_ptr<HttpClient> c, HttpRequest r, Promise<HttpResponse> p) -> QCoro::Task<void> {
            try {
                p.resolve(co_await c->send(std::move(r)));
            } catch (...) {
                p.reject(std::current_exception());
            }
        }(std::move(client), std::move(request), answer),
        QStringLiteral("HLS segment request"));
    return answer;
}

QCoro::Task<void> streamSegmentOn(Promise<HttpResponse> pending, QUrl url, std::optional<QString> range,
                                  std::shared_ptr<SegmentWriter> writer, quint64 attempt) {
    HttpResponse response = co_await pending;
    if (response.status != 200 && response.status != 206) {
        response.body->cancel();
        throw NetworkError(S::errServerReturned(response.status) + bracketed("segment", url));
    }
    const auto asked = range ? hls::parseRange(*range) : std::nullopt;
    qint64 skip = 0;   // body bytes before the asked ones
    qint64 want = -1;  // bytes to keep; -1: the whole body
    if (asked) {
        want = asked->last - asked->first + 1;
        if (response.status == 206) {
            const auto stated = contentRange(response.header(QStringLiteral("Content-Range")));
            if (!stated || stated->first != asked->first || stated->last != asked->last) {
                response.body->cancel();
                throw NetworkError(QStringLiteral("Server sent another range than %1").arg(*range) + bracketed("segment", url));
            }
        } else {
            skip = asked->first;
        }
    }
    qint64 seen = 0; // body bytes read
    qint64 kept = 0;
    // Each block is the one Qt received, taken whole (not copied), and handed to the writer
    // thread, which decrypts and writes it while the next ones are read; the blocks that came in
    // behind it go with it, in one job. What is out with the thread stays under kBlocksOut bytes,
    // so memory stays flat.
    bool stop = false;
    std::optional<QByteArray> block; // declared outside the loop: see docs/http_client.md
    std::vector<AppendSlice> slices;
    // The asked bytes of a block that came in, as a slice of it.
    const auto take = [&](QByteArray taken) {
        qint64 offset = 0;
        qint64 size = taken.size();
        if (seen < skip) {
            const qint64 drop = std::min(size, skip - seen);
            offset += drop;
            size -= drop;
            seen += drop;
        }
        seen += size;
        if (want >= 0) size = std::min(size, want - kept);
        if (size <= 0) return;
        kept += size;
        slices.push_back(AppendSlice{std::move(taken), offset, size});
    };
    while (want < 0 || kept < want) {
        co_await writer->throttle();
        block = co_await response.body->next(kSegmentReadBuffer); // any block Qt may hold, whole
        if (!block) break;
        if (!writer->mayWrite(attempt) || (writer->cancelled && writer->cancelled())) {
            stop = true;
            break;
        }
        const qint64 before = kept;
        take(std::move(*block));
        block.reset();
        while (want < 0 || kept < want) {
            std::optional<QByteArray> more = response.body->takeWhole(kSegmentReadBuffer);
            if (!more) break;
            take(std::move(*more));
        }
        if (!slices.empty()) writer->handOver(std::exchange(slices, {}), kept - before);
    }
    if (stop) {
        // Stopped: the blocks still out are cut off by the next attempt or the drop of the entry.
        response.body->cancel();
        co_return;
    }
    // The blocks still out are the entry's end's to await (SegmentWriter::end, written): the next
    // entry is read meanwhile.
    if (want >= 0 && kept < want) {
        response.body->cancel();
        if (response.status == 200)
            throw NetworkError(S::errConnectionDropped(sizeText(seen), sizeText(skip + want)) + bracketed("segment", url));
        throw NetworkError(S::errConnectionDropped(sizeText(kept), sizeText(want)) + bracketed("segment", url));
    }
    if (want >= 0) response.body->cancel(); // the rest of a whole resource is not wanted
}

} // namespace hls

// ---------------------------------------------------------------------------------------------
// The entry in flight

void hls::SegmentWriter::begin(QFile *target, std::optional<qint64> at, std::optional<QByteArray> entryKey,
                               QByteArray entryIv) {
    file = target;
    fatal = nullptr;
    key = std::move(entryKey);
    iv = std::move(entryIv);
    _dirty = false;
    _out.clear();
    _bytesOut = 0;
    _handed = 0;
    _target = newTarget(at, at ? nullptr : _lastIn.value(file)); // a key or IV of the wrong size fails here
    _lastIn.insert(file, _target);
}

std::shared_ptr<AppendTarget> hls::SegmentWriter::newTarget(std::optional<qint64> at, std::shared_ptr<AppendTarget> after) const {
    std::optional<hls::Decryptor> decryptor;
    if (key) decryptor.emplace(*key, iv);
    return std::make_shared<AppendTarget>(file->handle(), at.value_or(0), std::move(decryptor), std::move(after));
}

QCoro::Task<quint64> hls::SegmentWriter::restart() {
    const quint64 number = ++attempt;
    // The blocks an earlier attempt left out are written before the cut below; nobody awaits them.
    _out.clear();
    _bytesOut = 0;
    if (_dirty) {
        _handed = 0;
        // What an earlier attempt handed over is written before the cut, never after it.
        co_await settle(BlockWriter::instance().truncate(_target));
        _dirty = false;
        try {
            // The same first byte: right behind the target that was just cut back to it.
            _target = newTarget(std::nullopt, _target);
            _lastIn.insert(file, _target);
        } catch (...) {
            if (!fatal) fatal = std::current_exception();
            throw;
        }
    }
    co_return number;
}

Promise<void> hls::SegmentWriter::feed(const char *data, qint64 size, QByteArray keep) {
    _dirty = true;
    lastArrivalMs = Clock::monotonicMs();
    Promise<void> job = BlockWriter::instance().append(_target, data, size, false, std::move(keep));
    _out.push_back(Out{job, size});
    _bytesOut += size;
    return job;
}

void hls::SegmentWriter::handOver(std::vector<AppendSlice> slices, qint64 bytes) {
    _dirty = true;
    lastArrivalMs = Clock::monotonicMs();
    _handed += bytes;
    BlockWriter::instance().appendBlocks(_target, std::move(slices));
}

void hls::SegmentWriter::checkTarget() {
    if (!_target->failed.load(std::memory_order_acquire)) return;
    if (!fatal) fatal = _target->failure;
    std::rethrow_exception(_target->failure);
}

QCoro::Task<void> hls::SegmentWriter::throttle() {
    while (!_out.empty() && (_bytesOut >= kBlocksOut || _out.front().job.isDone())) {
        const Out oldest = _out.front();
        _out.pop_front();
        _bytesOut -= oldest.size;
        co_await settle(oldest.job);
    }
    if (_handed == 0) co_return;
    checkTarget();
    // The thread is woken for this only when the loop has to wait: as long as less than
    // kBlocksOut is out, nothing comes back per block.
    while (_handed - _target->taken.load(std::memory_order_acquire) >= kBlocksOut) {
        const std::shared_ptr<AppendTarget> target = _target; // the wait keeps it
        co_await BlockWriter::instance().whenTaken(target, _handed - kBlocksOut + 1);
        if (target != _target) co_return; // a new attempt began meanwhile
        checkTarget();
    }
}

QCoro::Task<void> hls::SegmentWriter::settle(Promise<void> job) {
    try {
        co_await job;
    } catch (...) {
        if (!fatal) fatal = std::current_exception();
        throw;
    }
}

hls::SegmentWriter::Written hls::SegmentWriter::end() {
    Written entry{std::move(_out), BlockWriter::instance().append(_target, nullptr, 0, true), _target};
    _out.clear();
    _bytesOut = 0;
    _handed = 0;
    return entry;
}

QCoro::Task<hls::SegmentWriter::Place> hls::SegmentWriter::written(Written entry) {
    for (const Out &o : entry.out) co_await settle(o.job); // in the order handed over
    co_await settle(entry.last);
    co_return Place{entry.target->from, entry.target->at - entry.target->from};
}

QCoro::Task<void> hls::SegmentWriter::drop() {
    invalidate();
    _out.clear();
    _bytesOut = 0;
    _handed = 0;
    if (!_dirty) co_return;
    _dirty = false;
    // Awaited, so that a run that ends after a cancel leaves its part file cut back already.
    try {
        co_await BlockWriter::instance().truncate(_target);
    } catch (...) {
        // A cut-back that fails leaves the entry's bytes behind a cancelled run: nothing to report.
    }
}

// ---------------------------------------------------------------------------------------------
// Files

void HlsDownloadEngine::_copyInBlocks(const QString &from, const QString &to) {
    // Only our own part file is read: a link put in its place (by whoever can write in the folder)
    // would copy the file it leads to out under the download's name.
    const int source = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0) {
        if (errno == ELOOP) throw FilesystemError(S::errNotPlainFile(from));
        throw FilesystemError(QStringLiteral("Cannot open %1: %2").arg(from, QString::fromLocal8Bit(std::strerror(errno))));
    }
    QFile in;
    struct stat status {};
    if (::fstat(source, &status) != 0 || !S_ISREG(status.st_mode) || !in.open(source, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(source);
        throw FilesystemError(S::errNotPlainFile(from));
    }
    QFile out(to);
    // Only a file made here is written: whatever already has that name stays as it is.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) throw FilesystemError(out.errorString());
    try {
        QByteArray block(int(hls::kBlock), Qt::Uninitialized);
        for (;;) {
            const qint64 n = in.read(block.data(), block.size());
            if (n < 0) throw FilesystemError(in.errorString());
            if (n == 0) break;
            if (out.write(block.constData(), n) != n) throw FilesystemError(out.errorString());
        }
        if (!out.flush()) throw FilesystemError(out.errorString());
        out.close();
        if (out.error() != QFileDevice::NoError) throw FilesystemError(out.errorString());
    } catch (...) {
        out.close();
        QFile::remove(to); // the half copy is ours
        throw;
    }
}

QString HlsDownloadEngine::_moveIntoPlace(const QString &from, const QString &wanted, const ClaimPath &claim) {
    // The rule of every finished file: claimed at the moment it is taken, moved without replacing.
    const QString placed = ChunkedDownloadEngine::placeFinishedFile(from, wanted, wanted, claim);
    if (placed != from) return placed;
    const QString target =
        claim ? claim(wanted) : file_names::freePath(wanted, [](const QString &path) { return file_names::entryExists(path); });
    if (target.isEmpty()) throw FilesystemError(QStringLiteral("Cannot move %1 into place").arg(from));
    _copyInBlocks(from, target);
    QFile::remove(from); // a part file left behind is no failure
    return target;
}

} // namespace zorbel
