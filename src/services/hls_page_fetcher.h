#pragma once

// The in-page fetcher of the HLS engine: the playlist, segment and key requests of one HLS run made
// from inside the referring web page (its origin, the browser's own request headers, no cookies)
// instead of from our HTTP client.
//
// HlsPageFetcher is the small interface the engine talks to; BrowserFetcher is the real one on
// QtWebEngine. Tests of the engine can hand it a fake through HlsDownloadEngine::setFetcherFactory.
//
// How BrowserFetcher talks to its page:
//   - an off-screen QWebEnginePage on its own off-the-record QWebEngineProfile, never shown;
//   - the bridge (qwebchannel.js and a small set-up script) and every fetch script run in
//     QWebEngineScript::ApplicationWorld, an isolated JavaScript world the page's own scripts cannot
//     reach: they see neither the channel transport nor our globals, so only our scripts can post;
//   - each fetch script posts one JSON text {"__zorbel": true, "id": "f<n>", ...} through the
//     channel object; the host matches it to the waiting request by id;
//   - every value put into a script (URL, id, range) is written as a JSON literal by the JSON
//     encoder, never pasted as raw text.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/json.h"

class QWebChannel;
class QWebEnginePage;
class QWebEngineProfile;

namespace zorbel {

namespace hls {

// The two ends of a "bytes=<first>-<last>" range, as fetchBytes takes it.
struct ByteRange {
    qint64 first = 0;
    qint64 last = 0;
};

// nullopt when the text is not of that form or last < first.
std::optional<ByteRange> parseRange(const QString &range);

// A valid http or https URL.
bool isHttpUrl(const QUrl &url);

} // namespace hls

class HlsPageFetcher {
public:
    virtual ~HlsPageFetcher() = default;

    // Opens the page; completes when it has loaded or its load time (20 s) has passed. Fails when
    // the page cannot be created or navigated.
    virtual QCoro::Task<void> init(QUrl pageUrl) = 0;
    // The body of a GET as text. A failure is a NetworkError "<error> [<host>]".
    virtual QCoro::Task<QString> fetchText(QUrl url) = 0;
    // The body of a GET, with a Range header ("bytes=<first>-<last>") when given.
    virtual QCoro::Task<QByteArray> fetchBytes(QUrl url, std::optional<QString> range) = 0;
    // Closes the page. Requests still waiting end by their own time limit.
    virtual QCoro::Task<void> dispose() = 0;
};

// The bridge object the page's isolated world calls through QWebChannel.
class BrowserFetcherBridge : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE void post(const QString &message) { emit posted(message); }
signals:
    void posted(const QString &message);
};

class BrowserFetcher : public QObject, public HlsPageFetcher {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPageLoadLimit{20000};
    static constexpr std::chrono::milliseconds kRequestLimit{30000};

    BrowserFetcher();
    ~BrowserFetcher() override;

    QCoro::Task<void> init(QUrl pageUrl) override;
    QCoro::Task<QString> fetchText(QUrl url) override;
    QCoro::Task<QByteArray> fetchBytes(QUrl url, std::optional<QString> range) override;
    QCoro::Task<void> dispose() override;

    // One request in the page: the reply object of its script, or {"error": "timeout"} after 30 s.
    QCoro::Task<Json> _callFetch(QUrl url, bool binary = false, std::optional<QString> range = {});

    // A message of the bridge (a JSON text). Anything but an object whose "__zorbel" is true and
    // whose "id" is a pending request is ignored.
    void handleMessage(const QString &message);

    // The fetch script of one request (exposed for tests).
    static QString fetchScript(const QString &id, const QUrl &url, bool binary, const std::optional<QString> &range);

    struct State;

private:
    std::shared_ptr<State> _s;
};

} // namespace zorbel
