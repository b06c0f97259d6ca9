#pragma once

// The in-page fetcher of the HLS engine: the playlist, segment and key requests of one HLS run made
// from inside the referring web page (its origin, the browser's own request headers, no cookies)
// instead of from our HTTP client.
//
// HlsPageFetcher is the small interface the engine talks to. The real one, BrowserFetcher on
// QtWebEngine, lives in the web library (src/web) so that the engine does not carry the web engine:
// the program installs its factory on its HLS engine at start (web::initialize) through
// HlsDownloadEngine::setFetcherFactory. Without a factory (the tools, the engine's tests) a run with
// a Referer uses its own HTTP client, as when the page cannot be opened. Tests of the engine can
// hand it a fake the same way.

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include <optional>

#include <qcoro/qcorotask.h>

namespace zorbel {

namespace hls {

// The two ends of a "bytes=<first>-<last>" range, as fetchBytes takes it.
struct ByteRange {
    qint64 first = 0;
    qint64 last = 0;
};

// nullopt when the text is not of that form or last < first.
inline std::optional<ByteRange> parseRange(const QString &range) {
    static const QRegularExpression re(QStringLiteral("^bytes=(\\d+)-(\\d+)\\z"));
    const auto m = re.match(range);
    if (!m.hasMatch()) return std::nullopt;
    ByteRange r{m.captured(1).toLongLong(), m.captured(2).toLongLong()};
    if (r.last < r.first) return std::nullopt;
    return r;
}

// Thrown by a fetcher when a body passes the cap it was given; nothing past the cap is read.
struct BodyTooLarge {};

// A valid http or https URL.
inline bool isHttpUrl(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

} // namespace hls

class HlsPageFetcher {
public:
    virtual ~HlsPageFetcher() = default;

    // Opens the page; completes when it has loaded or its load time (20 s) has passed. Fails when
    // the page cannot be created or navigated.
    virtual QCoro::Task<void> init(QUrl pageUrl) = 0;
    // The body of a GET as text (UTF-8). A failure is a NetworkError "<error> [<host>]"; a body of
    // more than `cap` bytes (stated by its Content-Length or counted as it arrives) throws
    // hls::BodyTooLarge.
    virtual QCoro::Task<QString> fetchText(QUrl url, qint64 cap) = 0;
    // The body of a GET, with a Range header ("bytes=<first>-<last>") when given. With a range only
    // the asked bytes are kept as they arrive (a 206: its first bytes up to the range's length; a
    // 200, from a server that ignored the range: the range's bytes of the whole resource) and the
    // reading stops once they are in; an answer that ends before them fails (NetworkError). More
    // than `cap` bytes to keep throws hls::BodyTooLarge, as fetchText.
    virtual QCoro::Task<QByteArray> fetchBytes(QUrl url, std::optional<QString> range, qint64 cap) = 0;
    // Closes the page. Requests still waiting end by their own time limit.
    virtual QCoro::Task<void> dispose() = 0;
};

} // namespace zorbel
