#include "web/web_video_sniffer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>

#include "core/async.h"
#include "core/clock.h"
#include "services/cookie_store.h"
#include "web/cookie_match.h"

namespace zorbel::web {

using namespace std::chrono_literals;

namespace {

// Hands each request URL of the profile's pages to the call, from the event loop.
class RequestWatch : public QWebEngineUrlRequestInterceptor {
public:
    RequestWatch(std::function<void(const QUrl &)> seen, QObject *parent)
        : QWebEngineUrlRequestInterceptor(parent), _seen(std::move(seen)) {}

    void interceptRequest(QWebEngineUrlRequestInfo &info) override {
        // Nothing is changed: every request goes on as the page made it.
        QMetaObject::invokeMethod(parent(), [seen = _seen, url = info.requestUrl()]() { seen(url); }, Qt::QueuedConnection);
    }

private:
    std::function<void(const QUrl &)> _seen;
};

bool sameCookie(const QNetworkCookie &a, const QNetworkCookie &b) {
    return a.hasSameIdentifier(b) && a.value() == b.value() && a.isSecure() == b.isSecure() &&
           a.expirationDate() == b.expirationDate();
}

bool expired(const QNetworkCookie &c) {
    return c.expirationDate().isValid() && c.expirationDate() < QDateTime::currentDateTimeUtc();
}

// Sets a cookie of the mirror in a page's jar as it is: a domain cookie (".site") for the domain
// and its subdomains, a host's own cookie for that host alone.
void putInto(QWebEngineCookieStore *store, QNetworkCookie cookie, bool remove = false) {
    QString host = cookie.domain();
    const bool hostOnly = !host.startsWith(u'.');
    if (!hostOnly) host = host.mid(1);
    if (host.isEmpty()) return;
    const QUrl origin(QStringLiteral("%1://%2/").arg(cookie.isSecure() ? QStringLiteral("https") : QStringLiteral("http"), host));
    if (hostOnly) cookie.setDomain(QString());
    if (remove) store->deleteCookie(cookie, origin);
    else store->setCookie(cookie, origin);
}

} // namespace

// One call's hidden page and everything around it.
struct WebViewVideoSniffer::Call {
    QPointer<QObject> home; // under _calls; parent of the profile, page, interceptor and timers
    QPointer<QWebEngineProfile> profile;
    QPointer<QWebEnginePage> page;
    QPointer<ClockTimer> limit;
    bool done = false;
    Promise<void> finished;
    std::function<void(const QUrl &)> onRequest;

    // Ends the call's wait; later ticks, script answers and requests are ignored.
    void finish() {
        done = true;
        finished.resolve();
    }

    // Deletes the page, then its profile, then the rest; safe to run twice.
    void dispose() {
        done = true;
        if (profile) {
            // The jar's last signals (its end) say nothing about the mirror.
            QObject::disconnect(profile->cookieStore(), nullptr, home, nullptr);
            profile->setUrlRequestInterceptor(nullptr);
        }
        delete page.data(); // the page before its profile
        delete profile.data();
        delete home.data(); // the timers and the interceptor
    }
};

WebViewVideoSniffer::WebViewVideoSniffer() = default;

WebViewVideoSniffer::~WebViewVideoSniffer() = default;

QCoro::Task<std::shared_ptr<WebViewVideoSniffer::Call>> WebViewVideoSniffer::_open(QUrl pageUrl, bool intercept,
                                                                                bool needsGesture) {
    // Only web pages are opened: anything else is a page that cannot start.
    if (!pageUrl.isValid() || (pageUrl.scheme() != QLatin1String("http") && pageUrl.scheme() != QLatin1String("https")))
        co_return std::shared_ptr<Call>();

    if (!_quitHooked && QCoreApplication::instance()) {
        // Pages and profiles go before QtWebEngine itself does at the end of the program.
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &WebViewVideoSniffer::_endAll);
        _quitHooked = true;
    }
    auto call = std::make_shared<Call>();
    _running.append(call);
    call->home = new QObject(&_calls);
    // Without a storage name the profile is off the record: nothing of it reaches the disk.
    call->profile = new QWebEngineProfile(call->home);
    call->profile->setHttpUserAgent(QString::fromLatin1(kUserAgent));
    QWebEngineCookieStore *store = call->profile->cookieStore();
    QWebEngineProfile *profile = call->profile;

