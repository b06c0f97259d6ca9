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

QCoro::Task<QString> HlsDownloadEngine::_getText(std::shared_ptr<Run> run, QUrl url) {
    if (!hls::isHttpUrl(url)) throw NetworkError(S::errInvalidScheme() + QStringLiteral(" [playlist ") + url.scheme() + QLatin1Char(']'));
    if (run->fetcher) co_return co_await run->fetcher->fetchText(url);
    co_return co_await _fetchText(run, url);
}

QCoro::Task<QByteArray> HlsDownloadEngine::_getBytes(std::shared_ptr<Run> run, QUrl url, std::optional<QString> range) {
    if (!hls::isHttpUrl(url)) throw NetworkError(S::errInvalidScheme() + QStringLiteral(" [segment ") + url.scheme() + QLatin1Char(']'));
    if (run->fetcher) co_return co_await run->fetcher->fetchBytes(url, range);
    co_return co_await _fetchSegmentHttp(run, url, range);
}

namespace {

QCoro::Task<QString> fetchTextOn(std::shared_ptr<HttpClient> client, QUrl url, HttpHeaderList headers) {
    HttpResponse response = co_await client->get(url, std::move(headers));
    if (response.status != 200) {
        response.body->cancel();
        throw NetworkError(S::errServerReturned(response.status) + bracketed("playlist", url));
    }
    QByteArray body;
    while (const auto block = co_await response.body->next(kBlock)) body.append(*block);
    co_return decodeBody(body, response.header(QStringLiteral("Content-Type")));
}

QCoro::Task<QByteArray> fetchBytesOn(std::shared_ptr<HttpClient> client, QUrl url, HttpHeaderList headers,
                                     std::optional<QString> range) {
    if (range) headers.append({QByteArrayLiteral("Range"), range->toLatin1()});
    HttpResponse response = co_await client->get(url, std::move(headers));
    if (response.status != 200 && response.status != 206) {
        response.body->cancel();
        throw NetworkError(S::errServerReturned(response.status) + bracketed("segment", url));
    }
    const auto asked = range ? hls::parseRange(*range) : std::nullopt;
    QByteArray out;
    if (response.status == 200 && asked) {
        // The server ignored the Range header and sends the whole resource: keep only the bytes
        // asked for and stop reading once they are in.
        const qint64 needed = asked->last + 1;
        out.reserve(std::min<qint64>(asked->last - asked->first + 1, 256 * kBlock));
        qint64 offset = 0;
        while (offset < needed) {
            const auto block = co_await response.body->next(kBlock);
            if (!block) break;
            const qint64 from = std::max<qint64>(asked->first - offset, 0);
            const qint64 to = std::min<qint64>(needed - offset, block->size());
            if (from < to) out.append(block->constData() + from, to - from);
            offset += block->size();
        }
        response.body->cancel();
        if (offset < needed)
            throw NetworkError(S::errConnectionDropped(sizeText(offset), sizeText(needed)) + bracketed("segment", url));
        co_return out;
    }
    if (response.contentLength) out.reserve(std::min<qint64>(*response.contentLength, 256 * kBlock));
    while (const auto block = co_await response.body->next(kBlock)) out.append(*block);
    co_return out;
}

} // namespace

QCoro::Task<QString> HlsDownloadEngine::_fetchText(std::shared_ptr<Run> run, QUrl url) {
    try {
        co_return co_await withTimeout(fetchTextOn(run->client, url, run->headersFor(url)),
                                       std::chrono::milliseconds(kPlaylistLimit), QStringLiteral("playlist"));
    } catch (const TimeoutError &) {
        run->replaceClient();
        throw;
    }
}

QCoro::Task<QByteArray> HlsDownloadEngine::_fetchSegmentHttp(std::shared_ptr<Run> run, QUrl url, std::optional<QString> range) {
    try {
        co_return co_await withTimeout(fetchBytesOn(run->client, url, run->headersFor(url), range),
                                       std::chrono::milliseconds(kSegmentLimit), QStringLiteral("segment"));
    } catch (const TimeoutError &) {
        run->replaceClient();
        throw;
    }
}

