#include "services/hls_download_engine.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/http_client.h"
#include "l10n/strings.h"
#include "models/app_error.h"
#include "services/hls_page_fetcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

namespace zorbel {

using namespace std::chrono_literals;

namespace {

constexpr auto kPlaylistLimit = 20s;
constexpr auto kSegmentLimit = 45s;
constexpr auto kPauseLook = 200ms;
constexpr int kAttempts = 5;
constexpr qint64 kBlock = 1024 * 1024;
// What Qt reads ahead of us per segment request: with the pipeline, the next segment's first bytes
// are already in when the current one ends.
constexpr qint64 kSegmentReadBuffer = 2 * 1024 * 1024;

const QByteArray kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

QString bracketed(const char *what, const QUrl &url) {
    return QStringLiteral(" [") + QLatin1String(what) + QLatin1Char(' ') + url.host() + QLatin1Char(']');
}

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
// Decryption

namespace {

// AES-128-CBC decryption with PKCS#7 padding, fed in pieces of any size. The plain bytes of each
// piece come out through one reused buffer; the last block is held back until finish(), which checks
// and removes the padding.
class Decryptor {
public:
    Decryptor(const QByteArray &key, const QByteArray &iv) : _ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free) {
        if (key.size() != 16) throw AppError(QStringLiteral("AES-128 key must be 16 bytes, got %1").arg(key.size()));
        if (iv.size() != 16) throw AppError(QStringLiteral("AES-128 IV must be 16 bytes, got %1").arg(iv.size()));
        if (!_ctx) throw AppError(QStringLiteral("AES-128 decryption failed"));
        if (EVP_DecryptInit_ex(_ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                               reinterpret_cast<const unsigned char *>(iv.constData())) != 1)
            throw AppError(QStringLiteral("AES-128 decryption failed"));
    }

    // Decrypts `size` bytes; `sink(data, length)` gets the plain bytes, valid during the call only.
    template <typename Sink>
    void update(const char *data, qint64 size, Sink &&sink) {
        if (_out.isEmpty()) _out.resize(kBlock + 32);
        while (size > 0) {
            const int slice = int(std::min<qint64>(size, kBlock));
            int length = 0;
            if (EVP_DecryptUpdate(_ctx.get(), reinterpret_cast<unsigned char *>(_out.data()), &length,
                                  reinterpret_cast<const unsigned char *>(data), slice) != 1)
                throw AppError(QStringLiteral("AES-128 decryption failed"));
            if (length > 0) sink(_out.constData(), qint64(length));
            data += slice;
            size -= slice;
        }
    }

    template <typename Sink>
    void finish(Sink &&sink) {
        if (_out.isEmpty()) _out.resize(kBlock + 32);
        int tail = 0;
        if (EVP_DecryptFinal_ex(_ctx.get(), reinterpret_cast<unsigned char *>(_out.data()), &tail) != 1)
            throw AppError(QStringLiteral("AES-128 decryption failed: bad padding"));
        if (tail > 0) sink(_out.constData(), qint64(tail));
    }

private:
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> _ctx;
    QByteArray _out;
};

} // namespace

QByteArray HlsDownloadEngine::_decryptSegment(const QByteArray &data, const QByteArray &key, const QByteArray &iv) {
    Decryptor decryptor(key, iv);
    QByteArray out;
    out.reserve(data.size());
    const auto append = [&out](const char *bytes, qint64 length) { out.append(bytes, length); };
    decryptor.update(data.constData(), data.size(), append);
    decryptor.finish(append);
    return out;
}

// Where the bytes of the entry in flight go: the part file from the entry's first byte on, through
// the decryption when the entry is encrypted. Each attempt gets a number; only the current attempt
// may write, so a request that ran out of time and still delivers a late block writes nothing. A
// new attempt cuts the part file back to the entry's first byte and starts the decryption afresh.
// A failure of the file or of the decryption is kept in `fatal`: it ends the run, it is not retried.
struct HlsDownloadEngine::_SegmentWriter {
    QFile *file = nullptr;
    qint64 start = 0;   // offset of the entry's first byte in the part file
    qint64 length = 0;  // bytes of the entry written so far
    quint64 attempt = 0;
    std::exception_ptr fatal;
    // True once the task is cancelled: the entry in flight stops at its next block (its bytes are
    // dropped all the same), so a long or endless segment does not hold a cancel back.
    std::function<bool()> cancelled;
    std::optional<QByteArray> key;
    QByteArray iv;
    std::optional<Decryptor> decryptor;

