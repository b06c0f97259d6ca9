/*
 * Downloads text and bytes by running fetch() inside a loaded web page, so that a request goes out
 * from that page's document. init must come first: it builds the off-the-record profile, the page
 * and the channel bridge, then waits for the load. A request then registers a promise under a
 * fresh id, runs a generated script in the isolated world and waits; the script posts a JSON reply
 * over the bridge, and the id in it leads back to the promise. The state shared by these steps
 * sits behind a shared pointer, which coroutines copy so that it outlives the fetcher while they
 * wait.
 */
#include "web/browser_fetcher.h"

#include "core/async.h"
#include "core/clock.h"
#include "core/format.h"
#include "l10n/strings.h"
#include "core/app_error.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <map>

namespace zorbel {

namespace {

// A JSON literal of a text, safe to paste into a script: quotes, backslashes, control characters
// and everything outside ASCII (U+2028 included) are escaped by the encoder.
QString jsLiteral(const QString &text) {
    return QString::fromStdString(Json(text.toStdString()).dump(-1, ' ', true));
}

// Wraps a promise in a task, the form handed to withTimeout. The promise is taken by value so that
// the coroutine frame holds its own copy for as long as the wait lasts.
template <typename T>
QCoro::Task<T> awaitPromise(Promise<T> p) {
    if constexpr (std::is_void_v<T>) {
        co_await p;
    } else {
        co_return co_await p;
    }
}

// Set-up of the bridge, run in the isolated world of every document before the page's scripts: a
// promise of the channel object that the fetch scripts await.
const char *kBridgeSetup = R"JS(
(function () {
  if (window.__zorbelBridge) return;
  window.__zorbelBridge = new Promise(function (resolve) {
    new QWebChannel(qt.webChannelTransport, function (channel) { resolve(channel.objects.zorbelBridge); });
  });
})();
)JS";

// The library text comes first because the set-up calls QWebChannel. If the resource cannot be
// opened, the constructor is undefined, the bridge promise rejects, and a fetch script returns
// without posting; the request then ends by its time limit.
QString bridgeScriptSource() {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString source;
    if (file.open(QIODevice::ReadOnly)) source = QString::fromUtf8(file.readAll());
    return source + QLatin1Char('\n') + QString::fromLatin1(kBridgeSetup);
}

} // namespace

// The pointers are QPointers, so they turn null once Qt deletes the object; the bridge is a child
// of the page and goes with it. An entry of _pending lives until its reply arrives or its request
// times out.
struct BrowserFetcher::State {
    QPointer<QWebEngineProfile> profile;
    QPointer<QWebEnginePage> _webview;
    QPointer<BrowserFetcherBridge> bridge;
    QMetaObject::Connection _messages;
    std::map<QString, Promise<Json>> _pending;
    int _nextId = 0;

    // Matches a message to its waiting request. Text that is no JSON object, lacks a true
    // "__zorbel" or has no known string id is dropped silently. The type checks stand before get()
    // because get() throws on a mismatched type.
    void onMessage(const QString &message) {
        Json obj;
        try {
            obj = json::parse(message.toUtf8());
        } catch (const std::exception &) {
            return;
        }
        if (!obj.is_object()) return;
        const auto marker = obj.find("__zorbel");
        if (marker == obj.end() || !marker->is_boolean() || !marker->get<bool>()) return;
        const auto id = obj.find("id");
        if (id == obj.end() || !id->is_string()) return;
        const auto pending = _pending.find(QString::fromStdString(id->get<std::string>()));
        if (pending == _pending.end()) return;
        // The promise is copied out before the erase invalidates the iterator. With the entry
        // gone, a second message of the same id finds nothing and cannot settle the promise twice.
        Promise<Json> completer = pending->second;
        _pending.erase(pending);
        // Settled from the event loop, never from inside the page's message dispatch, so that the
        // waiting run may close the page when it goes on.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [completer, obj]() mutable { completer.resolve(obj); }, Qt::QueuedConnection);
    }
};

BrowserFetcher::BrowserFetcher() : _s(std::make_shared<State>()) {}

// After dispose the pointers are null and nothing is left to delete here. Otherwise the page is
// queued before the profile, which a page needs for its whole life.
BrowserFetcher::~BrowserFetcher() {
    QObject::disconnect(_s->_messages);
    if (_s->_webview) _s->_webview->deleteLater();
    if (_s->profile) _s->profile->deleteLater();
}

