#include "services/http/chunked_download_engine.h"

#include "core/file_io.h"
#include "services/http/chunked_download_engine_writer.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/rate_meter.h"
#include "core/http_headers.h"
#include "l10n/strings.h"
#include "core/app_error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <sys/stat.h>

namespace zorbel {

using namespace std::chrono_literals;

namespace {

// A pipe a ranged answer's bytes pass through on their way from the socket to the part file.
struct SplicePipe {
    int out = -1; // the end the writer thread reads
    int in = -1;  // the end the socket's bytes go into
    qint64 capacity = 0;
    explicit SplicePipe(qint64 size) {
        if (size <= 0) return;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
        out = ends[0];
        in = ends[1];
        const int set = ::fcntl(in, F_SETPIPE_SZ, int(size));
        capacity = set > 0 ? set : ::fcntl(in, F_GETPIPE_SZ);
        if (capacity <= 0) capacity = 64 * 1024;
    }
    ~SplicePipe() {
        if (out >= 0) ::close(out);
        if (in >= 0) ::close(in);
    }
    SplicePipe(const SplicePipe &) = delete;
    SplicePipe &operator=(const SplicePipe &) = delete;
    bool ok() const { return in >= 0; }
};

// Whether a ranged answer states another version of the file than `validator` (a strong entity
// tag, or else a date, as http_headers::ifRangeValidator chose it): compared like for like, and
// only when the answer states one of that kind.
bool changedSince(const QString &validator, const HttpResponse &response) {
    const bool isTag = validator.startsWith(QLatin1Char('"'));
    const QString stated = isTag ? http_headers::ifRangeValidator(response.header(QStringLiteral("etag")), QString())
                                 : http_headers::ifRangeValidator(QString(), response.header(QStringLiteral("last-modified")));
    return !stated.isEmpty() && stated != validator;
}

// A write of the part file that failed with `error`: a full disk (or quota) says so in the user's
// language with the folder, as the free-space check before the first byte does; the part and
// resume files stay for the next run.
FilesystemError writeFailure(const QString &partPath, int error) {
    const QString reason = QString::fromLocal8Bit(std::strerror(error));
    if (error == ENOSPC || error == EDQUOT)
        return FilesystemError(S::errDiskFull(QDir::toNativeSeparators(QFileInfo(partPath).absolutePath())), reason);
    return FilesystemError(QStringLiteral("Cannot write %1: %2").arg(partPath, reason), reason);
}

const QByteArray kUserAgent =
    "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36";
constexpr qint64 kBlockBytes = 1024 * 1024;
// What the replies of a run's ranged answers hold at most together before Qt stops reading their
// connections, and what one holds at most and at least. Each connection goes on while the event
// loop waits for the processor on a busy machine; more connections share the same memory. (Each
// byte of it costs about five in the process: Qt's socket buffer in its HTTP thread, blocks on
// their way between Qt's threads, the reply's buffer, the block with the writer, what the HTTP
// threads' heaps keep. 3 MiB comes within 5-8 % of the speed of 8 MiB at half the memory.)
constexpr qint64 kReplyBuffersBytes = 3 * 1024 * 1024;
constexpr qint64 kReplyBufferMax = 1024 * 1024;
constexpr qint64 kReplyBufferMin = 256 * 1024;
// The pipes of a run's workers over plain http, all together (kernel memory, held while it runs):
// a megabyte each at 8 connections; larger batches mean fewer hand-overs to the writer.
constexpr qint64 kPipesBytes = 16 * 1024 * 1024;
constexpr qint64 kPipeBytesMax = 1024 * 1024;
constexpr qint64 kPipeBytesMin = 64 * 1024;

qint64 roundHalfAway(double v) { return qint64(std::llround(v)); }

qint64 clampTo(qint64 v, qint64 lo, qint64 hi) { return std::max(lo, std::min(v, hi)); }

using file_io::allocatedBytes;

// A declared size larger than the free space of the target's file system fails at once, before a
// chunk is planned or a byte is fetched. `held` is what the part file already holds of it.
void checkFreeSpace(const QString &partPath, qint64 size, qint64 held) {
    file_io::requireFreeSpace(QFileInfo(partPath).absolutePath(), size - std::min(size, std::max<qint64>(0, held)), size);
}

// A content coding would make the stored bytes differ from the file: offsets, lengths and the
// finished file would all be wrong. Such an answer is refused.
void refuseCoding(const HttpResponse &response) {
    const QString coding = response.header(QStringLiteral("content-encoding"));
    if (!http_headers::isIdentityCoding(coding))
        throw AppError(QStringLiteral("The server sent the file encoded (%1) although it was asked for the file as it is")
                           .arg(coding.left(40)));
}

// A 206 to "bytes=0-" can be taken as the whole file only when it starts at byte 0, runs to the
// end and agrees with its declared length.
bool isWholeFileFrom206(const HttpResponse &response) {
    const auto range = http_headers::parseContentRange(response.header(QStringLiteral("content-range")));
    if (!range || range->first != 0) return false;
    if (range->complete && range->last + 1 != *range->complete) return false;
    return !response.contentLength || *response.contentLength == range->length();
}

} // namespace

// A part of one chunk that one worker fetches: from..to (inclusive; `to` moves down when the
// second half is taken by another worker), `done` bytes of it stored from `from` on, and `pending`
// more being written.
struct ChunkedDownloadEngine::Span {
    int chunk = 0;
    qint64 from = 0;
    qint64 to = -1;
    qint64 done = 0;
    qint64 pending = 0;
    qint64 flowingSinceMs = -1; // when the body of its current answer began to come, else -1
    qint64 flowed = 0;          // bytes of that body stored so far
    qint64 next() const { return from + done; }
    qint64 left() const { return to - (from + done + pending) + 1; }
    bool complete() const { return from + done > to; }
};

// The state of one run, shared by its workers and its tick.
struct ChunkedDownloadEngine::Run {
    QString taskId;
    QString url;
    QString outputPath;
    QString partPath;
    QString metaPath;
    bool preserveName = false;
    int connections = 1;
    std::optional<qint64> cap;
    std::optional<qint64> knownSize;
    HttpHeaderList headers;
    qint64 total = 0;
    QList<ChunkRange> chunks;
    QList<qint64> written;
    qint64 lastSaveMs = 0;
    RateMeter meter; // the speed: the bytes the workers take in, read at each tick
    std::unique_ptr<ClockTimer> tick;
    std::optional<QMap<QString, QString>> firstRangedHeaders;
    QMap<QString, QString> probeHeaders;
    QString validator;        // the entity tag or date of the file as first seen (resume file)
    bool sendIfRange = false; // this run goes on from stored bytes: each range asks "If-Range"
    int nextIndex = 0;
    std::exception_ptr failure;
    StreamController<DownloadProgress> ctl;
    std::shared_ptr<ClientList> clients;
    std::function<QString(const QString &)> claim;
    qint64 replyBuffer = kReplyBufferMin; // what one ranged answer's reply holds at most
    qint64 pipeBytes = kPipeBytesMax;     // the size of each of a worker's two pipes (plain http)
    int staggered = 0;      // workers still waiting for their turn to start
    int busy = 0;           // workers started and not ended
    // Workers waiting to start, by index: each waits on its promise until the run looks again
    // whether another connection would pay for itself (see _startsNow).
    QMap<int, Promise<void>> parked;
    // Workers with nothing left to claim, each waiting until a span ends or it is time to look
    // again whether a slow span needs help.
    QList<Promise<void>> idle;
    int forcedStarts = 0;   // failed attempts not yet answered by a waiting worker's start
    qint64 openMs = -1;     // the first ranged request: from its sending to its answer's headers
    qint64 firstByteMs = -1;
    qint64 sumAtFirstByte = 0;
    Promise<void> workersSettled;
    bool cancelled = false; // by cancel() while this was the task's run
    bool fallback = false;  // a ranged request showed that the server ignores ranges
    int awaitingAnswer = 0; // ranged requests sent whose answer has not come yet
    // What the workers fetch: at first one span per chunk (span i is chunk i); near the end a
    // worker with nothing left to claim takes over the second half of what a slow span has left,
    // so that the last bytes of the file are never left to one slow connection.
    QList<Span> spans;
    QList<QList<int>> halves; // of each chunk, the spans taken over from others (beside span i)
    QList<int> attempts;      // of each chunk, the failed attempts so far: its halves share them
    QList<int> busySpans;     // the spans a worker has, at most one per worker
    bool refused = false;   // the server refused the file before it gave any range of it