    // The page's jar starts as a copy of the mirror (the store holds cookies set before its first
    // load and puts them in place before the page's first request); its changes go back to the mirror.
    connect(store, &QWebEngineCookieStore::cookieAdded, call->home,
            [this, profile](const QNetworkCookie &c) { _mirrorAdded(profile, c); });
    connect(store, &QWebEngineCookieStore::cookieRemoved, call->home,
            [this, profile](const QNetworkCookie &c) { _mirrorRemoved(profile, c); });
    for (const QNetworkCookie &c : std::as_const(_jar))
        if (!expired(c)) putInto(store, c);
    _profiles.append(profile);

    std::weak_ptr<Call> weak = call;
    if (intercept) {
        auto *watch = new RequestWatch(
            [weak](const QUrl &url) {
                if (auto live = weak.lock(); live && !live->done && live->onRequest) live->onRequest(url);
            },
            call->home);
        call->profile->setUrlRequestInterceptor(watch);
    }
    call->page = new QWebEnginePage(call->profile, call->home);
    QWebEngineSettings *settings = call->page->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
    settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, needsGesture);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    call->page->setAudioMuted(true); // a hidden page never plays to the speakers
    call->page->setVisible(true);    // as a page on screen: sites start their players only then
    call->limit = new ClockTimer(call->home);
    call->limit->setSingleShot(true);
    connect(call->limit, &ClockTimer::timeout, call->home, [weak]() {
        if (auto live = weak.lock()) live->finish();
    });
    co_return call;
}

QCoro::Task<void> WebViewVideoSniffer::_close(std::shared_ptr<Call> call) {
    call->done = true;
    co_await delay(0ms); // never inside one of the page's own signals
    _profiles.removeAll(QPointer<QWebEngineProfile>(call->profile));
    _running.removeAll(call);
    call->dispose();
}

void WebViewVideoSniffer::_endAll() {
    const auto running = _running;
    _running.clear();
    for (const auto &call : running) {
        call->dispose();
        call->finish(); // each call returns what it has, at its next turn of the event loop
    }
    _profiles.clear();
}

namespace {

// Starts a periodic timer on every finished load of the page, restarting it each time.
void tickAfterEachLoad(QWebEnginePage *page, ClockTimer *timer, std::chrono::milliseconds interval, QObject *context) {
    QObject::connect(page, &QWebEnginePage::loadFinished, context, [timer, interval](bool) {
        timer->stop();
        timer->start(interval);
    });
}

void start(QWebEnginePage *page, ClockTimer *limit, const QUrl &url, std::chrono::milliseconds within) {
    limit->start(std::max(within, 0ms));
    page->load(url);
}

} // namespace

QCoro::Task<std::optional<QString>> WebViewVideoSniffer::readPageValue(QUrl pageUrl, QString script, bool useStoredCookies,
                                                                       bool allowAutoplay) {
    return _readValue(std::move(pageUrl), std::move(script), useStoredCookies, allowAutoplay, QWebEngineScript::ApplicationWorld);
}

QCoro::Task<std::optional<QString>> WebViewVideoSniffer::readPageOwnValue(QUrl pageUrl, QString script, bool useStoredCookies,
                                                                          bool allowAutoplay) {
    return _readValue(std::move(pageUrl), std::move(script), useStoredCookies, allowAutoplay, QWebEngineScript::MainWorld);
}

