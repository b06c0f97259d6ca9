#pragma once

// WebViewVideoSniffer: the hidden-page sniffer on QtWebEngine (the interface and what each call
// answers are in services/social/video_sniffer.h).
//
// How it works:
//   - each call makes its own off-the-record QWebEngineProfile (mobile Chrome user agent, request
//     interception on that profile when the call watches requests) and one QWebEnginePage on it,
//     never shown but marked visible and muted; page, profile, interceptor and timers are deleted
//     before the call returns, on every path;
//   - the cookie jar that outlives the calls is the sniffer's own mirror: every cookie a page's
//     jar adds or removes is copied into it (and into the jars of the other calls running), and
//     each new page's jar starts as a copy of it. cookieHeaderFor reads the mirror;
//   - every script (the caller's page-value script, the play nudge) runs in
//     QWebEngineScript::ApplicationWorld: it sees the page's DOM but none of the page's own
//     JavaScript globals, and the page's scripts see nothing of ours. A page-value script therefore
//     reads the document (elements, attributes, the text of <script> tags), not page variables,
//     unless its caller asks for the page's own world (readPageOwnValue) to read a value the
//     page's scripts made. No object of ours is ever put in a page: answers come back through the
//     engine;
//   - the waits (800 ms poll, 2 s nudge, the settle time and the limits) run on Clock, so tests
//     speed them up.

#include <QList>
#include <QNetworkCookie>
#include <QObject>
#include <QPointer>

#include <memory>

#include "services/social/video_sniffer.h"

class QWebEngineProfile;

namespace zorbel::web {

class WebViewVideoSniffer : public QObject, public social::VideoSniffer {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kPollInterval{800};
    static constexpr std::chrono::milliseconds kNudgeInterval{2000};
    static constexpr std::chrono::milliseconds kPageValueLimit{20000};
    static constexpr std::chrono::milliseconds kFirstRequestLimit{15000};
    static constexpr const char *kUserAgent =
        "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile "
        "Safari/537.36";
    static constexpr const char *kPlayNudge =
        "document.querySelectorAll('video,audio').forEach(v => { v.muted = true; v.play().catch(()=>{}); });";

    WebViewVideoSniffer();
    ~WebViewVideoSniffer() override;

    QCoro::Task<std::optional<QString>> readPageValue(QUrl pageUrl, QString script, bool useStoredCookies = false,
                                                      bool allowAutoplay = false) override;
    QCoro::Task<std::optional<QString>> readPageOwnValue(QUrl pageUrl, QString script, bool useStoredCookies = false,
                                                         bool allowAutoplay = false) override;
    QCoro::Task<std::optional<QString>> sniffMatchingRequestUrl(QUrl pageUrl) override;
    QCoro::Task<QStringList> collectMatchingRequestUrls(QUrl pageUrl, std::function<bool(const QString &)> test,
                                                        std::chrono::milliseconds limit, std::optional<QString> nudgeJs = std::nullopt,
                                                        std::chrono::milliseconds settle = std::chrono::seconds(5),
                                                        bool useStoredCookies = false) override;
    QCoro::Task<std::optional<QString>> cookieHeaderFor(QUrl url) override;

    // Seeds the jar from CookieStore for the URL when the jar holds no cookie for it: each
    // "name=value" part of the stored header as a cookie of "." and the site's root domain, path
    // "/", secure on an https page, lasting until the program ends.
    QCoro::Task<void> _restoreCookiesIfJarEmpty(QUrl url);

    // The mirror's cookies that a request to the URL would carry, in the jar's order.
    QList<QNetworkCookie> _cookiesFor(const QUrl &url) const;
    // Forgets the mirror (tests).
    void _clearJarForTests() { _jar.clear(); }

    // Every object of the calls in progress (pages, profiles, interceptors, timers) lives under
    // this one; it has no children once every call has returned.
    const QObject &_callObjects() const { return _calls; }
    // Ends every call in progress at once, its page and profile deleted here (the program's end:
    // they must go before QtWebEngine does). Each call then returns what it has found so far.
    void _endAll();

    struct Call;

private:
    QCoro::Task<std::optional<QString>> _readValue(QUrl pageUrl, QString script, bool useStoredCookies, bool allowAutoplay,
                                                   quint32 world);
    QCoro::Task<std::shared_ptr<Call>> _open(QUrl pageUrl, bool intercept, bool needsGesture);
    QCoro::Task<void> _close(std::shared_ptr<Call> call);
    void _mirrorAdded(QWebEngineProfile *from, const QNetworkCookie &cookie);
    void _mirrorRemoved(QWebEngineProfile *from, const QNetworkCookie &cookie);

    QObject _calls;
    QList<QNetworkCookie> _jar; // the mirror, in the order the cookies were first set
    QList<QPointer<QWebEngineProfile>> _profiles; // the jars of the calls running
    QList<std::shared_ptr<Call>> _running;
    bool _quitHooked = false;
};

} // namespace zorbel::web