    void begin(qint64 at, std::optional<QByteArray> entryKey, QByteArray entryIv) {
        start = at;
        length = 0;
        fatal = nullptr;
        key = std::move(entryKey);
        iv = std::move(entryIv);
        decryptor.reset();
        if (key) decryptor.emplace(*key, iv); // a key or IV of the wrong size fails here
    }

    // Starts a new attempt: what an earlier one wrote is cut off. Returns the attempt's number.
    quint64 restart() {
        ++attempt;
        guarded([this] {
            cutBack();
            if (key) decryptor.emplace(*key, iv);
        });
        return attempt;
    }

    // The attempt in progress can no longer write.
    void invalidate() { ++attempt; }
    bool mayWrite(quint64 number) const { return number == attempt && !fatal; }

    void feed(const char *data, qint64 size) {
        guarded([&] {
            if (decryptor)
                decryptor->update(data, size, [this](const char *plain, qint64 n) { write(plain, n); });
            else
                write(data, size);
        });
    }

    void finish() {
        guarded([this] {
            if (decryptor) decryptor->finish([this](const char *plain, qint64 n) { write(plain, n); });
        });
    }

    // Drops the entry's bytes (after a cancel).
    void drop() {
        invalidate();
        guarded([this] { cutBack(); });
    }

private:
    template <typename F>
    void guarded(F &&f) {
        try {
            f();
        } catch (...) {
            if (!fatal) fatal = std::current_exception();
            throw;
        }
    }
    void cutBack() {
        if (length == 0) return;
        if (!file->resize(start) || !file->seek(start)) throw FilesystemError(file->errorString());
        length = 0;
    }
    void write(const char *data, qint64 size) {
        while (size > 0) {
            const qint64 n = file->write(data, size);
            if (n <= 0) throw FilesystemError(file->errorString());
            data += n;
            size -= n;
            length += n;
        }
    }
};

// ---------------------------------------------------------------------------------------------
// One run

struct HlsDownloadEngine::Run {
    QString url;
    QString outputPath;
    QString taskId;
    std::optional<QString> cookieHeader;
    std::optional<QString> refererHeader;

