#include "services/hls/hls_download_engine.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/file_io.h"
#include "core/format.h"
#include "core/http_client.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/hls/hls_page_fetcher.h"
#include "services/hls/hls_segment_writer.h"
#include "media/mp4_muxer.h"
#include "media/ts_joiner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorbel {

using namespace std::chrono_literals;
using hls::bracketed;
using hls::kBlock;

namespace {

constexpr auto kPlaylistLimit = 20s;
constexpr auto kSegmentLimit = 45s;
constexpr auto kPauseLook = 200ms;
// A run from whose entries nothing came for this long shows no speed (the HTTP runs' rate window:
// six ticks of 250 ms), looked at every kStallLook.
constexpr qint64 kStallMs = 1500;
constexpr auto kStallLook = 250ms;
constexpr int kAttempts = 5;
// Entries handed to the writer thread that may wait for their account at once. Counted in entries,
// so that with a sound apart (short sound entries between the picture's) the writer still has the
// picture's next entry at hand while the loop waits for an account; each entry's bytes out stay
// under kBlocksOut, so memory stays flat when the disk is the slower side.
constexpr int kEntriesOut = 4;
// With a sound apart: the clients the picture's entries go round, and those of the sound's. Once
// the sound is known to join, the requests of the next entries go out ahead, as many as there are
// clients with no entry in flight (each entry's request on a client of its own, so that a time-out
// of one never aborts another). The short sound entries then come from the server's buffer rather
// than after a round trip each, which beside busy cores costs a wait for a core at every hop.
constexpr int kPictureClients = 3;
constexpr int kSoundClients = 3;

const QByteArray kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

// "scheme://host[:port]" of a URL, the port only when it is not the scheme's default.
std::optional<QString> originOf(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return std::nullopt;
    QString origin = scheme + QStringLiteral("://") + url.host(QUrl::FullyEncoded);
    const int defaultPort = scheme == QLatin1String("https") ? 443 : 80;
    if (url.port() != -1 && url.port() != defaultPort) origin += QLatin1Char(':') + QString::number(url.port());
    return origin;
}

// The body text by the charset the Content-Type names: Latin-1 when it names none or one we do not
// know, UTF-8 for a JSON type without a charset.
QString decodeBody(const QByteArray &body, const QString &contentType) {
    static const QRegularExpression charsetRe(QStringLiteral("charset\\s*=\\s*\"?([^\";\\s]+)"),
                                              QRegularExpression::CaseInsensitiveOption);
    const auto m = charsetRe.match(contentType);
    if (m.hasMatch()) {
        QStringDecoder decoder(m.captured(1).toLatin1().constData());
        if (decoder.isValid()) return decoder.decode(body);
        return QString::fromLatin1(body);
    }
    const QString mime = contentType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    if (mime == QLatin1String("application/json") || mime.endsWith(QLatin1String("+json"))) return QString::fromUtf8(body);
    return QString::fromLatin1(body);
}

// Closes a page fetcher; a failure to close it is not reported.
QCoro::Task<void> disposeQuietly(HlsPageFetcher *fetcher) {
    try {
        co_await fetcher->dispose();
    } catch (...) {
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// One run

struct HlsDownloadEngine::Run {
    QString url;
    QString outputPath;
    QString taskId;
    std::optional<QString> cookieHeader;
    std::optional<QString> refererHeader;
    ClaimPath claim;
    // This run's own pause and cancel, set through the engine while it is the task's run.
    bool paused = false;
    bool cancelled = false;
    // The retry wait in progress: settled early by a cancel or by a newer run of the task.
    std::optional<Promise<void>> waiting;

    // Ends the retry wait in progress, from the event loop rather than inside the caller.
    void wake() {
        if (!waiting) return;
        QTimer::singleShot(0, [w = *waiting]() mutable { w.resolve(); });
    }

    StreamController<DownloadProgress> controller;
    std::shared_ptr<HttpClient> client;
    HttpHeaderList headers;      // without the Cookie, which goes only to the playlist's own site
    QString cookieSite;          // registrable domain of the task URL
    std::unique_ptr<HlsPageFetcher> fetcher;
    QHash<QString, QByteArray> keyCache;
    QFile part;
    // The audio rendition of a master playlist's variant, when it has a playlist of its own: its
    // entries stand in `segments` among the picture's and go to their own part file.
    std::optional<Resolved> audio;
    QFile audioPart;
    // The joined file while the entries come in (fragmented MP4 with its sound apart).
    QFile joined;
    QList<bool> isAudio; // per entry of `segments`
    std::shared_ptr<hls::SegmentWriter> writer = std::make_shared<hls::SegmentWriter>();
    // Segment requests alternate between two clients: entry i goes on segmentClients[i % 2]. With a
    // separate sound the picture's entries go round the first kPictureClients and the sound's round
    // the next kSoundClients (`lanes`), so that each entry sent ahead is read in by another thread
    // of Qt's than the current one.
    std::shared_ptr<HttpClient> segmentClients[kPictureClients + kSoundClients];
    QList<int> lanes; // the client of each entry of `segments`, with a separate sound
    // Entries after the current one may be sent ahead on every free client (see kPictureClients);
    // until then only the next one is.
    bool wideAhead = false;
    int laneOf(qsizetype index) const { return index < lanes.size() ? lanes[index] : int(index % 2); }
    // The requests already sent for later entries (their first attempts), in the order of the entries.
    struct Prefetched {
        qsizetype index = -1;
        Promise<HttpResponse> response;
    };
    QList<Prefetched> prefetched;
    QList<_Segment> segments; // of the media playlist (after the audio's), in order
    int done = 0;
    qint64 written = 0;
    qint64 sampleMs = 0;
    qint64 sampleBytes = 0;
    double speed = 0;
    // While a speed shows: an entry whose bytes stop coming part-way shows none once nothing came
    // for the rate's window, as a stalled HTTP body reads none; the next entry's account measures
    // again.
    std::unique_ptr<ClockTimer> stallWatch;
    void watchForStall() {
        if (!stallWatch) {
            stallWatch = std::make_unique<ClockTimer>();
            QObject::connect(stallWatch.get(), &ClockTimer::timeout, [this]() {
                if (speed > 0 && !controller.isClosed() && Clock::monotonicMs() - writer->lastArrivalMs < kStallMs) return;
                stallWatch->stop();
                if (speed <= 0 || controller.isClosed()) return;
                speed = 0;
                controller.add(DownloadProgress::running(std::clamp(double(done) / double(segments.size()) * 100.0, 0.0, 99.0),
                                                         written, written, std::nullopt, std::nullopt, QString()));
            });
        }
        if (!stallWatch->isActive()) stallWatch->start(kStallLook);
    }

    HttpHeaderList headersFor(const QUrl &target) const {
        HttpHeaderList out = headers;
        if (cookieHeader && HttpClient::registrableDomain(target.host()) == cookieSite)
            out.insert(1, {QByteArrayLiteral("Cookie"), cookieHeader->toUtf8()});
        return out;
    }

    // A request that ran out of time is still in flight on the client: close that client (which
    // aborts it) and go on with a fresh one.
    void replaceClient() {
        client->close();
        client = std::make_shared<HttpClient>();
    }
    std::shared_ptr<HttpClient> &segmentClient(qsizetype index) {
        auto &slot = segmentClients[laneOf(index)];
        if (!slot) slot = std::make_shared<HttpClient>();
        return slot;
    }
    void replaceSegmentClient(qsizetype index) {
        auto &slot = segmentClient(index);
        slot->close();
        slot = std::make_shared<HttpClient>();
    }
};

HlsDownloadEngine::HlsDownloadEngine() = default;

void HlsDownloadEngine::setFetcherFactory(FetcherFactory factory) { _fetcherFactory = std::move(factory); }

bool HlsDownloadEngine::isHlsUrl(const QString &url) {
    const QUrl parsed(url);
    if (!parsed.isValid()) return url.toLower().contains(QLatin1String(".m3u8"));
    if (parsed.path().toLower().endsWith(QLatin1String(".m3u8"))) return true;
    return parsed.query().toLower().contains(QLatin1String(".m3u8"));
}

QString HlsDownloadEngine::_mp4Path(const QString &outputPath) {
    const QString lower = outputPath.toLower();
    if (lower.endsWith(QLatin1String(".mp4"))) return outputPath;
    if (lower.endsWith(QLatin1String(".ts"))) return outputPath.left(outputPath.size() - 3) + QStringLiteral(".mp4");
    return outputPath + QStringLiteral(".mp4");
}

void HlsDownloadEngine::pause(const QString &taskId) {
    if (Run *run = _current.value(taskId)) run->paused = true;
}
void HlsDownloadEngine::resume(const QString &taskId) {
    if (Run *run = _current.value(taskId)) run->paused = false;
}
void HlsDownloadEngine::cancel(const QString &taskId) {
    if (Run *run = _current.value(taskId)) {
        run->cancelled = true;
        run->wake();
    }
}

bool HlsDownloadEngine::_isReplaced(const Run &run) const { return _current.value(run.taskId) != &run; }
bool HlsDownloadEngine::_isCancelled(const Run &run) const { return run.cancelled || _isReplaced(run); }
bool HlsDownloadEngine::_isPaused(const Run &run) const { return run.paused && !_isReplaced(run); }

Stream<DownloadProgress> HlsDownloadEngine::download(QString url, QString outputPath, QString taskId, QString cookieHeader,
                                                     QString refererHeader, ClaimPath claimPath) {
    auto run = std::make_shared<Run>();
    run->url = std::move(url);
    run->outputPath = std::move(outputPath);
    run->taskId = std::move(taskId);
    if (!cookieHeader.isEmpty()) run->cookieHeader = std::move(cookieHeader);
    if (!refererHeader.isEmpty()) run->refererHeader = std::move(refererHeader);
    run->claim = std::move(claimPath);
    // The task's run from here on, before its first wait: a pause or cancel given before this call
    // is forgotten, and an older run of the task still winding down is replaced.
    if (Run *older = _current.value(run->taskId)) older->wake();
    _current.insert(run->taskId, run.get());
    _runCount[run->taskId] += 1;
    Stream<DownloadProgress> stream = run->controller.stream();
    detach(_run(this, run), QStringLiteral("HLS download"));
    return stream;
}

// ---------------------------------------------------------------------------------------------
// Requests

namespace {

AppError playlistTooLarge(const QUrl &url) {
    return AppError(S::errPlaylistTooLarge(sizeText(HlsDownloadEngine::kPlaylistCap)) +
                    bracketed("playlist", url));
}


QCoro::Task<QString> fetchTextOn(std::shared_ptr<HttpClient> client, QUrl url, HttpHeaderList headers) {
    HttpResponse response = co_await client->get(url, std::move(headers));
    if (response.status != 200) {
        response.body->cancel();
        // A playlist the server refuses (a client error other than 408 and 429) would be refused
        // again: the download is not retried.
        throw ServerStatusError(S::errServerReturned(response.status) + bracketed("playlist", url), response.status,
                                ServerStatusError::refusesFile(response.status));
    }
    if (response.contentLength && *response.contentLength > HlsDownloadEngine::kPlaylistCap) {
        response.body->cancel();
        throw playlistTooLarge(url);
    }
    QByteArray body;
    while (const auto block = co_await response.body->next(kBlock)) {
        if (body.size() + block->size() > HlsDownloadEngine::kPlaylistCap) {
            response.body->cancel();
            throw playlistTooLarge(url);
        }
        body.append(*block);
    }
    co_return decodeBody(body, response.header(QStringLiteral("Content-Type")));
}

// A key answer, read up to kKeyCap bytes: a longer one is no AES-128 key.
QCoro::Task<QByteArray> fetchKeyOn(std::shared_ptr<HttpClient> client, QUrl url, HttpHeaderList headers) {
    HttpResponse response = co_await client->get(url, std::move(headers));
    if (response.status != 200 && response.status != 206) {
        response.body->cancel();
        throw NetworkError(S::errServerReturned(response.status) + bracketed("segment", url));
    }
    QByteArray key;
    while (const auto block = co_await response.body->next(kBlock)) {
        if (key.size() + block->size() > HlsDownloadEngine::kKeyCap) {
            response.body->cancel();
            throw AppError(S::errExtractionFailed());
        }
        key.append(*block);
    }
    co_return key;
}

} // namespace

QCoro::Task<QString> HlsDownloadEngine::_getText(std::shared_ptr<Run> run, QUrl url) {
    if (!hls::isHttpUrl(url)) throw NetworkError(S::errInvalidScheme() + QStringLiteral(" [playlist ") + url.scheme() + QLatin1Char(']'));
    if (run->fetcher) {
        try {
            co_return co_await run->fetcher->fetchText(url, kPlaylistCap);
        } catch (const hls::BodyTooLarge &) {
        }
        throw playlistTooLarge(url);
    }
    co_return co_await _fetchText(run, url);
}

QCoro::Task<QByteArray> HlsDownloadEngine::_getKey(std::shared_ptr<Run> run, QUrl url) {
    if (!hls::isHttpUrl(url)) throw NetworkError(S::errInvalidScheme() + QStringLiteral(" [segment ") + url.scheme() + QLatin1Char(']'));
    if (run->fetcher) {
        try {
            co_return co_await run->fetcher->fetchBytes(url, std::nullopt, kKeyCap);
        } catch (const hls::BodyTooLarge &) {
        }
        throw AppError(S::errExtractionFailed()); // as a key answer past kKeyCap on our own client
    }
    try {
        co_return co_await withTimeout(fetchKeyOn(run->client, url, run->headersFor(url)),
                                       std::chrono::milliseconds(kSegmentLimit), QStringLiteral("segment"));
    } catch (const TimeoutError &) {
        run->replaceClient();
        throw;
    }
}

QCoro::Task<QString> HlsDownloadEngine::_fetchText(std::shared_ptr<Run> run, QUrl url) {
    try {
        co_return co_await withTimeout(fetchTextOn(run->client, url, run->headersFor(url)),
                                       std::chrono::milliseconds(kPlaylistLimit), QStringLiteral("playlist"));
    } catch (const TimeoutError &) {
        run->replaceClient();
        throw;
    }
}

void HlsDownloadEngine::_prefetch(const std::shared_ptr<Run> &run, const _Segment &segment, qsizetype index) {
    const QUrl url(segment.url);
    if (run->fetcher || !hls::isHttpUrl(url)) return;
    for (const Run::Prefetched &p : std::as_const(run->prefetched))
        if (p.index == index) return;
    run->prefetched.append(
        Run::Prefetched{index, hls::sendSegmentRequest(run->segmentClient(index), url, run->headersFor(url), segment.range)});
}

QCoro::Task<void> HlsDownloadEngine::_streamSegment(std::shared_ptr<Run> run, qsizetype index, QUrl url,
                                                    std::optional<QString> range, quint64 attempt, bool first) {
    if (!hls::isHttpUrl(url)) throw NetworkError(S::errInvalidScheme() + QStringLiteral(" [segment ") + url.scheme() + QLatin1Char(']'));
    if (run->fetcher) {
        // The page hands a body over whole, so it is held in memory up to kPageSegmentCap; it goes
        // into the part file the same way. A segment past the cap is not retried.
        QByteArray bytes;
        bool tooLarge = false;
        try {
            bytes = co_await run->fetcher->fetchBytes(url, range, kPageSegmentCap);
        } catch (const hls::BodyTooLarge &) {
            tooLarge = true;
        }
        const auto &writer = run->writer;
        if (tooLarge) {
            const AppError error(S::errSegmentTooLarge(sizeText(kPageSegmentCap)) +
                                 bracketed("segment", url));
            if (writer->mayWrite(attempt)) writer->fatal = std::make_exception_ptr(error);
            throw error;
        }
        if (writer->mayWrite(attempt) && !(writer->cancelled && writer->cancelled()))
            co_await writer->settle(writer->feed(bytes.constData(), bytes.size(), bytes));
        co_return;
    }
    // The first attempt may have been sent while the entry before was streaming.
    Promise<HttpResponse> pending;
    std::optional<Promise<HttpResponse>> sent;
    if (first) {
        // Requests sent for this entry or an earlier one are of no use any more.
        while (!run->prefetched.isEmpty() && run->prefetched.first().index <= index) {
            if (run->prefetched.first().index == index) sent = run->prefetched.first().response;
            run->prefetched.removeFirst();
        }
    }
    if (sent)
        pending = *sent;
    else
        pending = hls::sendSegmentRequest(run->segmentClient(index), url, run->headersFor(url), range);
    // This entry's request is out: the next entries' go out too, and wait in their read buffers:
    // the next one, or once the run may send ahead every next one up to the first whose client
    // already has an entry in flight (this one or one sent ahead).
    if (first) {
        const qsizetype last = run->wideAhead ? run->segments.size() - 1 : std::min(index + 1, run->segments.size() - 1);
        quint32 busy = 1u << run->laneOf(index);
        for (qsizetype next = index + 1; next <= last; ++next) {
            const quint32 lane = 1u << run->laneOf(next);
            if (busy & lane) break;
            busy |= lane;
            _prefetch(run, run->segments[next], next);
        }
    }
    try {
        co_await withTimeout(hls::streamSegmentOn(pending, url, range, run->writer, attempt),
                             std::chrono::milliseconds(kSegmentLimit), QStringLiteral("segment"));
    } catch (const TimeoutError &) {
        run->writer->invalidate();
        run->replaceSegmentClient(index); // the next entry's request is on the other client
        throw;
    }
}

QCoro::Task<void> HlsDownloadEngine::_fetchSegmentWithRetry(HlsDownloadEngine *self, std::shared_ptr<Run> run,
                                                         _Segment segment, qsizetype index) {
    const QUrl url(segment.url);
    const std::shared_ptr<hls::SegmentWriter> writer = run->writer;
    for (int attempt = 0;; ++attempt) {
        const quint64 number = co_await writer->restart();
        std::exception_ptr failure;
        try {
            co_await _streamSegment(run, index, url, segment.range, number, attempt == 0);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        writer->invalidate();
        if (writer->fatal) std::rethrow_exception(writer->fatal);
        // A cancelled run, or one that a newer run of its task replaced, asks for nothing more: it
        // returns, and the run loop drops the entry and ends without an event.
        if (self->_isCancelled(*run)) co_return;
        if (attempt + 1 >= kAttempts) std::rethrow_exception(failure);
        co_await _retryWait(run, std::chrono::milliseconds(std::clamp(500 * (attempt + 1), 500, 4000)));
        if (self->_isCancelled(*run)) co_return;
    }
}

QCoro::Task<void> HlsDownloadEngine::_retryWait(std::shared_ptr<Run> run, std::chrono::milliseconds duration) {
    Promise<void> waited;
    run->waiting = waited;
    auto timer = std::make_unique<QObject>(); // the timer goes with the wait
    singleShot(duration, timer.get(), [waited]() mutable { waited.resolve(); });
    co_await waited;
    run->waiting.reset();
}

QCoro::Task<QByteArray> HlsDownloadEngine::_keyFor(std::shared_ptr<Run> run, QString keyUrl) {
    if (const auto it = run->keyCache.constFind(keyUrl); it != run->keyCache.constEnd()) co_return QByteArray(*it);
    const QByteArray key = co_await _getKey(run, QUrl(keyUrl));
    if (key.size() != 16) throw AppError(S::errExtractionFailed());
    run->keyCache.insert(keyUrl, key);
    co_return key;
}

QCoro::Task<HlsDownloadEngine::Resolved> HlsDownloadEngine::_resolveSegments(std::shared_ptr<Run> run) {
    QUrl base(run->url);
    QString text = co_await _getText(run, base);
    if (!hls::isMasterPlaylist(text)) co_return hls::parseMediaPlaylist(text, base);

    const hls::Master master = hls::readMaster(text, base);
    if (!master.variant) throw AppError(S::errExtractionFailed());
    base = QUrl(*master.variant);
    text = co_await _getText(run, base);
    Resolved video = hls::parseMediaPlaylist(text, base, &master.variables);
    // The variant's sound in a playlist of its own: read with the same rules, downloaded beside it.
    // A rendition that names the variant's own playlist has its sound inside it.
    if (master.audio && QUrl(*master.audio) != base) {
        const QUrl audioBase(*master.audio);
        const QString audioText = co_await _getText(run, audioBase);
        run->audio = hls::parseMediaPlaylist(audioText, audioBase, &master.variables);
        if (run->audio->segments.isEmpty()) throw AppError(S::errExtractionFailed());
    }
    co_return video;
}

// ---------------------------------------------------------------------------------------------
// The run

namespace {

// Ends a run that was cancelled before it opened a file: no event, no failure.
struct RunStopped {};

QString containerName(bool fmp4) { return fmp4 ? QStringLiteral("fragmented MP4") : QStringLiteral("MPEG-TS"); }

// Opens a new part file for writing. One that an earlier run of the task left is removed rather
// than truncated: a run that was replaced may still hold it open, and whatever that run still does
// to its own file never reaches this one. A link at the name is refused.
void openPart(QFile &part, const QString &path) { file_io::openInFolder(part, path, file_io::Opening::Anew); }

// A rendition whose one initialisation section is its first entry, with media entries after it.
bool oneSectionFirst(const QList<hls::Segment> &entries) {
    return entries.size() >= 2 && entries.first().initSection &&
           std::none_of(entries.begin() + 1, entries.end(), [](const hls::Segment &s) { return s.initSection; });
}

void closePart(QFile &part) {
    if (!part.isOpen()) return;
    if (!part.flush()) throw FilesystemError(part.errorString());
    part.close();
}

} // namespace

// What the phases of one run hand on to each other: the run's files, what its playlists gave, and
// where the entries stand.
struct HlsDownloadEngine::Job {
    // Files of the run besides the part file: the audio's part file and the joined file being
    // written. They are ours alone: removed whenever the run ends without its file.
    QString audioPartPath;
    QString joinedPath;
    QString partPath;
    Resolved resolved;
    bool separateAudio = false;
    QString finalPath;
    bool joinAsItComes = false;
    std::function<bool()> isCancelled;
    qint64 trackWritten[2] = {0, 0}; // picture, sound
    qint64 fragmentsOf[2] = {0, 0};  // moofs joined of the picture, of the sound
    qint64 joinedAt = 0;             // where the joined file's entries start: 0 until its head is written
    quint32 fragmentNumber = 0;      // the last moof's sequence number in the joined file
    bool soundChecked = false;       // the sound is known to be of a kind that can be joined
    // The entries handed to the writer and not yet accounted (_entryWritten): their number, the
    // last one's account, the fetch loop's wait for a free place, the first failure of an account.
    int entriesOut = 0;
    std::optional<Promise<void>> lastAccount;
    std::optional<Promise<void>> slotFreed;
    std::exception_ptr failure;
    // An entry's account is done: the fetch loop, when it waits for a place, goes on.
    void freeSlot() {
        --entriesOut;
        if (auto freed = std::exchange(slotFreed, std::nullopt)) freed->resolve();
    }
    QString partNames[2];
    bool cancelled = false;
    bool finished = false;
};

QCoro::Task<void> HlsDownloadEngine::_run(HlsDownloadEngine *self, std::shared_ptr<Run> run) {
    std::exception_ptr failure;
    // Shared with the accounts of the entries written (_entryWritten), which may outlive the run.
    const auto shared = std::make_shared<Job>();
    Job &job = *shared;
    job.audioPartPath = run->outputPath + QStringLiteral(".audio.download");
    job.joinedPath = run->outputPath + QStringLiteral(".joined.download");
    job.partPath = run->outputPath + QStringLiteral(".download");
    try {
        co_await _readPlaylists(self, run, job);
        _openFiles(self, run, job);
        co_await _fetchEntries(self, run, shared);
        co_await _joinAndPlace(self, run, job);
    } catch (const RunStopped &) {
    } catch (...) {
        failure = std::current_exception();
    }
    co_await _close(self, run, job, failure);
}

QCoro::Task<void> HlsDownloadEngine::_readPlaylists(HlsDownloadEngine *self, std::shared_ptr<Run> run, Job &job) {
    run->client = std::make_shared<HttpClient>();

    run->headers.append({QByteArrayLiteral("User-Agent"), kUserAgent});
    run->cookieSite = HttpClient::registrableDomain(QUrl(run->url).host());
    if (run->refererHeader) {
        const auto origin = originOf(QUrl(*run->refererHeader));
        if (!origin) throw NetworkError(S::errInvalidUrl() + QStringLiteral(" [Referer]"));
        run->headers.append({QByteArrayLiteral("Referer"), run->refererHeader->toUtf8()});
        run->headers.append({QByteArrayLiteral("Origin"), origin->toUtf8()});
    }

    // Without a page fetcher installed (a program without the web library) the run goes on with
    // its own HTTP client, as when the page cannot be opened.
    if (run->refererHeader && self->_fetcherFactory) run->fetcher = self->_fetcherFactory();
    if (run->fetcher) {
        bool opened = false;
        try {
            co_await run->fetcher->init(QUrl(*run->refererHeader));
            opened = true;
        } catch (...) {
        }
        if (!opened) {
            // The run goes on with its own HTTP client; this is not reported.
            co_await disposeQuietly(run->fetcher.get());
            run->fetcher.reset();
        }
    }

    job.resolved = co_await _resolveSegments(run);
    const Resolved &resolved = job.resolved;
    if (resolved.segments.isEmpty()) throw AppError(S::errExtractionFailed());
    job.separateAudio = run->audio.has_value();
    // Video and sound are joined by container: fragmented MP4 through the MP4 muxer, MPEG-TS into
    // one transport stream. A mix of the two cannot be joined: said before a byte is fetched.
    if (job.separateAudio && run->audio->fmp4 != resolved.fmp4)
        throw AppError(S::errSoundApart(QStringLiteral("the video is %1 and the audio %2")
                                            .arg(containerName(resolved.fmp4), containerName(run->audio->fmp4))));
    job.finalPath = resolved.fmp4 ? _mp4Path(run->outputPath) : run->outputPath;
    // Fragmented MP4 whose two renditions each have one initialisation section, first: joined
    // while the entries come in. The two sections go into the part files (they come first of
    // all: see the order below), the joined file's head is made from them, and every media entry
    // of either rendition is then written behind it and patched where it stands. A retry cuts the
    // joined file back to the entry's first byte, as it does a part file. Other fMP4 (a new
    // section after a discontinuity) and MPEG-TS are joined once both are down.
    job.joinAsItComes =
        job.separateAudio && resolved.fmp4 && oneSectionFirst(resolved.segments) && oneSectionFirst(run->audio->segments);
}

void HlsDownloadEngine::_openFiles(HlsDownloadEngine *self, const std::shared_ptr<Run> &run, Job &job) {
    const QString folder = QFileInfo(run->outputPath).absolutePath();
    if (!QDir().mkpath(folder)) throw FilesystemError(QStringLiteral("Cannot create folder %1").arg(folder));
    // Cancelled while the playlist was read: no file is opened (a newer run of the task may
    // already be writing its own part file under that name).
    if (self->_isCancelled(*run)) throw RunStopped();
    openPart(run->part, job.partPath);
    if (job.separateAudio) openPart(run->audioPart, job.audioPartPath);
    if (job.joinAsItComes) openPart(run->joined, job.joinedPath);
    const std::weak_ptr<Run> weak = run;
    job.isCancelled = [self, weak] {
        const auto alive = weak.lock();
        return !alive || self->_isCancelled(*alive);
    };
    run->writer->cancelled = job.isCancelled;
    run->sampleMs = Clock::monotonicMs();
    run->sampleBytes = 0;
    run->speed = 0;

    // One list of entries: the sound's spread among the picture's in proportion (sound entry j
    // before picture entry k once j / sound entries <= k / picture entries), so that the short
    // sound segments come while the long picture ones stream in, and the pipeline hides their
    // round trips. Each list keeps its order; an initialisation section stays first of its own.
    run->segments.clear();
    run->isAudio.clear();
    const QList<_Segment> &video = job.resolved.segments;
    const QList<_Segment> empty;
    const QList<_Segment> &audio = job.separateAudio ? run->audio->segments : empty;
    qsizetype j = 0;
    for (qsizetype k = 0; k <= video.size(); ++k) {
        while (j < audio.size() && (k == video.size() || j * video.size() <= k * audio.size())) {
            run->segments.append(audio[j++]);
            run->isAudio.append(true);
        }
        if (k < video.size()) {
            run->segments.append(video[k]);
            run->isAudio.append(false);
        }
    }
    run->lanes.clear();
    if (job.separateAudio) {
        int picture = 0, sound = 0;
        for (const bool isSound : std::as_const(run->isAudio))
            run->lanes.append(isSound ? kPictureClients + sound++ % kSoundClients : picture++ % kPictureClients);
    }
    job.partNames[0] = QFileInfo(job.partPath).fileName();
    job.partNames[1] = QFileInfo(job.audioPartPath).fileName();
}

QCoro::Task<void> HlsDownloadEngine::_fetchEntries(HlsDownloadEngine *self, std::shared_ptr<Run> run,
                                                   std::shared_ptr<Job> shared) {
    Job &job = *shared;
    const qsizetype total = run->segments.size();
    job.soundChecked = job.resolved.fmp4; // a transport-stream join needs a transport stream
    // The entries handed to the writer: the account of each (where it stands, its progress event)
    // runs as soon as the writer is done with it, while the next ones stream in, and after the
    // account of the entry before it. At most kEntriesOut entries wait for their account, so that
    // memory stays flat when the disk is the slower side.
    const auto awaitAccounts = [&job]() -> std::optional<Promise<void>> { return std::exchange(job.lastAccount, std::nullopt); };
    for (qsizetype index = 0; index < total; ++index) {
        const _Segment &segment = run->segments[index];
        const bool audioEntry = run->isAudio[index];
        if (self->_isCancelled(*run)) {
            job.cancelled = true;
            co_return;
        }
        if (self->_isPaused(*run)) {
            // The entries before are written and shown before the pause.
            if (auto waiting = awaitAccounts()) co_await *waiting;
            // No speed while paused, and the next one is measured from the resume on, not spread
            // over the pause.
            if (run->speed > 0 && !run->controller.isClosed()) {
                run->speed = 0;
                run->controller.add(DownloadProgress::running(
                    std::clamp(double(run->done) / double(run->segments.size()) * 100.0, 0.0, 99.0), run->written,
                    run->written, std::nullopt, std::nullopt, QString()));
            }
            while (self->_isPaused(*run) && !self->_isCancelled(*run)) co_await delay(kPauseLook);
            run->sampleMs = Clock::monotonicMs();
            run->sampleBytes = run->written;
        }
        if (self->_isCancelled(*run)) {
            job.cancelled = true;
            co_return;
        }

        // The key first: the segment's bytes are decrypted as they arrive.
        std::optional<QByteArray> key;
        if (segment.keyUri) key = co_await _keyFor(run, *segment.keyUri);
        const bool intoJoined = job.joinAsItComes && !segment.initSection;
        std::optional<qint64> startAt; // none: right behind the entry before in the same file
        if (intoJoined && job.joinedAt == 0) {
            // Both sections are in: the head of the joined file.
            if (auto waiting = awaitAccounts()) co_await *waiting;
            QByteArray head;
            try {
                head = Mp4Muxer::joinedHead(job.partPath, job.audioPartPath);
            } catch (const Mp4MuxException &e) {
                throw AppError(S::errSoundApart(e.message()));
            }
            if (!run->joined.seek(0) || run->joined.write(head) != head.size() || !run->joined.flush())
                throw FilesystemError(run->joined.errorString());
            job.joinedAt = head.size();
            startAt = job.joinedAt;
        }
        run->writer->begin(intoJoined ? &run->joined : audioEntry ? &run->audioPart : &run->part, startAt, key,
                           segment.iv ? *segment.iv : _sequenceIv(segment.sequence));
        // Requests go out ahead only once the sound is known to join (its first bytes checked, the
        // joined file's head made from both sections): a sound that cannot be joined fails the run
        // before more of the picture is asked for.
        run->wideAhead = job.separateAudio && job.soundChecked && (!job.joinAsItComes || job.joinedAt > 0);
        co_await _fetchSegmentWithRetry(self, run, segment, index);
        if (self->_isCancelled(*run)) {
            co_await run->writer->drop();
            job.cancelled = true;
            co_return;
        }
        Promise<void> accounted;
        std::optional<Promise<void>> before = std::exchange(job.lastAccount, accounted);
        ++job.entriesOut;
        detach(_entryWritten(self, run, shared, index, run->writer->end(), std::move(before), accounted),
               QStringLiteral("HLS entry"));
        while (job.entriesOut > kEntriesOut && !job.failure) {
            Promise<void> freed;
            job.slotFreed = freed;
            co_await freed;
        }
        if (job.failure) std::rethrow_exception(job.failure);
        // The sound's first bytes tell whether it can be joined at all: known before the next
        // entry is asked for.
        if (audioEntry && !job.soundChecked)
            if (auto waiting = awaitAccounts()) co_await *waiting;
    }
    if (auto waiting = awaitAccounts()) co_await *waiting;
}

QCoro::Task<void> HlsDownloadEngine::_entryWritten(HlsDownloadEngine *self, std::shared_ptr<Run> run,
                                                   std::shared_ptr<Job> shared, qsizetype index,
                                                   hls::SegmentWriter::Written entry, std::optional<Promise<void>> before,
                                                   Promise<void> accounted) {
    Job &job = *shared;
    try {
        const hls::SegmentWriter::Place place = co_await run->writer->written(std::move(entry));
        if (before) co_await *before; // the entry before is accounted first (its failure is this one's)
        // A run that ended meanwhile (cancelled, replaced, failed) reports and patches nothing.
        if (self->_isCancelled(*run) || run->controller.isClosed()) {
            accounted.resolve();
            job.freeSlot();
            co_return;
        }
        const bool audioEntry = run->isAudio[index];
        const int track = audioEntry ? 1 : 0;
        if (job.joinAsItComes && !run->segments[index].initSection) {
            const quint32 before = job.fragmentNumber;
            try {
                Mp4Muxer::patchEntry(run->joined, place.from, place.from + place.length, audioEntry ? 2 : 1,
                                     job.trackWritten[track], job.fragmentNumber, job.partNames[track]);
            } catch (const Mp4MuxException &e) {
                throw AppError(S::errSoundApart(e.message()));
            }
            job.fragmentsOf[track] += job.fragmentNumber - before;
        }
        job.trackWritten[track] += place.length;
        run->written += place.length;
        ++run->done;

        // The sound's first bytes are in: a sound that is no transport stream cannot be joined,
        // and the rest of the picture is not fetched for nothing.
        if (audioEntry && !job.soundChecked && job.trackWritten[1] > 0) {
            job.soundChecked = true;
            if (!TsJoiner::isTransportStream(job.audioPartPath))
                throw AppError(S::errSoundApart(QStringLiteral("the audio is not an MPEG transport stream")));
        }

        const qint64 now = Clock::monotonicMs();
        const qint64 elapsed = now - run->sampleMs;
        if (elapsed >= 400) {
            run->speed = double(run->written - run->sampleBytes) / (double(elapsed) / 1000.0);
            run->sampleMs = now;
            run->sampleBytes = run->written;
        }
        if (run->speed > 0) run->watchForStall();
        // A playlist's size is not known ahead: the size shown is what is written, with no ETA.
        run->controller.add(DownloadProgress::running(
            std::clamp(double(run->done) / double(run->segments.size()) * 100.0, 0.0, 99.0), run->written, run->written,
            run->speed > 0 ? std::optional<qint64>(std::llround(run->speed)) : std::nullopt, std::nullopt, QString()));
        accounted.resolve();
    } catch (...) {
        if (!job.failure) job.failure = std::current_exception();
        accounted.reject(std::current_exception());
    }
    job.freeSlot(); // last: the fetch loop may go on from here
}

QCoro::Task<void> HlsDownloadEngine::_joinAndPlace(HlsDownloadEngine *self, std::shared_ptr<Run> run, Job &job) {
    closePart(run->part);
    closePart(run->audioPart);
    closePart(run->joined);
    if (job.cancelled || self->_isCancelled(*run)) co_return;
    if (job.trackWritten[0] == 0 || (job.separateAudio && job.trackWritten[1] == 0)) {
        QFile::remove(job.partPath);
        throw FilesystemError(S::errFileCorrupted());
    }
    QString placed;
    if (job.separateAudio) {
        // The two joined into the one file; the parts go once it is whole.
        std::exception_ptr unjoinable;
        try {
            if (job.joinAsItComes) {
                // Joined already; each rendition must have given fragments.
                for (int track = 0; track < 2; ++track)
                    if (job.fragmentsOf[track] == 0)
                        throw Mp4MuxException(job.partNames[track] + QStringLiteral(" is not fragmented MP4"));
            } else if (job.resolved.fmp4)
                co_await Mp4Muxer::mux(job.partPath, job.audioPartPath, job.joinedPath, std::nullopt, job.isCancelled);
            else
                co_await TsJoiner::join(job.partPath, job.audioPartPath, job.joinedPath, job.isCancelled);
        } catch (const Mp4MuxException &e) {
            unjoinable = std::make_exception_ptr(AppError(S::errSoundApart(e.message())));
        } catch (const TsJoinException &e) {
            unjoinable = std::make_exception_ptr(AppError(S::errSoundApart(e.message())));
        }
        if (self->_isCancelled(*run)) job.cancelled = true;
        else if (unjoinable) std::rethrow_exception(unjoinable);
        if (!job.cancelled) {
            placed = _moveIntoPlace(job.joinedPath, job.finalPath, run->claim);
            QFile::remove(job.partPath);
            QFile::remove(job.audioPartPath);
        }
    } else {
        placed = _moveIntoPlace(job.partPath, job.finalPath, run->claim);
    }
    if (!job.cancelled) {
        job.finished = true;
        run->controller.add(DownloadProgress::finished(run->written, placed));
    }
}

QCoro::Task<void> HlsDownloadEngine::_close(HlsDownloadEngine *self, std::shared_ptr<Run> run, const Job &job,
                                            std::exception_ptr failure) {
    // A run that a newer run of its task replaced reports nothing, not even its failure, and
    // removes nothing: the files of that name are the newer run's.
    const bool replaced = self->_isReplaced(*run);
    if (failure && !replaced && !run->controller.isClosed()) run->controller.addError(failure);
    if (!run->controller.isClosed()) run->controller.close();
    if (run->part.isOpen()) run->part.close();
    if (run->audioPart.isOpen()) run->audioPart.close();
    if (run->joined.isOpen()) run->joined.close();
    if (!job.finished && !replaced) {
        QFile::remove(job.audioPartPath);
        QFile::remove(job.joinedPath);
        // A failed run's part file that it opened and never wrote to is no download at all.
        if (failure && file_io::nameOf(run->part) == job.partPath && QFileInfo(job.partPath).isFile() &&
            QFileInfo(job.partPath).size() == 0)
            QFile::remove(job.partPath);
    }
    run->prefetched.clear();
    if (run->client) run->client->close();
    for (const auto &c : run->segmentClients)
        if (c) c->close();
    if (run->fetcher) {
        co_await disposeQuietly(run->fetcher.get());
        run->fetcher.reset();
    }
    if (--self->_runCount[run->taskId] <= 0) self->_runCount.remove(run->taskId);
    if (self->_current.value(run->taskId) == run.get()) self->_current.remove(run->taskId);
}

} // namespace zorbel
