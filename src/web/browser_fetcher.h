#pragma once

// BrowserFetcher: the in-page fetcher of the HLS engine on QtWebEngine (the interface and what it
// does are in services/hls/hls_page_fetcher.h).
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

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "services/hls/hls_page_fetcher.h"

class QWebChannel;
class QWebEnginePage;
class QWebEngineProfile;

namespace zorbel {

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
    QCoro::Task<QString> fetchText(QUrl url, qint64 cap) override;
    QCoro::Task<QByteArray> fetchBytes(QUrl url, std::optional<QString> range, qint64 cap) override;
    QCoro::Task<void> dispose() override;

    // One request in the page: the reply object of its script, or {"error": "timeout"} after 30 s.
    // The script reads the body piece by piece and gives up past `cap` kept bytes ({"tooLarge": true}).
    QCoro::Task<Json> _callFetch(QUrl url, qint64 cap, bool binary = false, std::optional<QString> range = {});

    // A message of the bridge (a JSON text). Anything but an object whose "__zorbel" is true and
    // whose "id" is a pending request is ignored.
    void handleMessage(const QString &message);

    struct State;

private:
    // The fetch script of one request.
    static QString fetchScript(const QString &id, const QUrl &url, bool binary, const std::optional<QString> &range, qint64 cap);

    std::shared_ptr<State> _s;
};

} // namespace zorbel