QCoro::Task<std::optional<QString>> WebViewVideoSniffer::_readValue(QUrl pageUrl, QString script, bool useStoredCookies,
                                                                    bool allowAutoplay, quint32 world) {
    if (useStoredCookies) {
        auto seeding = _restoreCookiesIfJarEmpty(pageUrl);
        co_await std::move(seeding);
    }
    auto opening = _open(pageUrl, false, !allowAutoplay);
    std::shared_ptr<Call> call = co_await std::move(opening);
    if (!call) co_return std::nullopt;

    auto result = std::make_shared<std::optional<QString>>();
    std::weak_ptr<Call> weak = call;
    auto *poll = new ClockTimer(call->home);
    connect(poll, &ClockTimer::timeout, call->home, [weak, poll, script, result, world]() {
        auto live = weak.lock();
        if (!live || live->done) {
            poll->stop();
            return;
        }
        live->page->runJavaScript(script, world, [weak, poll, result](const QVariant &value) {
            auto live = weak.lock();
            if (!live || live->done || value.typeId() != QMetaType::QString) return; // only a text counts
            const QString text = value.toString();
            if (text.isEmpty() || text == QLatin1String("null") || text == QLatin1String("undefined")) return;
            poll->stop();
            *result = text;
            live->finish();
        });
    });
    tickAfterEachLoad(call->page, poll, kPollInterval, call->home);
    start(call->page, call->limit, pageUrl, kPageValueLimit);
    co_await call->finished;
    auto closing = _close(call);
    co_await std::move(closing);
    co_return std::optional<QString>(*result);
}

QCoro::Task<std::optional<QString>> WebViewVideoSniffer::sniffMatchingRequestUrl(QUrl pageUrl) {
    auto opening = _open(pageUrl, true, false);
    std::shared_ptr<Call> call = co_await std::move(opening);
    if (!call) co_return std::nullopt;

    auto result = std::make_shared<std::optional<QString>>();
    std::weak_ptr<Call> weak = call;
    call->onRequest = [weak, result](const QUrl &url) {
        const QString text = url.toString(QUrl::FullyEncoded);
        if (!looksLikeVideo(text)) return;
        *result = text;
        if (auto live = weak.lock()) live->finish();
    };
    auto *nudge = new ClockTimer(call->home);
    connect(nudge, &ClockTimer::timeout, call->home, [weak, nudge]() {
        auto live = weak.lock();
        if (!live || live->done) {
            nudge->stop();
            return;
        }
        live->page->runJavaScript(QString::fromLatin1(kPlayNudge), QWebEngineScript::ApplicationWorld);
    });
    tickAfterEachLoad(call->page, nudge, kNudgeInterval, call->home);
    start(call->page, call->limit, pageUrl, kFirstRequestLimit);
    co_await call->finished;
    auto closing = _close(call);
    co_await std::move(closing);
    co_return std::optional<QString>(*result);
}