    StreamController<DownloadProgress> controller;
    std::shared_ptr<HttpClient> client;
    HttpHeaderList headers;      // without the Cookie, which goes only to the playlist's own site
    QString cookieSite;          // registrable domain of the task URL
    std::unique_ptr<HlsPageFetcher> fetcher;
    QHash<QString, QByteArray> keyCache;
    QFile part;
    std::shared_ptr<_SegmentWriter> writer = std::make_shared<_SegmentWriter>();
    // Segment requests alternate between two clients: entry i goes on segmentClients[i % 2].
    std::shared_ptr<HttpClient> segmentClients[2];
    // The request already sent for a later entry (its first attempt).
    struct Prefetched {
        qsizetype index = -1;
        Promise<HttpResponse> response;
    };
    std::optional<Prefetched> prefetched;
    QList<_Segment> segments; // of the media playlist, in order
    int done = 0;
    qint64 written = 0;
    qint64 sampleMs = 0;
    qint64 sampleBytes = 0;
    double speed = 0;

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
        auto &slot = segmentClients[index % 2];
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

HlsDownloadEngine &HlsDownloadEngine::instance() {
    static HlsDownloadEngine engine;
    return engine;
}

void HlsDownloadEngine::setFetcherFactory(FetcherFactory factory) { _fetcherFactory = std::move(factory); }

bool HlsDownloadEngine::isHlsUrl(const QString &url) {
    const QUrl parsed(url);
    if (!parsed.isValid()) return url.toLower().contains(QLatin1String(".m3u8"));
    if (parsed.path().toLower().endsWith(QLatin1String(".m3u8"))) return true;
    return parsed.query().toLower().contains(QLatin1String(".m3u8"));
}

void HlsDownloadEngine::pause(const QString &taskId) { _paused[taskId] = true; }
void HlsDownloadEngine::resume(const QString &taskId) { _paused[taskId] = false; }
void HlsDownloadEngine::cancel(const QString &taskId) { _cancelled[taskId] = true; }

Stream<DownloadProgress> HlsDownloadEngine::download(QString url, QString outputPath, QString taskId, QString cookieHeader,
                                                     QString refererHeader) {
    auto run = std::make_shared<Run>();
    run->url = std::move(url);
    run->outputPath = std::move(outputPath);
    run->taskId = std::move(taskId);
    if (!cookieHeader.isEmpty()) run->cookieHeader = std::move(cookieHeader);
    if (!refererHeader.isEmpty()) run->refererHeader = std::move(refererHeader);
    // A pause or cancel given before this call is forgotten.
    _cancelled[run->taskId] = false;
    _paused[run->taskId] = false;
    Stream<DownloadProgress> stream = run->controller.stream();
    detach(_run(this, run), QStringLiteral("HLS download"));
    return stream;
}

// ---------------------------------------------------------------------------------------------
// Requests

namespace {

AppError playlistTooLarge(const QUrl &url) {
    return AppError(QStringLiteral("Playlist larger than %1").arg(sizeText(HlsDownloadEngine::kPlaylistCap)) +
                    bracketed("playlist", url));
}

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

QCoro::Task<QString> fetchTextOn(std::shared_ptr<HttpClient> client, QUrl url, HttpHeaderList headers) {
    HttpResponse response = co_await client->get(url, std::move(headers));
    if (response.status != 200) {
        response.body->cancel();
        throw NetworkError(S::errServerReturned(response.status) + bracketed("playlist", url));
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

// Sends one segment request; the answer, once its headers are in, settles the promise. The request
// is under way at once, whoever awaits the promise and whenever.
Promise<HttpResponse> sendSegmentRequest(std::shared_ptr<HttpClient> client, QUrl url, HttpHeaderList headers,
                                         std::optional<QString> range) {
    Promise<HttpResponse> answer;
    HttpRequest request;
    request.url = url;
    request.headers = std::move(headers);
    if (range) request.headers.append({QByteArrayLiteral("Range"), range->toLatin1()});
    request.readBufferSize = kSegmentReadBuffer;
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

// Streams one segment answer into the writer. A ranged request answered 200 (the server ignored the
// Range header) keeps only the asked bytes and stops reading once they are in; a 206 must state the
// asked range and gives at most the asked length.
QCoro::Task<void> streamSegmentOn(Promise<HttpResponse> pending, QUrl url, std::optional<QString> range,
                                  std::shared_ptr<HlsDownloadEngine::_SegmentWriter> writer, quint64 attempt) {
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
    while (want < 0 || kept < want) {
        const auto block = co_await response.body->next(kBlock);
        if (!block) break;
        if (!writer->mayWrite(attempt) || (writer->cancelled && writer->cancelled())) {
            response.body->cancel();
            co_return;
        }
        const char *data = block->constData();
        qint64 size = block->size();
        if (seen < skip) {
            const qint64 drop = std::min(size, skip - seen);
            data += drop;
            size -= drop;
            seen += drop;
        }
        seen += size;
        if (want >= 0) size = std::min(size, want - kept);
        if (size > 0) writer->feed(data, size);
        kept += size;
    }
    if (want >= 0 && kept < want) {
        response.body->cancel();
        if (response.status == 200)
            throw NetworkError(S::errConnectionDropped(sizeText(seen), sizeText(skip + want)) + bracketed("segment", url));
        throw NetworkError(S::errConnectionDropped(sizeText(kept), sizeText(want)) + bracketed("segment", url));
    }
    if (want >= 0) response.body->cancel(); // the rest of a whole resource is not wanted
}

} // namespace

QCoro::Task<QString> HlsDownloadEngine::_getText(std::shared_ptr<Run> run, QUrl url) {
    if (!hls::isHttpUrl(url)) throw NetworkError(S::errInvalidScheme() + QStringLiteral(" [playlist ") + url.scheme() + QLatin1Char(']'));
    if (run->fetcher) {
        QString text = co_await run->fetcher->fetchText(url);
        if (text.size() > kPlaylistCap) throw playlistTooLarge(url);
        co_return text;
    }
    co_return co_await _fetchText(run, url);
}

QCoro::Task<QByteArray> HlsDownloadEngine::_getKey(std::shared_ptr<Run> run, QUrl url) {
    if (!hls::isHttpUrl(url)) throw NetworkError(S::errInvalidScheme() + QStringLiteral(" [segment ") + url.scheme() + QLatin1Char(']'));
    if (run->fetcher) co_return co_await run->fetcher->fetchBytes(url, std::nullopt);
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
    run->prefetched = Run::Prefetched{index, sendSegmentRequest(run->segmentClient(index), url, run->headersFor(url), segment.range)};
}

QCoro::Task<void> HlsDownloadEngine::_streamSegment(std::shared_ptr<Run> run, qsizetype index, QUrl url,
                                                    std::optional<QString> range, quint64 attempt, bool first) {
    if (!hls::isHttpUrl(url)) throw NetworkError(S::errInvalidScheme() + QStringLiteral(" [segment ") + url.scheme() + QLatin1Char(']'));
    if (run->fetcher) {
        // The page hands a body over whole; it goes into the part file the same way.
        const QByteArray bytes = co_await run->fetcher->fetchBytes(url, range);
        if (run->writer->mayWrite(attempt)) run->writer->feed(bytes.constData(), bytes.size());
        co_return;
    }
    // The first attempt may have been sent while the entry before was streaming.
    Promise<HttpResponse> pending;
    if (first && run->prefetched && run->prefetched->index == index) {
        pending = run->prefetched->response;
        run->prefetched.reset();
    } else {
        pending = sendSegmentRequest(run->segmentClient(index), url, run->headersFor(url), range);
    }
    // This entry's request is out: the next entry's goes out too, and waits in its read buffer.
    if (first && index + 1 < run->segments.size()) _prefetch(run, run->segments[index + 1], index + 1);
    try {
        co_await withTimeout(streamSegmentOn(pending, url, range, run->writer, attempt),
                             std::chrono::milliseconds(kSegmentLimit), QStringLiteral("segment"));
    } catch (const TimeoutError &) {
        run->writer->invalidate();
        run->replaceSegmentClient(index); // the next entry's request is on the other client
        throw;
    }
}

QCoro::Task<void> HlsDownloadEngine::_fetchSegmentWithRetry(std::shared_ptr<Run> run, _Segment segment, qsizetype index) {
    const QUrl url(segment.url);
    const std::shared_ptr<_SegmentWriter> writer = run->writer;
    for (int attempt = 0;; ++attempt) {
        const quint64 number = writer->restart();
        std::exception_ptr failure;
        try {
            co_await _streamSegment(run, index, url, segment.range, number, attempt == 0);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        writer->invalidate();
        if (writer->fatal) std::rethrow_exception(writer->fatal);
        if (attempt + 1 >= kAttempts) std::rethrow_exception(failure);
        co_await delay(std::chrono::milliseconds(std::clamp(500 * (attempt + 1), 500, 4000)));
    }
}

QCoro::Task<QByteArray> HlsDownloadEngine::_keyFor(std::shared_ptr<Run> run, QString keyUrl) {
    if (const auto it = run->keyCache.constFind(keyUrl); it != run->keyCache.constEnd()) co_return QByteArray(*it);
    const QByteArray key = co_await _getKey(run, QUrl(keyUrl));
    if (key.size() != 16) throw AppError(S::errExtractionFailed());
    run->keyCache.insert(keyUrl, key);
    co_return key;
}

// ---------------------------------------------------------------------------------------------
// Playlists

QString HlsDownloadEngine::_resolve(const QUrl &base, const QString &reference) {
    if (reference.startsWith(QLatin1String("http://")) || reference.startsWith(QLatin1String("https://"))) return reference;
    const QUrl ref(reference);
    if (!ref.isValid() || !base.isValid()) return reference;
    const QUrl resolved = base.resolved(ref);
    if (!resolved.isValid()) return reference;
    return resolved.toString(QUrl::FullyEncoded);
}

namespace {

// The lines of a playlist, trimmed, empty ones skipped, as views into the text (no copy per line).
template <typename F>
void forEachLine(const QString &text, F &&f) {
    const QStringView all(text);
    qsizetype from = 0;
    while (from <= all.size()) {
        qsizetype to = all.indexOf(u'\n', from);
        if (to < 0) to = all.size();
        const QStringView line = all.mid(from, to - from).trimmed();
        if (!line.isEmpty() && !f(line)) return;
        from = to + 1;
    }
}

// A decimal number of a playlist; one that does not fit in 63 bits fails the playlist.
qint64 checkedNumber(QStringView digits) {
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    if (!ok || value < 0) throw AppError(S::errExtractionFailed());
    return value;
}

} // namespace

std::optional<QString> HlsDownloadEngine::_bestVariant(const QString &text, const QUrl &base) {
    static const QRegularExpression bandwidthRe(QStringLiteral("BANDWIDTH=(\\d+)"));
    qint64 best = -1;
    std::optional<QString> variant;
    std::optional<qint64> pending; // the bandwidth of a variant tag whose URI line is next
    forEachLine(text, [&](QStringView line) {
        if (pending && !line.startsWith(u'#') && *pending >= best) {
            best = *pending;
            variant = _resolve(base, line.toString());
        }
        pending.reset();
        if (line.startsWith(QLatin1String("#EXT-X-STREAM-INF"))) {
            const auto m = bandwidthRe.match(line);
            pending = m.hasMatch() ? checkedNumber(m.capturedView(1)) : 0;
        }
        return true;
    });
    return variant;
}

QByteArray HlsDownloadEngine::_hexBytes(const QString &hexDigits) {
    QString digits = hexDigits.rightJustified(32, QLatin1Char('0'));
    if (digits.size() % 2) digits.prepend(QLatin1Char('0'));
    return QByteArray::fromHex(digits.toLatin1());
}

QByteArray HlsDownloadEngine::_sequenceIv(qint64 sequence) {
    QByteArray iv(16, '\0');
    auto value = quint64(sequence);
    for (int i = 15; i >= 8; --i) {
        iv[i] = char(value & 0xff);
        value >>= 8;
    }
    return iv;
}

HlsDownloadEngine::Resolved HlsDownloadEngine::_parseMediaPlaylist(const QString &text, const QUrl &base) {
    static const QRegularExpression sequenceRe(QStringLiteral("#EXT-X-MEDIA-SEQUENCE:(\\d+)"));
    static const QRegularExpression uriRe(QStringLiteral("URI=\"([^\"]*)\""));
    static const QRegularExpression methodRe(QStringLiteral("METHOD=([A-Z0-9-]+)"));
    static const QRegularExpression ivRe(QStringLiteral("IV=0[xX]([0-9a-fA-F]+)"));
    static const QRegularExpression rangeRe(QStringLiteral("#EXT-X-BYTERANGE:(\\d+)(?:@(\\d+))?"));
    const auto fail = [] { return AppError(S::errExtractionFailed()); };

    if (text.contains(QLatin1String("SAMPLE-AES"))) throw fail();

    Resolved out;
    const auto sequenceMatch = sequenceRe.match(text);
    const qint64 firstSequence = sequenceMatch.hasMatch() ? checkedNumber(sequenceMatch.capturedView(1)) : 0;

    forEachLine(text, [&](QStringView line) {
        if (!line.startsWith(QLatin1String("#EXT-X-MAP:"))) return true;
        const auto uri = uriRe.match(line);
        if (!uri.hasMatch()) return true;
        out.fmp4 = true;
        out.segments.append(_Segment{_resolve(base, uri.captured(1)), std::nullopt, std::nullopt, std::nullopt, 0});
        return false;
    });

    std::optional<QString> pendingRange;
    qint64 nextOffset = 0;
    qint64 index = 0; // media segments so far
    std::optional<QString> keyUrl;
    std::optional<QByteArray> iv;
    forEachLine(text, [&](QStringView line) {
        if (line.startsWith(QLatin1String("#EXT-X-KEY"))) {
            const auto method = methodRe.match(line);
            if (!method.hasMatch()) throw fail();
            if (method.capturedView(1) == QLatin1String("NONE")) {
                keyUrl.reset();
                iv.reset();
            } else if (method.capturedView(1) == QLatin1String("AES-128")) {
                const auto uri = uriRe.match(line);
                if (!uri.hasMatch()) throw fail();
                keyUrl = _resolve(base, uri.captured(1));
                const auto ivMatch = ivRe.match(line);
                if (ivMatch.hasMatch())
                    iv = _hexBytes(ivMatch.captured(1));
                else
                    iv.reset();
            } else {
                throw fail();
            }
            return true;
        }
        if (line.startsWith(QLatin1String("#EXT-X-BYTERANGE:"))) {
            const auto m = rangeRe.match(line);
            if (!m.hasMatch()) return true;
            const qint64 length = checkedNumber(m.capturedView(1));
            if (m.capturedLength(2) > 0) nextOffset = checkedNumber(m.capturedView(2));
            // The range must be one a server can answer: at least one byte, its end inside 63 bits.
            qint64 end = 0;
            if (length < 1 || __builtin_add_overflow(nextOffset, length, &end)) throw fail();
            pendingRange = QStringLiteral("bytes=%1-%2").arg(nextOffset).arg(end - 1);
            nextOffset = end;
            return true;
        }
        if (line.startsWith(u'#')) return true;
        qint64 sequence = 0;
        if (__builtin_add_overflow(firstSequence, index, &sequence)) throw fail();
        if (out.segments.size() >= kSegmentCap)
            throw AppError(QStringLiteral("Playlist has more than %1 segments").arg(kSegmentCap));
        out.segments.append(_Segment{_resolve(base, line.toString()), pendingRange, keyUrl, iv, sequence});
        ++index;
        pendingRange.reset();
        return true;
    });
    return out;
}

QCoro::Task<HlsDownloadEngine::Resolved> HlsDownloadEngine::_resolveSegments(std::shared_ptr<Run> run) {
    QUrl base(run->url);
    QString text = co_await _getText(run, base);
    if (text.contains(QLatin1String("#EXT-X-STREAM-INF"))) {
        const auto variant = _bestVariant(text, base);
        if (!variant) throw AppError(S::errExtractionFailed());
        base = QUrl(*variant);
        text = co_await _getText(run, base);
    }
    co_return _parseMediaPlaylist(text, base);
}

QString HlsDownloadEngine::_mp4Path(const QString &outputPath) {
    const QString lower = outputPath.toLower();
    if (lower.endsWith(QLatin1String(".mp4"))) return outputPath;
    if (lower.endsWith(QLatin1String(".ts"))) return outputPath.left(outputPath.size() - 3) + QStringLiteral(".mp4");
    return outputPath + QStringLiteral(".mp4");
}

// ---------------------------------------------------------------------------------------------
// Files

void HlsDownloadEngine::_copyInBlocks(const QString &from, const QString &to) {
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly)) throw FilesystemError(in.errorString());
    QFile out(to);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw FilesystemError(out.errorString());
    QByteArray block(int(kBlock), Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(block.data(), block.size());
        if (n < 0) throw FilesystemError(in.errorString());
        if (n == 0) break;
        if (out.write(block.constData(), n) != n) throw FilesystemError(out.errorString());
    }
    if (!out.flush()) throw FilesystemError(out.errorString());
    out.close();
    if (out.error() != QFileDevice::NoError) throw FilesystemError(out.errorString());
}

void HlsDownloadEngine::_moveIntoPlace(const QString &from, const QString &to) {
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(from.toStdString()), std::filesystem::path(to.toStdString()), ec);
    if (!ec) return;
    _copyInBlocks(from, to);
    QFile::remove(from); // a part file left behind is no failure
}

// ---------------------------------------------------------------------------------------------
// The run

QCoro::Task<void> HlsDownloadEngine::_run(HlsDownloadEngine *self, std::shared_ptr<Run> run) {
    std::exception_ptr failure;
    try {
        const QString partPath = run->outputPath + QStringLiteral(".download");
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

        const Resolved resolved = co_await _resolveSegments(run);
        if (resolved.segments.isEmpty()) throw AppError(S::errExtractionFailed());
        const QString finalPath = resolved.fmp4 ? _mp4Path(run->outputPath) : run->outputPath;

        const QString folder = QFileInfo(run->outputPath).absolutePath();
        if (!QDir().mkpath(folder)) throw FilesystemError(QStringLiteral("Cannot create folder %1").arg(folder));
        run->part.setFileName(partPath);
        run->writer->file = &run->part;
        run->writer->cancelled = [self, taskId = run->taskId] { return self->_isCancelled(taskId); };
        if (!run->part.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) throw FilesystemError(run->part.errorString());
        run->sampleMs = Clock::monotonicMs();
        run->sampleBytes = 0;
        run->speed = 0;

        run->segments = resolved.segments;
        const qsizetype total = resolved.segments.size();
        bool cancelled = false;
        for (qsizetype index = 0; index < total; ++index) {
            const _Segment &segment = resolved.segments[index];
            if (self->_isCancelled(run->taskId)) {
                cancelled = true;
                break;
            }
            while (self->_isPaused(run->taskId) && !self->_isCancelled(run->taskId)) co_await delay(kPauseLook);
            if (self->_isCancelled(run->taskId)) {
                cancelled = true;
                break;
            }

            // The key first: the segment's bytes are decrypted as they arrive.
            std::optional<QByteArray> key;
            if (segment.keyUri) key = co_await _keyFor(run, *segment.keyUri);
            run->writer->begin(run->written, key, segment.iv ? *segment.iv : _sequenceIv(segment.sequence));
            co_await _fetchSegmentWithRetry(run, segment, index);
            if (self->_isCancelled(run->taskId)) {
                run->writer->drop();
                cancelled = true;
                break;
            }
            run->writer->finish();
            run->written += run->writer->length;
            ++run->done;

            DownloadProgress event;
            event.percent = std::clamp(double(run->done) / double(total) * 100.0, 0.0, 99.0);
            event.totalSize = sizeText(run->written);
            const qint64 now = Clock::monotonicMs();
            const qint64 elapsed = now - run->sampleMs;
            if (elapsed >= 400) {
                run->speed = double(run->written - run->sampleBytes) / (double(elapsed) / 1000.0);
                run->sampleMs = now;
                run->sampleBytes = run->written;
            }
            if (run->speed > 0) event.speed = speedText(std::llround(run->speed));
            run->controller.add(std::move(event));
        }

        if (!run->part.flush()) throw FilesystemError(run->part.errorString());
        run->part.close();
        if (!cancelled && !self->_isCancelled(run->taskId)) {
            if (run->written == 0) {
                QFile::remove(partPath);
                throw FilesystemError(S::errFileCorrupted());
            }
            _moveIntoPlace(partPath, finalPath);
            DownloadProgress last;
            last.percent = 100;
            last.totalSize = sizeText(run->written);
            last.filePath = finalPath;
            run->controller.add(std::move(last));
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure && !run->controller.isClosed()) run->controller.addError(failure);
    if (!run->controller.isClosed()) run->controller.close();
    if (run->part.isOpen()) run->part.close();
    run->prefetched.reset();
    if (run->client) run->client->close();
    for (const auto &c : run->segmentClients)
        if (c) c->close();
    if (run->fetcher) {
        co_await disposeQuietly(run->fetcher.get());
        run->fetcher.reset();
    }
    self->_cancelled.remove(run->taskId);
    self->_paused.remove(run->taskId);
}

} // namespace zorbel