QCoro::Task<void> BrowserFetcher::init(QUrl pageUrl) {
    auto s = _s;
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        throw AppError(QStringLiteral("The in-page fetcher needs a GUI application"));
    // The page is a request like any other: http and https only.
    if (!hls::isHttpUrl(pageUrl)) throw NetworkError(S::errInvalidScheme() + QStringLiteral(" [page]"));

    // A profile without a storage name is off the record: nothing of it reaches the disk and it
    // shares no cookie with any other page of the program.
    s->profile = new QWebEngineProfile();
    s->_webview = new QWebEnginePage(s->profile.data());
    // The registered name must equal the one the set-up script reads from channel.objects, and the
    // world must be the one the scripts run in. Scripts of the page itself run in another world
    // and do not see the bridge.
    auto *channel = new QWebChannel(s->_webview.data());
    s->bridge = new BrowserFetcherBridge(s->_webview.data());
    channel->registerObject(QStringLiteral("zorbelBridge"), s->bridge.data());
    s->_webview->setWebChannel(channel, QWebEngineScript::ApplicationWorld);

    QWebEngineScript bridgeScript;
    bridgeScript.setName(QStringLiteral("zorbel-bridge"));
    bridgeScript.setSourceCode(bridgeScriptSource());
    bridgeScript.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridgeScript.setWorldId(QWebEngineScript::ApplicationWorld);
    bridgeScript.setRunsOnSubFrames(false);
    s->_webview->scripts().insert(bridgeScript);

    // The handler holds the state weakly, so the connection does not prolong its life; a message
    // that comes after the state is gone does nothing.
    std::weak_ptr<State> weak = s;
    s->_messages = QObject::connect(s->bridge.data(), &BrowserFetcherBridge::posted, s->bridge.data(),
                                    [weak](const QString &message) {
                                        if (auto st = weak.lock()) st->onMessage(message);
                                    });

    Promise<void> loaded;
    // Connected before load() so that the signal cannot be missed. The success flag is ignored: a
    // failed load ends the wait just as a finished one does.
    const auto loadConnection = QObject::connect(s->_webview.data(), &QWebEnginePage::loadFinished, s->_webview.data(),
                                                 [loaded](bool) mutable { loaded.resolve(); });
    s->_webview->load(pageUrl);
    try {
        co_await withTimeout(awaitPromise(loaded), kPageLoadLimit, QStringLiteral("page load"));
    } catch (const TimeoutError &) {
        // A page that is still loading is no failure: requests run in whatever state it reached.
    }
    QObject::disconnect(loadConnection);
}

void BrowserFetcher::handleMessage(const QString &message) { _s->onMessage(message); }

// Builds the script of one request. Its reply holds "error", "tooLarge", "text", or "b64" with the
// status and the count of bytes seen, which is what fetchText and fetchBytes look for. Without a
// range, a declared length above the cap ends the request before the body is read; the count of
// kept bytes still guards against a missing or wrong length.
QString BrowserFetcher::fetchScript(const QString &id, const QUrl &url, bool binary, const std::optional<QString> &range,
                                    qint64 cap) {
    // The body is read piece by piece: only the bytes to keep are held, and the reading stops past
    // the cap or once a range's bytes are in.
    QString script = QStringLiteral(R"JS(
(async function () {
  const id = %1, url = %2, range = %3, binary = %4, cap = %5, first = %6, length = %7;
  let bridge = null;
  const post = function (message) {
    message.__zorbel = true;
    message.id = id;
    bridge.post(JSON.stringify(message));
  };
  try {
    bridge = await window.__zorbelBridge;
  } catch (e) {
    return;
  }
  try {
    const options = { credentials: 'omit' };
    if (range !== null) options.headers = { 'Range': range };
    const response = await fetch(url, options);
    const reader = response.body ? response.body.getReader() : null;
    const stop = function () {
      if (reader) reader.cancel().catch(function () {});
    };
    if (!response.ok) {
      stop();
      post({ error: 'HTTP ' + response.status });
      return;
    }
    const whole = range !== null && response.status !== 206;
    const skip = whole ? first : 0;
    const want = range !== null ? length : -1;
    const declared = response.headers.get('Content-Length');
    if (range === null && declared !== null && Number(declared) > cap) {
      stop();
      post({ tooLarge: true });
      return;
    }
    const pieces = [];
    let seen = 0, kept = 0;
    while (reader && (want < 0 || kept < want)) {
      const next = await reader.read();
      if (next.done) break;
      const value = next.value;
      const from = seen < skip ? Math.min(value.length, skip - seen) : 0;
      seen += value.length;
      let piece = value.subarray(from);
      if (want >= 0 && piece.length > want - kept) piece = piece.subarray(0, want - kept);
      if (piece.length === 0) continue;
      kept += piece.length;
      if (kept > cap) {
        stop();
        post({ tooLarge: true });
        return;
      }
      pieces.push(piece);
    }
    if (want >= 0) stop();
    const bytes = new Uint8Array(kept);
    let at = 0;
    for (const piece of pieces) {
      bytes.set(piece, at);
      at += piece.length;
    }
    if (!binary) {
      post({ text: new TextDecoder().decode(bytes) });
      return;
    }
    const parts = [];
    for (let i = 0; i < bytes.length; i += 0x8000)
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    post({ b64: btoa(parts.join('')), status: response.status, seen: seen });
  } catch (e) {
    post({ error: String(e) });
  }
})();
)JS");
    // Offsets for a server that ignores the range and answers with the whole body. For bytes 100
    // to 199, first is 100 and length 100: a first piece of 150 bytes loses 100 and leaves 50, and
    // the next gives at most 50 more.
    const auto asked = range ? hls::parseRange(*range) : std::nullopt;
    // One arg() call fills all places in a single pass. Chained calls would take a percent escape
    // in the encoded URL, such as %20, for a placeholder.
    return script.arg(jsLiteral(id), jsLiteral(url.toString(QUrl::FullyEncoded)),
                      range ? jsLiteral(*range) : QStringLiteral("null"),
                      binary ? QStringLiteral("true") : QStringLiteral("false"), QString::number(cap),
                      QString::number(asked ? asked->first : 0),
                      QString::number(asked ? asked->last - asked->first + 1 : 0));
}