QCoro::Task<QByteArray> HlsDownloadEngine::_fetchSegmentWithRetry(std::shared_ptr<Run> run, _Segment segment) {
    const QUrl url(segment.url);
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        try {
            co_return co_await _getBytes(run, url, segment.range);
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt + 1 >= kAttempts) std::rethrow_exception(failure);
        co_await delay(std::chrono::milliseconds(std::clamp(500 * (attempt + 1), 500, 4000)));
    }
}

QCoro::Task<QByteArray> HlsDownloadEngine::_keyFor(std::shared_ptr<Run> run, QString keyUrl) {
    if (const auto it = run->keyCache.constFind(keyUrl); it != run->keyCache.constEnd()) co_return *it;
    const QByteArray key = co_await _getBytes(run, QUrl(keyUrl), std::nullopt);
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

std::optional<QString> HlsDownloadEngine::_bestVariant(const QString &text, const QUrl &base) {
    static const QRegularExpression bandwidthRe(QStringLiteral("BANDWIDTH=(\\d+)"));
    QStringList lines;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (!line.isEmpty()) lines.append(line);
    }
    qint64 best = -1;
    std::optional<QString> variant;
    for (int i = 0; i < lines.size(); ++i) {
        if (!lines[i].startsWith(QLatin1String("#EXT-X-STREAM-INF"))) continue;
        const auto m = bandwidthRe.match(lines[i]);
        const qint64 bandwidth = m.hasMatch() ? m.captured(1).toLongLong() : 0;
        if (i + 1 >= lines.size()) continue;
        const QString &next = lines[i + 1];
        if (next.startsWith(QLatin1Char('#'))) continue;
        if (bandwidth >= best) {
            best = bandwidth;
            variant = _resolve(base, next);
        }
    }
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

    if (text.contains(QLatin1String("SAMPLE-AES"))) throw AppError(S::errExtractionFailed());

    Resolved out;
    const auto sequenceMatch = sequenceRe.match(text);
    qint64 sequence = sequenceMatch.hasMatch() ? sequenceMatch.captured(1).toLongLong() : 0;

    const QStringList rawLines = text.split(QLatin1Char('\n'));
    for (const QString &raw : rawLines) {
        const QString line = raw.trimmed();
        if (!line.startsWith(QLatin1String("#EXT-X-MAP:"))) continue;
        const auto uri = uriRe.match(line);
        if (!uri.hasMatch()) continue;
        out.fmp4 = true;
        out.segments.append(_Segment{_resolve(base, uri.captured(1)), std::nullopt, std::nullopt, std::nullopt, 0});
        break;
    }

    std::optional<QString> pendingRange;
    qint64 nextOffset = 0;
    std::optional<QString> keyUrl;
    std::optional<QByteArray> iv;
    for (const QString &raw : rawLines) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) continue;
        if (line.startsWith(QLatin1String("#EXT-X-KEY"))) {
            const auto method = methodRe.match(line);
            if (!method.hasMatch()) throw AppError(S::errExtractionFailed());
            if (method.captured(1) == QLatin1String("NONE")) {
                keyUrl.reset();
                iv.reset();
            } else if (method.captured(1) == QLatin1String("AES-128")) {
                const auto uri = uriRe.match(line);
                if (!uri.hasMatch()) throw AppError(S::errExtractionFailed());
                keyUrl = _resolve(base, uri.captured(1));
                const auto ivMatch = ivRe.match(line);
                if (ivMatch.hasMatch())
                    iv = _hexBytes(ivMatch.captured(1));
                else
                    iv.reset();
            } else {
                throw AppError(S::errExtractionFailed());
            }
            continue;
        }
        if (line.startsWith(QLatin1String("#EXT-X-BYTERANGE:"))) {
            const auto m = rangeRe.match(line);
            if (!m.hasMatch()) continue;
            const qint64 length = m.captured(1).toLongLong();
            if (m.capturedLength(2) > 0) nextOffset = m.captured(2).toLongLong();
            pendingRange = QStringLiteral("bytes=%1-%2").arg(nextOffset).arg(nextOffset + length - 1);
            nextOffset += length;
            continue;
        }
        if (line.startsWith(QLatin1Char('#'))) continue;
        out.segments.append(_Segment{_resolve(base, line), pendingRange, keyUrl, iv, sequence});
        ++sequence;
        pendingRange.reset();
    }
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
// Decryption and files

