#pragma once

// The hidden-page sniffer: some sites reveal a video's media address only to a real browser that
// runs their scripts and plays the video. VideoSniffer is the interface the site readers call; the
// real one, on QtWebEngine, lives in the web library (src/web) and is installed at start by
// web::initialize(). Without it (the tools, the engine's tests) every call answers none or an
// empty list, as a page that never shows its video would. It never fails towards its caller.

#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace zorbel::social {

class VideoSniffer {
public:
    virtual ~VideoSniffer() = default;

    // The installed sniffer, or one that finds nothing.
    static VideoSniffer &instance();
    // Installs the sniffer (the program at start; tests). Null restores the one that finds nothing.
    static void install(std::shared_ptr<VideoSniffer> sniffer);

    // Evaluates the script in the page every 800 ms after each load until it yields a text other than
    // "", "null" or "undefined"; at most 20 s. The script runs in an isolated world of ours: it sees
    // the page's document but not the page's own JavaScript values, and the page's scripts see
    // nothing of it.
    virtual QCoro::Task<std::optional<QString>> readPageValue(QUrl pageUrl, QString script,
                                                              bool useStoredCookies = false,
                                                              bool allowAutoplay = false) = 0;
    // The same in the page's own world, for a script that reads a value the page's scripts made (a
    // global such as window.playerConfig). Its answer is the page's text like any other; nothing of
    // ours is put in the page. A sniffer without worlds answers it as readPageValue.
    virtual QCoro::Task<std::optional<QString>> readPageOwnValue(QUrl pageUrl, QString script,
                                                                 bool useStoredCookies = false,
                                                                 bool allowAutoplay = false);
    // The first request URL of the page that looks like media; at most 15 s.
    virtual QCoro::Task<std::optional<QString>> sniffMatchingRequestUrl(QUrl pageUrl) = 0;
    // Every distinct request URL the test accepts, in the order first seen; ends `settle` after the
    // first match or at the time limit.
    virtual QCoro::Task<QStringList> collectMatchingRequestUrls(
        QUrl pageUrl, std::function<bool(const QString &)> test, std::chrono::milliseconds limit,
        std::optional<QString> nudgeJs = std::nullopt,
        std::chrono::milliseconds settle = std::chrono::seconds(5), bool useStoredCookies = false) = 0;
    // The hidden pages' cookies for the URL as a Cookie header value, or none.
    virtual QCoro::Task<std::optional<QString>> cookieHeaderFor(QUrl url) = 0;

    // Whether a request URL looks like media (the rule of sniffMatchingRequestUrl).
    static bool looksLikeVideo(const QString &url);
};

} // namespace zorbel::social