QCoro::Task<QStringList> WebViewVideoSniffer::collectMatchingRequestUrls(QUrl pageUrl, std::function<bool(const QString &)> test,
                                                                         std::chrono::milliseconds limit,
                                                                         std::optional<QString> nudgeJs,
                                                                         std::chrono::milliseconds settle, bool useStoredCookies) {
    if (useStoredCookies) {
        auto seeding = _restoreCookiesIfJarEmpty(pageUrl);
        co_await std::move(seeding);
    }
    auto opening = _open(pageUrl, true, false);
    std::shared_ptr<Call> call = co_await std::move(opening);
    if (!call) co_return QStringList();

    auto found = std::make_shared<QStringList>();
    std::weak_ptr<Call> weak = call;
    auto *settleTimer = new ClockTimer(call->home);
    settleTimer->setSingleShot(true);
    connect(settleTimer, &ClockTimer::timeout, call->home, [weak]() {
        if (auto live = weak.lock()) live->finish();
    });
    auto settleStarted = std::make_shared<bool>(false);
    call->onRequest = [found, test, settleTimer, settle, settleStarted](const QUrl &url) {
        const QString text = url.toString(QUrl::FullyEncoded);
        bool accepted = false;
        try {
            accepted = test && test(text);
        } catch (...) {
            accepted = false; // a test that fails accepts nothing
        }
        if (!accepted || found->contains(text)) return;
        found->append(text);
        if (!*settleStarted) { // the first match only; later matches do not restart it
            *settleStarted = true;
            settleTimer->start(std::max(settle, 0ms));
        }
    };
    const QString nudgeScript = nudgeJs.value_or(QString::fromLatin1(kPlayNudge));
    auto *nudge = new ClockTimer(call->home);
    connect(nudge, &ClockTimer::timeout, call->home, [weak, nudge, nudgeScript]() {
        auto live = weak.lock();
        if (!live || live->done) {
            nudge->stop();
            return;
        }
        live->page->runJavaScript(nudgeScript, QWebEngineScript::ApplicationWorld);
    });
    tickAfterEachLoad(call->page, nudge, kNudgeInterval, call->home);
    start(call->page, call->limit, pageUrl, limit);
    co_await call->finished;
    auto closing = _close(call);
    co_await std::move(closing);
    co_return QStringList(*found);
}

QList<QNetworkCookie> WebViewVideoSniffer::_cookiesFor(const QUrl &url) const { return cookiesFor(_jar, url); }

QCoro::Task<std::optional<QString>> WebViewVideoSniffer::cookieHeaderFor(QUrl url) {
    const QList<QNetworkCookie> cookies = _cookiesFor(url);
    if (cookies.isEmpty()) co_return std::nullopt;
    co_return cookieHeader(cookies);
}

QCoro::Task<void> WebViewVideoSniffer::_restoreCookiesIfJarEmpty(QUrl url) {
    const std::optional<QString> stored = CookieStore::instance().forUrl(url.toString());
    if (!stored || stored->isEmpty()) co_return;
    if (!_cookiesFor(url).isEmpty()) co_return;
    const QString domain = QStringLiteral(".") + CookieStore::rootDomain(url.host());
    for (const QString &part : stored->split(u';')) {
        const qsizetype eq = part.indexOf(u'=');
        if (eq <= 0) continue; // no "=", or no name before it
        const QString name = part.left(eq).trimmed();
        const QString value = part.mid(eq + 1).trimmed();
        if (name.isEmpty() || value.isEmpty()) continue;
        QNetworkCookie cookie(name.toUtf8(), value.toUtf8());
        cookie.setDomain(domain);
        cookie.setPath(QStringLiteral("/"));
        // Secure on an https site; an http page (a test's local site) would never send it otherwise.
        cookie.setSecure(url.scheme() == QLatin1String("https"));
        _mirrorAdded(nullptr, cookie); // no expiry: it lasts until the program ends
    }
}

void WebViewVideoSniffer::_mirrorAdded(QWebEngineProfile *from, const QNetworkCookie &cookie) {
    bool known = false;
    for (QNetworkCookie &c : _jar) {
        if (!c.hasSameIdentifier(cookie)) continue;
        if (sameCookie(c, cookie)) return;
        c = cookie;
        known = true;
        break;
    }
    if (!known) _jar.append(cookie);
    for (const auto &p : std::as_const(_profiles))
        if (p && p != from) putInto(p->cookieStore(), cookie);
}

void WebViewVideoSniffer::_mirrorRemoved(QWebEngineProfile *from, const QNetworkCookie &cookie) {
    for (qsizetype i = 0; i < _jar.size(); ++i) {
        if (!sameCookie(_jar[i], cookie) && !(_jar[i].hasSameIdentifier(cookie) && _jar[i].value() == cookie.value())) continue;
        _jar.removeAt(i);
        for (const auto &p : std::as_const(_profiles))
            if (p && p != from) putInto(p->cookieStore(), cookie, true);
        return;
    }
}

} // namespace zorbel::web