QCoro::Task<Json> BrowserFetcher::_callFetch(QUrl url, qint64 cap, bool binary, std::optional<QString> range) {
    auto s = _s;
    // Null before init and after dispose, so a request outside that span fails at once.
    if (!s->_webview) throw NetworkError(S::errExtractionFailed());

    const QString id = QStringLiteral("f") + QString::number(s->_nextId++);
    Promise<Json> completer;
    // Registered before the script runs, so that the reply finds its entry.
    s->_pending[id] = completer;
    s->_webview->runJavaScript(fetchScript(id, url, binary, range, cap), QWebEngineScript::ApplicationWorld);
    try {
        co_return co_await withTimeout(awaitPromise(completer), kRequestLimit, QStringLiteral("in-page fetch"));
    } catch (const TimeoutError &) {
    }
    // A reply that comes after the limit finds no entry and is dropped. The timeout is returned in
    // the shape of a script failure, so callers handle both in one place.
    s->_pending.erase(id);
    Json timeout = Json::object();
    timeout["error"] = "timeout";
    co_return timeout;
}

namespace {

// The result must hold "error": operator[] on a const object does not add a missing key. Both
// callers check this first.
[[noreturn]] void failWith(const Json &result, const QUrl &url) {
    const auto &error = result["error"];
    const QString text = error.is_string() ? QString::fromStdString(error.get<std::string>())
                                           : QString::fromStdString(error.dump());
    throw NetworkError(text + QStringLiteral(" [") + url.host() + QLatin1Char(']'));
}

QString stringEntry(const Json &result, const char *key) {
    const auto it = result.find(key);
    if (it == result.end() || !it->is_string()) return {};
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

QCoro::Task<QString> BrowserFetcher::fetchText(QUrl url, qint64 cap) {
    const Json result = co_await _callFetch(url, cap);
    if (result.contains("error")) failWith(result, url);
    if (result.contains("tooLarge")) throw hls::BodyTooLarge();
    co_return stringEntry(result, "text");
}

QCoro::Task<QByteArray> BrowserFetcher::fetchBytes(QUrl url, std::optional<QString> range, qint64 cap) {
    // Both ends are inclusive, so a span of 0 to 99 passes a cap of 100 (99 is below it) and 0 to
    // 100 is refused.
    const auto asked = range ? hls::parseRange(*range) : std::nullopt;
    // A range of more bytes than may be kept is not asked for.
    if (asked && asked->last - asked->first >= cap) throw hls::BodyTooLarge();
    const Json result = co_await _callFetch(url, cap, true, range);
    if (result.contains("error")) failWith(result, url);
    if (result.contains("tooLarge")) throw hls::BodyTooLarge();
    QByteArray body = QByteArray::fromBase64(stringEntry(result, "b64").toLatin1());
    // An answer that ended before the asked bytes were in.
    if (asked && body.size() < asked->last - asked->first + 1) {
        const auto status = result.find("status");
        const auto seen = result.find("seen");
        // Without a 206 the body was counted from byte 0, so progress is measured that way too. If
        // bytes 100 to 199 were asked and a whole body ended after 150, the error tells of 150 out
        // of 200; a 206 that ended after 50 gives 50 out of 100.
        const bool whole = status != result.end() && status->is_number_integer() && status->get<int>() != 206;
        const qint64 got = whole && seen != result.end() && seen->is_number() ? qint64(seen->get<double>()) : body.size();
        const qint64 needed = whole ? asked->last + 1 : asked->last - asked->first + 1;
        throw NetworkError(S::errConnectionDropped(sizeText(got), sizeText(needed)) + QStringLiteral(" [") + url.host() +
                           QLatin1Char(']'));
    }
    co_return body;
}

// Requests still waiting are not settled here; with the messages disconnected they run into their
// time limit. Clearing the pointers makes later requests fail at once and a second dispose do
// nothing.
QCoro::Task<void> BrowserFetcher::dispose() {
    auto s = _s;
    QObject::disconnect(s->_messages);
    s->_messages = {};
    // Deferred, page before profile: a dispose may run inside one of the page's own signals.
    if (s->_webview) s->_webview->deleteLater();
    if (s->profile) s->profile->deleteLater();
    s->_webview = nullptr;
    s->profile = nullptr;
    co_return;
}

} // namespace zorbel