QByteArray HlsDownloadEngine::_decryptSegment(const QByteArray &data, const QByteArray &key, const QByteArray &iv) {
    if (key.size() != 16) throw AppError(QStringLiteral("AES-128 key must be 16 bytes, got %1").arg(key.size()));
    if (iv.size() != 16) throw AppError(QStringLiteral("AES-128 IV must be 16 bytes, got %1").arg(iv.size()));
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) throw AppError(QStringLiteral("AES-128 decryption failed"));
    const auto *keyBytes = reinterpret_cast<const unsigned char *>(key.constData());
    const auto *ivBytes = reinterpret_cast<const unsigned char *>(iv.constData());
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, keyBytes, ivBytes) != 1)
        throw AppError(QStringLiteral("AES-128 decryption failed"));
    QByteArray out(data.size() + 16, Qt::Uninitialized);
    auto *outBytes = reinterpret_cast<unsigned char *>(out.data());
    int length = 0;
    int tail = 0;
    // EVP lengths are int: feed the segment in slices below 2 GiB.
    qint64 offset = 0;
    qint64 produced = 0;
    while (offset < data.size()) {
        const int slice = int(std::min<qint64>(data.size() - offset, 1 << 30));
        if (EVP_DecryptUpdate(ctx.get(), outBytes + produced, &length,
                              reinterpret_cast<const unsigned char *>(data.constData()) + offset, slice) != 1)
            throw AppError(QStringLiteral("AES-128 decryption failed"));
        offset += slice;
        produced += length;
    }
    if (EVP_DecryptFinal_ex(ctx.get(), outBytes + produced, &tail) != 1)
        throw AppError(QStringLiteral("AES-128 decryption failed: bad padding"));
    out.resize(produced + tail);
    return out;
}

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
        if (!run->part.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw FilesystemError(run->part.errorString());
        run->sampleMs = Clock::monotonicMs();
        run->sampleBytes = 0;
        run->speed = 0;

        const qsizetype total = resolved.segments.size();
        bool cancelled = false;
        for (const _Segment &segment : resolved.segments) {
            if (self->_isCancelled(run->taskId)) {
                cancelled = true;
                break;
            }
            while (self->_isPaused(run->taskId) && !self->_isCancelled(run->taskId)) co_await delay(kPauseLook);
            if (self->_isCancelled(run->taskId)) {
                cancelled = true;
                break;
            }

            QByteArray bytes = co_await _fetchSegmentWithRetry(run, segment);
            if (self->_isCancelled(run->taskId)) {
                cancelled = true;
                break;
            }
            if (segment.keyUri) {
                const QByteArray key = co_await _keyFor(run, *segment.keyUri);
                bytes = _decryptSegment(bytes, key, segment.iv ? *segment.iv : _sequenceIv(segment.sequence));
            }
            if (!bytes.isEmpty() && run->part.write(bytes) != bytes.size()) throw FilesystemError(run->part.errorString());
            run->written += bytes.size();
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
    if (run->client) run->client->close();
    if (run->fetcher) {
        co_await disposeQuietly(run->fetcher.get());
        run->fetcher.reset();
    }
    self->_cancelled.remove(run->taskId);
    self->_paused.remove(run->taskId);
}

} // namespace zorbel