    qint64 sum() const {
        qint64 s = 0;
        for (qint64 w : written) s += w;
        return s;
    }
    void stopTick() {
        if (tick) tick->stop();
    }
};

// ---------------------------------------------------------------------------------------------
// Control

void ChunkedDownloadEngine::pause(const QString &taskId) {
    _paused.insert(taskId, true);
    // What is stored so far goes to the resume file at once, as the tick would: a program that
    // ends right after the pause (the user quits) goes on from there at its next start, rather than
    // from the last save, or from nothing in the first second of a run.
    if (Run *run = _current.value(taskId); run && run->tick && run->tick->isActive() && !run->ctl.isClosed() && !stopped(*run)) {
        run->lastSaveMs = Clock::monotonicMs();
        _saveMeta(run->metaPath, run->url, run->total, run->chunks, run->validator);
    }
}

void ChunkedDownloadEngine::resume(const QString &taskId) { _paused.insert(taskId, false); }

bool ChunkedDownloadEngine::isCancelled(const Run &run) const {
    return run.cancelled || _current.value(run.taskId) != &run;
}

bool ChunkedDownloadEngine::isFallback(const Run &run) const { return run.fallback; }

void ChunkedDownloadEngine::cancel(const QString &taskId) {
    _cancelled.insert(taskId, true);
    if (Run *current = _current.value(taskId)) current->cancelled = true;
    _paused.remove(taskId);
    if (auto list = _clients.value(taskId)) {
        const ClientList copy = *list;
        for (const auto &client : copy) {
            try {
                client->close();
            } catch (...) {
            }
        }
    }
    _clients.remove(taskId);
}

std::shared_ptr<HttpClient> ChunkedDownloadEngine::addClient(const std::shared_ptr<Run> &run) {
    auto client = std::make_shared<HttpClient>();
    run->clients->append(client);
    return client;
}

void ChunkedDownloadEngine::dropClient(const std::shared_ptr<Run> &run, const std::shared_ptr<HttpClient> &client) {
    run->clients->removeOne(client);
    client->close();
}

// ---------------------------------------------------------------------------------------------
// Plan

QList<ChunkedDownloadEngine::ChunkRange> ChunkedDownloadEngine::_buildChunks(qint64 total, int n, std::optional<qint64> cap) {
    QList<ChunkRange> plan;
    if (total <= 0) return plan;
    n = std::max(1, n);
    // No sum here can overflow, whatever the size a server declares.
    auto ceilDiv = [](qint64 a, qint64 b) { return a / b + (a % b != 0 ? 1 : 0); };
    const qint64 c0 = ceilDiv(total, n);
    qint64 c = c0;
    if (cap)
        c = std::min(c0, *cap);
    else if (n > 1)
        c = std::min(c0, std::max(ceilDiv(total, 4ll * n), kChunkFloor));
    if (c < 1) c = 1;
    // A plan never holds more than kMaxChunks chunks: a tiny cap on a huge size grows the chunks.
    if (ceilDiv(total, c) > kMaxChunks) c = ceilDiv(total, kMaxChunks);
    const qint64 count = ceilDiv(total, c);
    plan.reserve(count);
    for (qint64 i = 0; i < count; ++i) {
        const qint64 start = c * i;
        plan.append(ChunkRange{start, total - 1 - start < c ? total - 1 : start + c - 1, 0});
    }
    return plan;
}

bool ChunkedDownloadEngine::_isTransient(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const FilesystemError &) {
        return false;
    } catch (const NetworkError &) { // HttpClientError included
        return true;
    } catch (const TimeoutError &) {
        return true;
    } catch (const std::exception &e) {
        const QString text = QString::fromUtf8(e.what()).toLower();
        for (const char *word : {"host lookup", "failed host", "connection", "socket", "timed out", "reset by peer", "broken pipe"})
            if (text.contains(QLatin1String(word))) return true;
        return false;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Run

Stream<DownloadProgress> ChunkedDownloadEngine::download(ChunkedDownloadRequest request) {
    auto run = std::make_shared<Run>();
    run->taskId = request.taskId;
    run->url = request.url;
    run->outputPath = request.outputPath;
    run->preserveName = request.preserveName;
    run->connections = std::clamp(request.connections, 1, 32);
    run->cap = request.maxChunkBytes;
    run->knownSize = request.knownSize;
    run->claim = std::move(request.claimPath);

    run->headers.append({"User-Agent", kUserAgent});
    if (request.cookie && !request.cookie->isEmpty()) run->headers.append({"Cookie", request.cookie->toUtf8()});
    if (request.refererHeader && !request.refererHeader->isEmpty()) {
        run->headers.append({"Referer", request.refererHeader->toUtf8()});
        const QUrl referer(*request.refererHeader, QUrl::StrictMode);
        const QString scheme = referer.scheme().toLower();
        if (referer.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !referer.host().isEmpty()) {
            QString origin = scheme + QStringLiteral("://") + referer.host();
            const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
            if (referer.port() != -1 && referer.port() != defaultPort) origin += QLatin1Char(':') + QString::number(referer.port());
            run->headers.append({"Origin", origin.toUtf8()});
        }
    }

    auto stream = run->ctl.stream();
    detach(_run(run), QStringLiteral("ChunkedDownloadEngine run"));
    return stream;
}

QCoro::Task<void> ChunkedDownloadEngine::_run(std::shared_ptr<Run> run) {
    const QString id = run->taskId;
    // A cancel mark left from a time without a run is cleared here: the new run is a new request.
    // An older run of the task that is still winding down is no longer the task's from here on.
    _current.insert(id, run.get());
    _runCount[id] += 1;
    _cancelled.insert(id, false);
    _paused.insert(id, false);
    _rangeFallback.insert(id, false);
    run->clients = std::make_shared<ClientList>();
    _clients.insert(id, run->clients);
    run->partPath = run->outputPath + QStringLiteral(".download");
    run->metaPath = run->outputPath + QStringLiteral(".download.meta");

    auto fail = [run](std::exception_ptr e) {
        if (!run->ctl.isClosed()) run->ctl.addError(e);
    };

    try {
        // A link (or a folder) planted at the name of the part file or of its resume file is an
        // error, never followed nor quietly removed.
        file_io::requirePlainOrNothing(run->partPath);
        file_io::requirePlainOrNothing(run->metaPath);
        if (run->knownSize && *run->knownSize >= 1) {
            run->total = *run->knownSize;
        } else {
            auto client = addClient(run);
            const ProbeResult probe = co_await _probeSize(client, QUrl(run->url), run->headers);
            dropClient(run, client);
            run->total = probe.size;
            run->probeHeaders = probe.headers;
            run->validator = http_headers::ifRangeValidator(probe.headers.value(QStringLiteral("etag")),
                                                            probe.headers.value(QStringLiteral("last-modified")));
        }

        // One stream below 2 MiB without a cap, and whenever the size is unknown (with a cap there
        // would be no chunk to plan).
        if (run->total <= 0 || (run->total < kSegmentedMinimum && !run->cap)) {
            co_await _singleDownload(run);
        } else {
            QDir().mkpath(QFileInfo(run->partPath).absolutePath());
            checkFreeSpace(run->partPath, run->total, allocatedBytes(run->partPath));
            QString stored;
            run->chunks = _loadOrBuildMeta(run->metaPath, run->partPath, run->total, run->connections, run->cap,
                                           run->validator, &stored);
            // Going on from stored bytes: every range is asked "if the file is still the one stored".
            bool resumed = false;
            for (const auto &c : run->chunks) resumed = resumed || c.written > 0;
            if (!stored.isEmpty()) run->validator = stored;
            run->sendIfRange = resumed && !run->validator.isEmpty();
            _preallocate(run->partPath, run->total);

            run->written.clear();
            run->spans.clear();
            run->busySpans.clear();
            run->halves = QList<QList<int>>(run->chunks.size());
            run->attempts = QList<int>(run->chunks.size(), 0);
            for (int i = 0; i < run->chunks.size(); ++i) {
                const ChunkRange &c = run->chunks[i];
                run->written.append(clampTo(c.written, 0, c.length()));
                run->spans.append(Span{i, c.start, c.end, run->written.last(), 0, -1, 0});
            }
            // Bytes stored by earlier runs never count as speed.
            run->lastSaveMs = Clock::monotonicMs();
            run->meter.start(run->lastSaveMs);
            run->tick = std::make_unique<ClockTimer>();
            std::weak_ptr<Run> weak = run;
            QObject::connect(run->tick.get(), &ClockTimer::timeout, [this, weak]() {
                if (auto r = weak.lock()) _tick(r);
            });
            run->tick->start(250ms);

            const int workers = std::min<int>(run->connections, int(run->chunks.size()));
            // The run goes on once every worker that started has ended and nothing is left for
            // the workers still waiting for their turn to start (they would end at once).
            run->staggered = workers - 1;
            run->replyBuffer = std::clamp(kReplyBuffersBytes / workers, kReplyBufferMin, kReplyBufferMax);
            run->pipeBytes = std::clamp<qint64>(kPipesBytes / (2 * workers), kPipeBytesMin, kPipeBytesMax);
            for (int i = 0; i < workers; ++i) detach(_worker(run, i), QStringLiteral("ChunkedDownloadEngine worker"));
            co_await run->workersSettled;
            run->stopTick();

            if (isCancelled(*run)) {
                run->ctl.close();
            } else if (isFallback(*run)) {
                cleanupPartFiles(run->outputPath);
                if (isCancelled(*run))
                    run->ctl.close();
                else
                    co_await _singleDownload(run);
            } else if (run->failure) {
                fail(_settledFailure(*run));
            } else {
                _finishSegmented(run);
            }
        }
    } catch (...) {
        run->stopTick();
        fail(std::current_exception());
    }
    run->stopTick();
    if (!run->ctl.isClosed()) run->ctl.close();

    for (const auto &client : ClientList(*run->clients)) client->close();
    if (--_runCount[id] <= 0) _runCount.remove(id);
    // The entries of the task belong to a newer run when there is one.
    if (_current.value(id) != run.get()) co_return;
    _current.remove(id);
    if (_clients.value(id) == run->clients) _clients.remove(id);
    _cancelled.remove(id);
    _paused.remove(id);
    _rangeFallback.remove(id);
}

std::exception_ptr ChunkedDownloadEngine::_settledFailure(const Run &run) {
    // A refusal taken for final when it came may have come before the answer of another
    // connection that did get a range of the file: then the file is there, and a later run goes on.
    try {
        std::rethrow_exception(run.failure);
    } catch (const ServerStatusError &e) {
        if (e.isFinal() && run.firstRangedHeaders)
            return std::make_exception_ptr(ServerStatusError(e.message(), e.status(), false));
    } catch (...) {
    }
    return run.failure;
}

// ---------------------------------------------------------------------------------------------
// Size probe: a HEAD and, 400 ms later, a GET of the first byte; the first size wins.

namespace {

struct ProbeRace {
    Promise<std::pair<QMap<QString, QString>, qint64>> outcome;
    int countedOff = 0;
    QMap<QString, QString> lastHeaders;

    void answer(const QMap<QString, QString> &headers, qint64 size) {
        if (outcome.isDone()) return;
        if (size >= 1) {
            outcome.resolve({headers, size});
            return;
        }
        lastHeaders = headers;
        countOff();
    }
    void failed() {
        if (outcome.isDone()) return;
        lastHeaders.clear();
        countOff();
    }
    void countOff() {
        if (++countedOff >= 2) outcome.resolve({lastHeaders, 0});
    }
};

QCoro::Task<void> probeHead(std::shared_ptr<ProbeRace> race, std::shared_ptr<HttpClient> client, QUrl url, HttpHeaderList headers) {
    try {
        HttpRequest r;
        r.method = "HEAD";
        r.url = url;
        r.headers = headers;
        HttpResponse resp = co_await withTimeout(client->send(r), 10s, QStringLiteral("size probe"));
        qint64 size = resp.contentLength.value_or(0);
        if (resp.header(QStringLiteral("content-type")).contains(QLatin1String("text/html"))) size = 0;
        race->answer(resp.headers, size);
    } catch (...) {
        race->failed();
    }
}

QCoro::Task<void> probeRange(std::shared_ptr<ProbeRace> race, std::shared_ptr<HttpClient> client, QUrl url, HttpHeaderList headers) {
    co_await delay(400ms);
    if (race->outcome.isDone()) co_return;
    try {
        HttpRequest r;
        r.url = url;
        r.headers = headers;
        r.setHeader("Range", "bytes=0-0");
        HttpResponse resp = co_await withTimeout(client->send(r), 10s, QStringLiteral("size probe"));
        resp.body->cancel();
        // The whole size after the "/", read strictly: a number that does not fit is no size.
        race->answer(resp.headers, http_headers::completeLengthOf(resp.header(QStringLiteral("content-range"))).value_or(0));
    } catch (...) {
        race->failed();
    }
}

} // namespace

QCoro::Task<ChunkedDownloadEngine::ProbeResult> ChunkedDownloadEngine::_probeSize(std::shared_ptr<HttpClient> client, QUrl url,
                                                                                HttpHeaderList headers) {
    auto race = std::make_shared<ProbeRace>();
    detach(probeHead(race, client, url, headers), QStringLiteral("size probe"));
    detach(probeRange(race, client, url, headers), QStringLiteral("size probe"));
    auto [h, size] = co_await race->outcome;
    co_return ProbeResult{h, size};
}

// ---------------------------------------------------------------------------------------------
// Workers

namespace {

// Bytes the running workers must have received, and for how long, before their rate is trusted.
constexpr qint64 kRateSampleBytes = 256 * 1024;
constexpr qint64 kRateSampleMs = 2;

// True while some chunk that no worker has claimed still lacks bytes.
bool hasUnclaimed(const QList<ChunkedDownloadEngine::ChunkRange> &chunks, int nextIndex) {
    for (int i = nextIndex; i < chunks.size(); ++i)
        if (chunks[i].written < chunks[i].length()) return true;
    return false;
}

} // namespace

// Another connection pays for itself when the running ones would still be busy for more than
// twice what opening one took: until then it adds a connection's cost and takes bytes the open
// connections would have fetched as soon. Before the rate is known, a worker starts at its turn.
bool ChunkedDownloadEngine::_startsNow(Run &run, bool turnCame) {
    if (run.busy == 0) return true; // nobody is fetching
    if (run.forcedStarts > 0) {
        // A failed attempt: the connections that are open may not be enough.
        --run.forcedStarts;
        return true;
    }
    const qint64 now = Clock::monotonicMs();
    const qint64 received = run.sum() - run.sumAtFirstByte;
    if (run.firstByteMs < 0 || received < kRateSampleBytes || now - run.firstByteMs < kRateSampleMs) return turnCame;
    const double bytesPerMs = double(received) / double(now - run.firstByteMs);
    const double leftMs = double(run.total - run.sum()) / bytesPerMs;
    return leftMs > 2.0 * double(std::max<qint64>(run.openMs, 1));
}

void ChunkedDownloadEngine::_wakeParked(const std::shared_ptr<Run> &run) {
    // Resumed from the event loop, never from inside the worker or the tick that calls this.
    for (Promise<void> wake : std::exchange(run->parked, {}).values())
        QMetaObject::invokeMethod(QCoreApplication::instance(), [wake]() mutable { wake.resolve(); }, Qt::QueuedConnection);
}

void ChunkedDownloadEngine::_settleWorkers(const std::shared_ptr<Run> &run) {
    run->workersSettled.resolve();
    _wakeParked(run); // they see the run settled and end
}

void ChunkedDownloadEngine::_startParked(const std::shared_ptr<Run> &run, bool force) {
    if (run->parked.isEmpty() || !hasUnclaimed(run->chunks, run->nextIndex)) return;
    if (!force && !_startsNow(*run, false)) return;
    // One at a time: the first one waiting starts, and the others look again at the next block.
    Promise<void> wake = run->parked.take(run->parked.firstKey());
    ++run->forcedStarts; // taken by the worker woken
    QMetaObject::invokeMethod(QCoreApplication::instance(), [wake]() mutable { wake.resolve(); }, Qt::QueuedConnection);
}

QCoro::Task<void> ChunkedDownloadEngine::_worker(std::shared_ptr<Run> run, int index) {
    if (index > 0) {
        // Waits until another connection pays for itself (or its turn, index x 12 ms, has come
        // before the rate is known; or a connection failed; or none is left fetching).
        bool turnCame = false;
        auto timer = std::make_unique<QObject>(); // the turn's timer goes with the wait
        const std::weak_ptr<Run> weak = run;
        singleShot(std::chrono::milliseconds(12 * index), timer.get(), [&turnCame, weak, index]() {
            turnCame = true;
            const auto r = weak.lock();
            if (!r || !r->parked.contains(index)) return;
            Promise<void> wake = r->parked.take(index);
            wake.resolve();
        });
        for (;;) {
            if (run->workersSettled.isDone() || stopped(*run) || !hasUnclaimed(run->chunks, run->nextIndex)) {
                --run->staggered;
                if (run->busy == 0 && run->staggered == 0) _settleWorkers(run);
                co_return;
            }
            if (_startsNow(*run, turnCame)) break;
            Promise<void> wake;
            run->parked.insert(index, wake);
            co_await wake;
        }
        --run->staggered;
    }
    ++run->busy;
    try {
        for (;;) {
            if (stopped(*run)) break;
            int claimed = -1;
            while (run->nextIndex < run->chunks.size()) {
                const int i = run->nextIndex++;
                if (run->chunks[i].written < run->chunks[i].length()) {
                    claimed = i;
                    break;
                }
                run->written[i] = run->chunks[i].length();
            }
            if (claimed < 0) {
                // Nothing left to claim: help a slow span, or wait while one may turn out slow.
                claimed = isPaused(run->taskId) ? -1 : _takeHalf(*run);
                if (claimed == kNothingToHelp || run->failure) break;
                if (claimed < 0) {
                    Promise<void> wake;
                    run->idle.append(wake);
                    auto timer = std::make_unique<QObject>(); // the look's timer goes with the wait
                    singleShot(kHelpCheck, timer.get(), [wake]() mutable { wake.resolve(); });
                    co_await wake;
                    continue;
                }
            }
            run->busySpans.append(claimed);
            auto done = qScopeGuard([&run, claimed] {
                run->busySpans.removeOne(claimed);
                // The idle ones look again at once: this may have been the last span, or the one
                // they were waiting to judge.
                for (Promise<void> wake : std::exchange(run->idle, {}))
                    QMetaObject::invokeMethod(QCoreApplication::instance(), [wake]() mutable { wake.resolve(); }, Qt::QueuedConnection);
            });
            co_await _runRange(run, claimed);
        }
    } catch (...) {
        if (!run->failure) run->failure = std::current_exception();
    }
    --run->busy;
    if (run->busy == 0 && (run->staggered == 0 || run->nextIndex >= run->chunks.size() || stopped(*run)))
        _settleWorkers(run);
    else
        _wakeParked(run); // they start, or end when nothing is left for them
}

int ChunkedDownloadEngine::_takeHalf(Run &run) {
    const qint64 now = Clock::monotonicMs();
    int best = -1;
    qint64 bestLeft = 0;
    bool mayNeedHelp = false;
    for (const int i : run.busySpans) {
        const Span &span = run.spans[i];
        if (span.left() < 2 * kMinSpanBytes) continue;
        mayNeedHelp = true;
        // Slow: its body has come for a while, and at the pace it came the rest would take long.
        const qint64 elapsed = span.flowingSinceMs < 0 ? 0 : now - span.flowingSinceMs;
        if (elapsed < kHelpJudgedAfter.count()) continue;
        const double secondsLeft = double(span.left()) * double(elapsed) / 1000.0 / double(std::max<qint64>(span.flowed, 1));
        if (secondsLeft > double(kHelpWhenSecondsLeft) && span.left() > bestLeft) {
            best = i;
            bestLeft = span.left();
        }
    }
    if (best < 0) return mayNeedHelp ? -1 : kNothingToHelp;
    Span &victim = run.spans[best];
    const qint64 middle = victim.next() + victim.pending + bestLeft / 2;
    Span half{victim.chunk, middle, victim.to, 0, 0, -1, 0};
    victim.to = middle - 1;
    run.spans.append(half);
    const int index = int(run.spans.size()) - 1;
    run.halves[half.chunk].append(index);
    return index;
}

void ChunkedDownloadEngine::_syncChunk(Run &run, int chunk) {
    // The resume file keeps what is stored from the chunk's start on without a gap; progress
    // counts every byte stored.
    QList<const Span *> parts{&run.spans[chunk]};
    for (const int i : run.halves[chunk]) parts.append(&run.spans[i]);
    std::sort(parts.begin(), parts.end(), [](const Span *a, const Span *b) { return a->from < b->from; });
    ChunkRange &range = run.chunks[chunk];
    qint64 next = range.start;
    qint64 stored = 0;
    bool gap = false;
    for (const Span *span : parts) {
        stored += span->done;
        if (gap || span->from != next) {
            gap = true;
            continue;
        }
        next = span->next();
        if (!span->complete()) gap = true;
    }
    range.written = next - range.start;
    run.written[chunk] = std::min(stored, range.length());
}

QCoro::Task<void> ChunkedDownloadEngine::_runRange(std::shared_ptr<Run> run, int part) {
    const QString id = run->taskId;
    // The requests are counted by chunk: a half taken over from a failing span goes on from the
    // chunk's count rather than start one of its own, so a chunk is asked 7 times at most after
    // refusals and 13 times after other failures, whichever of its spans asks.
    const int chunk = run->spans[part].chunk;
    constexpr int kStatusAttempts = 7, kAttempts = 13;
    std::exception_ptr last; // this span's last failure, as it ends the chunk
    int lastLimit = kAttempts;
    for (;;) {
        if (stopped(*run)) co_return;
        // The server refused the file: no request of this run asks for it again.
        if (run->refused && !run->firstRangedHeaders) co_return;
        // Another span of the chunk used its last attempt while this one waited.
        if (last && run->attempts[chunk] >= lastLimit) std::rethrow_exception(last);
        const int attempt = run->attempts[chunk]++;
        auto client = addClient(run);
        std::exception_ptr failure;
        try {
            co_await _downloadChunk(run, part, client);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            // A finished chunk is saved at once when the run has more chunks than connections. With
            // a chunk for each connection they all end about together: the tick's save every second
            // and the one at the end cover them, without a rename of the resume file per chunk.
            if (!stopped(*run) && run->chunks.size() > run->connections)
                _saveMeta(run->metaPath, run->url, run->total, run->chunks, run->validator);
            dropClient(run, client);
            co_return;
        }
        dropClient(run, client);
        try {
            std::rethrow_exception(failure);
        } catch (const RangeFallbackException &) {
            run->fallback = true;
            if (_current.value(id) == run.get()) _rangeFallback.insert(id, true);
            throw;
        } catch (const ChunkStatusException &e) {
            if (isCancelled(*run)) co_return;
            // A refusal of the file itself (a missing file, an expired link) gets the same answer
            // every time: it fails at once, and for good. It is taken for one when no range of the
            // file has come in this run and no other request of the run still waits for its
            // answer. Otherwise (a server that gives some connections the file and refuses others)
            // it is taken for a limit on connections or requests that passes, and retried.
            const bool refusesFile =
                ServerStatusError::refusesFile(e.status) && !run->firstRangedHeaders && run->awaitingAnswer == 0;
            if (refusesFile) run->refused = true;
            last = std::make_exception_ptr(ServerStatusError(S::errServerReturned(e.status), e.status, refusesFile));
            lastLimit = kStatusAttempts;
            if (refusesFile || run->attempts[chunk] >= kStatusAttempts) std::rethrow_exception(last);
        } catch (...) {
            if (isCancelled(*run)) co_return;
            last = failure;
            lastLimit = kAttempts;
            if (run->attempts[chunk] >= kAttempts || !_isTransient(failure)) throw;
        }
        // Tried again: one more connection, when one is waiting, helps while this one waits. A
        // failure that ends the chunk (a final refusal above all) starts none.
        if (!stopped(*run)) _startParked(run, true);
        co_await delay(std::chrono::milliseconds(clampTo(700ll * (attempt + 1), 700, 8000)));
    }
}

// Holds a worker while its task is paused; false when the task was cancelled meanwhile. After a
// pause the pace is measured again from there: a pause is no slowness.
QCoro::Task<bool> ChunkedDownloadEngine::_holdWhilePaused(std::shared_ptr<Run> run, int part) {
    bool held = false;
    while (isPaused(run->taskId)) {
        held = true;
        co_await delay(200ms);
        if (isCancelled(*run)) co_return false;
    }
    if (held) {
        run->spans[part].flowingSinceMs = Clock::monotonicMs();
        run->spans[part].flowed = 0;
    }
    co_return true;
}

// `take` bytes of the span written: they count as stored (the meter, the span, the resume file).
void ChunkedDownloadEngine::_noteStored(const std::shared_ptr<Run> &run, int part, qint64 take) {
    if (take > 0) run->meter.add(Clock::monotonicMs(), take);
    Span &span = run->spans[part];
    span.done = std::min(span.done + take, span.to - span.from + 1);
    span.flowed += take;
    _syncChunk(*run, span.chunk);
    if (run->firstByteMs < 0) {
        run->firstByteMs = Clock::monotonicMs();
        run->sumAtFirstByte = run->sum();
    }
    if (!run->parked.isEmpty()) _startParked(run);
}

QCoro::Task<void> ChunkedDownloadEngine::_downloadChunk(std::shared_ptr<Run> run, int part, std::shared_ptr<HttpClient> client) {
    const QString id = run->taskId;
    // The span is read by its index at every step: another worker may take its second half (its
    // end moves down) and the list may grow meanwhile.
    const int chunk = run->spans[part].chunk;
    if (run->spans[part].complete()) {
        _syncChunk(*run, chunk);
        co_return;
    }

    HttpRequest request;
    request.url = QUrl(run->url);
    request.headers = run->headers;
    const qint64 first = run->spans[part].next();
    const qint64 last = run->spans[part].to;
    request.setHeader("Range", "bytes=" + QByteArray::number(first) + "-" + QByteArray::number(last));
    request.readBufferSize = run->replyBuffer;
    if (run->sendIfRange) request.setHeader("If-Range", run->validator.toLatin1());
    const qint64 sentMs = Clock::monotonicMs();
    ++run->awaitingAnswer;
    auto waiting = qScopeGuard([&run]() { --run->awaitingAnswer; });
    HttpResponse response = co_await client->send(request);
    waiting.dismiss();
    --run->awaitingAnswer;
    if (run->openMs < 0) run->openMs = Clock::monotonicMs() - sentMs;
    if (response.status != 206) {
        const int status = response.status;
        std::shared_ptr<HttpBody> body = response.body;
        body->cancel();
        // 200: ranges ignored, or (after If-Range) the file changed; either way it starts afresh.
        if (status == 200 || status == 416) throw RangeFallbackException();
        throw ChunkStatusException(status);
    }
    refuseCoding(response);
    // The answer must be the range asked for, of the file planned: same first byte, no byte past
    // what was asked, the same whole size. Anything else is never written; the file is fetched
    // again as one stream, which checks its answer in turn. Bytes past the stated range are dropped.
    const auto answered = http_headers::parseContentRange(response.header(QStringLiteral("content-range")));
    if (!answered || answered->first != first || answered->last > last || answered->complete != run->total) {
        qDebug().noquote() << "[ChunkedDownloadEngine] range answer does not match the request:"
                           << response.header(QStringLiteral("content-range")).left(100);
        response.body->cancel();
        throw RangeFallbackException();
    }
    if (!run->firstRangedHeaders) run->firstRangedHeaders = response.headers;
    if (run->validator.isEmpty()) {
        run->validator = http_headers::ifRangeValidator(response.header(QStringLiteral("etag")),
                                                        response.header(QStringLiteral("last-modified")));
    } else if (changedSince(run->validator, response)) {
        // The file is no longer the one whose bytes are stored (a server that ignores If-Range
        // still says what it sends): never spliced from two versions, it is fetched again whole.
        qDebug().noquote() << "[ChunkedDownloadEngine] the file changed since its stored bytes came";
        response.body->cancel();
        throw RangeFallbackException();
    }
    // Never past what this answer holds, which is never past what was asked.
    const qint64 answerLast = answered->last;
    run->spans[part].flowingSinceMs = Clock::monotonicMs();
    run->spans[part].flowed = 0;
    auto flowing = qScopeGuard([&run, part]() { run->spans[part].flowingSinceMs = -1; });

    QFile file;
    file_io::openInFolder(file, run->partPath, file_io::Opening::Existing);

    // Each block is the reply's own buffer (taken whole, not copied), written at its offset by the
    // writer thread; the next block is read once it is written.
    bool bodyEnded = true;
    // A plain http answer goes from the socket to the file through a pipe: the kernel moves the
    // bytes and the writer thread copies them into the file once; none come up to this process.
    // Two pipes a connection: the socket fills one while the writer empties the other, so that
    // neither waits for the other between batches.
    const qint64 pipeBytes = response.body->canSplice() ? run->pipeBytes : 0;
    SplicePipe pipes[2]{SplicePipe(pipeBytes), SplicePipe(pipeBytes)};
    const bool splicing = pipes[0].ok() && pipes[1].ok();
    struct Handed {
        Promise<int> written;
        qint64 take = 0;
    };
    std::optional<Handed> handed; // the batch with the writer
    std::optional<qint64> moved; // declared outside the loop (docs/http_client.md)
    int filling = 0;
    while (splicing) {
        const qint64 ahead = handed ? handed->take : 0; // bytes of the span with the writer
        const qint64 want = std::min(answerLast, run->spans[part].to) + 1 - (run->spans[part].next() + ahead);
        if (want <= 0) break;
        moved.reset();
        try {
            moved = co_await response.body->spliceInto(pipes[filling].in, std::min(want, pipes[filling].capacity));
        } catch (const HttpClientError &e) {
            if (e.kind() != HttpClientError::Kind::BodyCutShort) throw;
        }
        if (!moved) break;
        if (stopped(*run)) {
            bodyEnded = false;
            break;
        }
        auto hold = _holdWhilePaused(run, part);
        const bool goOn = co_await std::move(hold);
        if (!goOn) {
            bodyEnded = false;
            break;
        }
        // As with blocks: never past the span, whose end may have moved down meanwhile; the bytes
        // past it leave the pipe unwritten.
        const qint64 at = run->spans[part].next() + ahead;
        const qint64 limit = std::min(answerLast, run->spans[part].to);
        const qint64 take = std::clamp<qint64>(limit + 1 - at, 0, *moved);
        Promise<int> written = BlockWriter::instance().spliceFrom(pipes[filling].out, file.handle(), at, take, *moved - take);
        filling ^= 1;
        run->spans[part].pending = ahead + take;
        if (handed) {
            const Handed before = *handed;
            handed.reset();
            const int error = co_await before.written;
            if (error) throw writeFailure(run->partPath, error);
            _noteStored(run, part, before.take);
        }
        handed = Handed{written, take};
        run->spans[part].pending = take;
        const Span &span = run->spans[part];
        if (span.next() + take > std::min(answerLast, span.to)) break;
    }
    if (handed) {
        const Handed last = *handed;
        handed.reset();
        const int error = co_await last.written;
        run->spans[part].pending = 0;
        if (error) throw writeFailure(run->partPath, error);
        _noteStored(run, part, last.take);
    }
    run->spans[part].pending = 0;
    std::optional<QByteArray> block;
    while (!splicing) {
        block.reset();
        try {
            block = co_await response.body->next(run->replyBuffer); // Qt's block whole when it is the only one
        } catch (const HttpClientError &e) {
            // A connection that ends before the declared length is a body that ended early.
            if (e.kind() != HttpClientError::Kind::BodyCutShort) throw;
        }
        if (!block) break;
        if (stopped(*run)) {
            bodyEnded = false;
            break;
        }
        auto hold = _holdWhilePaused(run, part);
        const bool goOn = co_await std::move(hold);
        if (!goOn) {
            bodyEnded = false;
            break;
        }
        // Never past the span, whose end may have moved down since the request: the bytes after it
        // are another worker's.
        const qint64 at = run->spans[part].next();
        const qint64 limit = std::min(answerLast, run->spans[part].to);
        qint64 take = std::clamp<qint64>(limit + 1 - at, 0, block->size());
        // The blocks that came in behind this one go to the writer with it, each whole, in one
        // job: on a busy machine, where they pile up, one write and one wake-up for several.
        std::vector<QByteArray> together;
        std::vector<qint64> sizes;
        bool whole = take == block->size(); // the last block taken fits, whole, in the span
        while (whole && limit + 1 - at > take) {
            std::optional<QByteArray> more = response.body->takeWhole(run->replyBuffer);
            if (!more) break;
            if (together.empty()) {
                together.push_back(*block);
                sizes.push_back(take);
            }
            const qint64 piece = std::clamp<qint64>(limit + 1 - (at + take), 0, more->size());
            whole = piece == more->size();
            together.push_back(std::move(*more));
            sizes.push_back(piece);
            take += piece;
        }
        if (take > 0) {
            run->spans[part].pending = take;
            auto written = together.empty()
                               ? BlockWriter::instance().write(file.handle(), at, block->constData(), take, *block)
                               : BlockWriter::instance().writeBlocks(file.handle(), at, std::move(together), std::move(sizes));
            const int error = co_await written;
            run->spans[part].pending = 0;
            if (error)
                throw writeFailure(run->partPath, error);
        }
        _noteStored(run, part, take);
        const Span &span = run->spans[part];
        if (span.next() > std::min(answerLast, span.to)) break;
    }
    file.flush();
    file.close();
    const Span &span = run->spans[part];
    if (bodyEnded && !span.complete() && !isCancelled(*run)) // what the chunk has of its bytes
        throw NetworkError(S::errConnectionDropped(QString::number(run->written[chunk]), QString::number(run->chunks[chunk].length())));
}

// ---------------------------------------------------------------------------------------------
// Tick and events

void ChunkedDownloadEngine::_tick(const std::shared_ptr<Run> &run) {
    if (run->ctl.isClosed()) {
        run->stopTick();
        return;
    }
    const qint64 now = Clock::monotonicMs();
    // Over the last six ticks (about 1.5 s), timed by the blocks' arrivals (core/rate_meter.h).
    _emitProgress(run, run->meter.tick(now));
    // A cancelled run, or one that a newer run of the task has replaced, writes no resume file.
    if (now - run->lastSaveMs >= 1000 && !stopped(*run)) {
        run->lastSaveMs = now;
        _saveMeta(run->metaPath, run->url, run->total, run->chunks, run->validator);
    }
}

void ChunkedDownloadEngine::_emitProgress(const std::shared_ptr<Run> &run, double speed) {
    const qint64 sum = run->sum();
    const qint64 total = run->total;
    DownloadProgress p = DownloadProgress::running(
        total >= 1 ? std::clamp(double(sum) / double(total) * 100.0, 0.0, 99.0) : 0.0, sum, total,
        speed > 0 ? std::optional<qint64>(roundHalfAway(speed)) : std::nullopt,
        total > 0 && speed > 0 ? std::optional<qint64>(roundHalfAway(double(total - sum) / speed)) : std::nullopt);
    QList<double> chunks;
    chunks.reserve(run->chunks.size());
    for (int i = 0; i < run->chunks.size(); ++i) {
        const qint64 len = run->chunks[i].length();
        chunks.append(len > 0 ? std::clamp(double(run->written[i]) / double(len) * 100.0, 0.0, 100.0) : 0.0);
    }
    p.chunkProgress = std::move(chunks);
    if (!run->ctl.isClosed()) run->ctl.add(std::move(p));
}

void ChunkedDownloadEngine::_finishSegmented(const std::shared_ptr<Run> &run) {
    _saveMeta(run->metaPath, run->url, run->total, run->chunks, run->validator);
    const qint64 length = QFileInfo(run->partPath).exists() ? QFileInfo(run->partPath).size() : 0;
    if (length != run->total)
        throw NetworkError(S::errConnectionDropped(QString::number(length), QString::number(run->total)));
    // Every byte of the file is stored: no span was left part-way.
    qint64 stored = 0;
    for (const ChunkRange &c : run->chunks) stored += std::min(c.written, c.length());
    if (stored != run->total)
        throw NetworkError(S::errConnectionDropped(QString::number(stored), QString::number(run->total)));
    const QMap<QString, QString> headers = run->firstRangedHeaders ? *run->firstRangedHeaders : run->probeHeaders;
    const QString wanted = _bestOutputPath(run->outputPath, headers, run->preserveName);
    // Checked before it is published: a file that fails the check never appears under its name.
    _verifyFile(run->partPath, run->total);
    const QString finalPath = placeFinishedFile(run->partPath, wanted, run->outputPath, run->claim);
    QFile::remove(run->metaPath);

    DownloadProgress last = DownloadProgress::finished(run->total, finalPath);
    last.chunkProgress = QList<double>(run->chunks.size(), 100.0);
    run->ctl.add(std::move(last));
    run->ctl.close();
}

// ---------------------------------------------------------------------------------------------
// One stream

QCoro::Task<void> ChunkedDownloadEngine::_singleDownload(std::shared_ptr<Run> run) {
    const QString id = run->taskId;
    auto client = std::make_shared<HttpClient>();
    if (_clients.value(id) == run->clients) run->clients->append(client);
    std::exception_ptr failure;
    try {
        // No new request once the task is cancelled.
        if (isCancelled(*run)) {
            dropClient(run, client);
            run->ctl.close();
            co_return;
        }
        HttpRequest request;
        request.url = QUrl(run->url);
        request.headers = run->headers;
        request.setHeader("Range", "bytes=0-");
        HttpResponse response = co_await client->send(request);
        if (response.status != 200 && response.status != 206) {
            HttpRequest plain;
            plain.url = QUrl(run->url);
            plain.headers = run->headers;
            HttpResponse second = co_await client->send(plain);
            if (second.status != 200 && second.status != 206) {
                co_await response.body->drain();
                co_await second.body->drain();
                throw ServerStatusError(S::errServerReturned(second.status), second.status,
                                        ServerStatusError::refusesFile(second.status));
            }
            co_await response.body->drain();
            response = second;
        }
        if (response.status == 206 && !isWholeFileFrom206(response)) {
            // Not the file from its first byte: asked once more without a range, and a second
            // answer that is not the whole file fails the run rather than save a wrong one.
            response.body->cancel();
            HttpRequest plain;
            plain.url = QUrl(run->url);
            plain.headers = run->headers;
            HttpResponse second = co_await client->send(plain);
            if (second.status != 200 && !(second.status == 206 && isWholeFileFrom206(second))) {
                second.body->cancel();
                throw AppError(QStringLiteral("The server answered with a part of the file other than the one asked for (%1)")
                                   .arg(second.status == 206 ? second.header(QStringLiteral("content-range")).left(100)
                                                             : QString::number(second.status)));
            }
            response = second;
        }
        refuseCoding(response);
        if (response.header(QStringLiteral("content-type")).contains(QLatin1String("text/html"))) {
            co_await response.body->drain();
            throw NetworkError(S::errWebpageResponse());
        }
        const QString wanted = _bestOutputPath(run->outputPath, response.headers, run->preserveName);
        const qint64 expected = response.contentLength.value_or(0);

        QDir().mkpath(QFileInfo(run->partPath).absolutePath());
        if (expected > 0) checkFreeSpace(run->partPath, expected, 0);
        // A new file: what an earlier run left is removed, never written through.
        QFile file;
        file_io::openInFolder(file, run->partPath, file_io::Opening::Anew);

        qint64 received = 0;
        // The speed as the segmented runs measure it, read at a steady tick: a body that stalls or
        // a pause reads no speed and no ETA after the window, and the rate after either is the new
        // one, never one spread over the quiet (core/rate_meter.h).
        RateMeter meter;
        meter.start(Clock::monotonicMs());
        double speed = 0;
        const auto report = [&run, &received, &expected, &speed]() {
            DownloadProgress p = DownloadProgress::running(
                expected > 0 ? std::clamp(double(received) / double(expected) * 100.0, 0.0, 99.0) : 0.0, received,
                expected > 0 ? expected : received, speed > 0 ? std::optional<qint64>(roundHalfAway(speed)) : std::nullopt,
                expected >= 1 && speed > 0 ? std::optional<qint64>(roundHalfAway(double(expected - received) / speed))
                                           : std::nullopt);
            if (!run->ctl.isClosed()) run->ctl.add(std::move(p));
        };
        ClockTimer tick;
        QObject::connect(&tick, &ClockTimer::timeout, [&meter, &speed, &report]() {
            speed = meter.tick(Clock::monotonicMs());
            report();
        });
        tick.start(250ms);
        bool stoppedByCancel = false;
        for (;;) {
            std::optional<QByteArray> block;
            try {
                block = co_await response.body->next(kBlockBytes);
            } catch (const HttpClientError &e) {
                if (e.kind() != HttpClientError::Kind::BodyCutShort) throw;
            }
            if (!block) break;
            if (isCancelled(*run)) {
                stoppedByCancel = true;
                break;
            }
            while (isPaused(id)) {
                co_await delay(200ms);
                if (isCancelled(*run)) {
                    stoppedByCancel = true;
                    break;
                }
            }
            if (stoppedByCancel) break;
            auto written = BlockWriter::instance().write(file.handle(), received, block->constData(), block->size(), *block);
            if (const int error = co_await written)
                throw writeFailure(run->partPath, error);
            received += block->size();
            meter.add(Clock::monotonicMs(), block->size());
            report();
        }
        tick.stop();
        file.close();
        if (stoppedByCancel || isCancelled(*run)) {
            run->ctl.close();
        } else {
            if (expected >= 1 && received < expected)
                throw NetworkError(S::errConnectionDropped(QString::number(received), QString::number(expected)));
            _verifyFile(run->partPath, expected);
            const QString finalPath = placeFinishedFile(run->partPath, wanted, run->outputPath, run->claim);
            run->ctl.add(DownloadProgress::finished(received, finalPath));
            run->ctl.close();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    dropClient(run, client);
    // A body aborted by cancel() is the cancel itself, not a failure to report.
    if (failure && isCancelled(*run)) {
        run->ctl.close();
        co_return;
    }
    if (failure) std::rethrow_exception(failure);
}

} // namespace zorbel
