// The hidden-page roads of the Facebook, TikTok, Instagram and Threads readers, on the real
// QtWebEngine sniffer: pages that show their video only to a running page script. The reader's
// own requests see sign-in walls or empty pages (they reach the fake sites through HttpClient's
// host override); the hidden pages, told apart by their mobile Chrome user agent, get pages whose
// scripts make the media address, and reach the same fake sites through WebHosts.

#include <gtest/gtest.h>

#include <QFile>

#include "core/clock.h"
#include "core/http_client.h"
#include "l10n/strings.h"
#include "core/app_error.h"
#include "services/cookie_store.h"
#include "services/social/facebook.h"
#include "services/social/instagram.h"
#include "services/social/social_fetch.h"
#include "services/social/threads.h"
#include "services/social/tiktok.h"
#include "services/social/video_sniffer.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "support/web_hosts.h"
#include "web/web_engine.h"
#include "web/web_video_sniffer.h"

using namespace zorbel;
using namespace zorbel::social;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::TestHttpServer;
using zorbel::test::WebHosts;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

QByteArray fixture(const char *site, const char *name) {
    QFile file(qEnvironmentVariable("ZORBEL_SOURCE_DIR") + q("/tests/services/social/fixtures/") + q(site) +
               QLatin1Char('/') + q(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << site << "/" << name;
    return file.readAll();
}

Response htmlPage(QByteArray body) { return Response::text(200, std::move(body), "text/html; charset=utf-8"); }

// The hidden pages pose as mobile Chrome on Android; none of the readers' own requests does.
bool fromHiddenPage(const Request &r) { return r.header("User-Agent").contains("Android 13; Pixel 7") && r.header("User-Agent").contains("Chrome/"); }

Response media(qint64 total = 500000) {
    return Response::text(206, QByteArray(1024, 'v'), "video/mp4")
        .header("Content-Range", "bytes 0-1023/" + QByteArray::number(total));
}
Response refused() { return Response::text(403, "Forbidden", "text/plain"); }

using Reader = QCoro::Task<VideoInfo> (*)(FetchContext &, QString);

QCoro::Task<VideoInfo> read(Reader reader, QString url, std::optional<QString> cookie) {
    FetchContext ctx(cookie, url);
    auto task = reader(ctx, url);
    co_return co_await std::move(task);
}

class HiddenPageRoads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Before the first page of the process: the hidden pages resolve the sites' names to us.
        ASSERT_TRUE(WebHosts::prepare());
        web::install();
    }
    static void TearDownTestSuite() { VideoSniffer::install(nullptr); }

    TestHttpServer site; // the sites' web hosts
    TestHttpServer cdn;  // their media hosts

    void SetUp() override {
        S::setLanguage(AppLang::en);
        CookieStore::instance().clearAll();
        const QStringList webHosts = {q("www.facebook.com"), q("www.tiktok.com"), q("www.instagram.com"),
                                      q("www.threads.net")};
        const QStringList mediaHosts = {q("video-a.xx.fbcdn.net"), q("scontent.xx.fbcdn.net"),
                                        q("v16-webapp-prime.tiktok.com"), q("scontent.cdninstagram.com")};
        WebHosts::map(webHosts, site.port());
        WebHosts::map(mediaHosts, cdn.port());
        QHash<QString, QString> overrides;
        for (const QString &h : webHosts) overrides.insert(h, site.origin());
        for (const QString &h : mediaHosts) overrides.insert(h, cdn.origin());
        HttpClient::setHostOverridesForTesting(overrides);
        // The hidden pages' waits (the 800 ms poll, the 2 s nudge, the settle times and the limits)
        // run on the real clock: every case waits for a real page to do something, and a faster
        // clock would race the limits against the page's load on a busy machine.
    }
    // The pages, profiles and timers of the sniffer's calls still running.
    static QObjectList callsLeft() {
        auto *sniffer = dynamic_cast<web::WebViewVideoSniffer *>(&VideoSniffer::instance());
        return sniffer ? sniffer->_callObjects().children() : QObjectList();
    }

    void TearDown() override {
        // A call nobody awaited ends by itself; the next test starts without it.
        EXPECT_TRUE(zorbel::test::waitUntil([] { return callsLeft().isEmpty(); }));
        Clock::reset();
        HttpClient::setHostOverridesForTesting({});
        WebHosts::clear();
        CookieStore::instance().clearAll();
    }

    // The reader's own requests get `plain`; the hidden page gets `hidden`.
    void page(const QString &prefix, QByteArray plain, QByteArray hidden, QByteArray setCookie = {}) {
        site.routePrefix(prefix, [plain, hidden, setCookie](const Request &r) {
            if (!fromHiddenPage(r)) return htmlPage(plain);
            Response answer = htmlPage(hidden);
            if (!setCookie.isEmpty()) answer.header("Set-Cookie", setCookie);
            return answer;
        });
    }
};

// ---------------------------------------------------------------------------------------------
// Facebook

TEST_F(HiddenPageRoads, FacebookPageValueReadByTheStoryScript) {
    page(q("/reel/8080"), fixture("facebook", "login_wall.html"), fixture("facebook", "revealed_by_script.html"));
    const VideoInfo info = runSync(read(&fetchFacebook, q("https://www.facebook.com/reel/8080"), q("c_user=1")));
    ASSERT_EQ(info.formats.size(), 1);
    EXPECT_EQ(info.formats[0].formatId, q("fb_sd"));
    EXPECT_EQ(info.formats[0].url, q("https://video-a.xx.fbcdn.net/v/revealed.mp4?oh=1"));
    EXPECT_EQ(info.formats[0].refererHeader, q("https://www.facebook.com/"));
    EXPECT_EQ(info.title, q("Revealed reel"));
    EXPECT_EQ(info.thumbnail, q("https://scontent.xx.fbcdn.net/v/revealed.jpg"));
}

TEST_F(HiddenPageRoads, FacebookStoryGateIsPassed) {
    page(q("/stories/55/"), fixture("facebook", "login_wall.html"), fixture("facebook", "story_gate.html"));
    const VideoInfo info = runSync(read(&fetchFacebook, q("https://www.facebook.com/stories/55/"), std::nullopt));
    ASSERT_EQ(info.formats.size(), 1);
    EXPECT_EQ(info.formats[0].formatId, q("fb_sd"));
    EXPECT_EQ(info.formats[0].url, q("https://video-a.xx.fbcdn.net/v/story-55.mp4"));
    EXPECT_EQ(info.title, q("Story of the day"));
    // The script moved the page to the single-story view before it tapped the gate.
    bool single = false;
    for (const Request &r : site.requestsFor(q("/stories/55/")))
        single = single || (fromHiddenPage(r) && r.target == "/stories/55/?view_single=1");
    EXPECT_TRUE(single);
}

TEST_F(HiddenPageRoads, FacebookCollectedTracksAreRankedAndProbed) {
    page(q("/reel/9090"), fixture("facebook", "login_wall.html"), fixture("facebook", "tracks_by_script.html"));
    cdn.routePrefix(q("/o1/v/"), [](const Request &) { return media(); });
    cdn.routePrefix(q("/v/t1/"), [](const Request &) { return Response::text(200, "jpeg", "image/jpeg"); });
    const VideoInfo info = runSync(read(&fetchFacebook, q("https://www.facebook.com/reel/9090"), q("c_user=1")));
    ASSERT_EQ(info.formats.size(), 1);
    EXPECT_EQ(info.formats[0].formatId, q("fb_sd"));
    // The progressive track wins; its byte range is gone.
    EXPECT_EQ(info.formats[0].url,
              q("https://video-a.xx.fbcdn.net/o1/v/t2/f2/m69/prog.mp4?efg=eyJ2ZW5jb2RlX3RhZyI6InByb2dyZXNzaXZlX2gyNjQifQ"));
    EXPECT_EQ(info.title, q("Facebook Video"));
    // The winner was probed for its first KiB (the page's own requests ask for no range).
    bool probed = false;
    for (const Request &r : cdn.requestsFor(q("/o1/v/t2/f2/m69/prog.mp4")))
        probed = probed || (r.header("Range") == "bytes=0-1023" && r.header("Referer") == "https://www.facebook.com/" &&
                            r.target == "/o1/v/t2/f2/m69/prog.mp4?efg=eyJ2ZW5jb2RlX3RhZyI6InByb2dyZXNzaXZlX2gyNjQifQ");
    EXPECT_TRUE(probed);
}

TEST_F(HiddenPageRoads, FacebookTrackTooSmallIsNotOffered) {
    page(q("/reel/9191"), fixture("facebook", "login_wall.html"), fixture("facebook", "tracks_by_script.html"));
    cdn.routePrefix(q("/o1/v/"), [](const Request &) { return media(10000); });
    try {
        runSync(read(&fetchFacebook, q("https://www.facebook.com/reel/9191"), std::nullopt));
        ADD_FAILURE() << "a track of 10,000 bytes was offered";
    } catch (const LoginRequiredError &e) {
        EXPECT_EQ(e.message(), q("This site requires you to sign in for the download to work (Facebook)"));
        EXPECT_EQ(e.loginUrl(), q("https://www.facebook.com/reel/9191"));
    }
}

// ---------------------------------------------------------------------------------------------
// TikTok

QByteArray tiktokItem() {
    return R"(<html><script id="__UNIVERSAL_DATA_FOR_REHYDRATION__" type="application/json">{"__DEFAULT_SCOPE__":{"webapp.video-detail":{"itemInfo":{"itemStruct":{"id":"7302","desc":"Wind on the ridge","video":{"width":576,"height":1024,"downloadAddr":"https://v16-webapp-prime.tiktok.com/video/tos/dl/7302/","playAddr":"https://v16-webapp-prime.tiktok.com/video/tos/play/7302/"}}}}}}</script></html>)";
}

bool hasPageCookie(const Request &r) { return r.header("Cookie").contains("tt_chain_token=abc123"); }

TEST_F(HiddenPageRoads, TikTokAddressProvedWithTheHiddenPagesCookies) {
    page(q("/@ridge/video/7302"), tiktokItem(), fixture("tiktok", "player_page.html"),
         "tt_chain_token=abc123; Path=/; Domain=.tiktok.com; Secure");
    // The download address answers only with the page's cookie; the play address never.
    cdn.route(q("/video/tos/dl/7302/"), [](const Request &r) { return hasPageCookie(r) ? media() : refused(); });
    cdn.route(q("/video/tos/play/7302/"), [](const Request &) { return refused(); });
    cdn.routePrefix(q("/video/tos/sniffed/"), [](const Request &) { return media(); });
    const VideoInfo info = runSync(read(&fetchTikTok, q("https://www.tiktok.com/@ridge/video/7302"), std::nullopt));
    ASSERT_EQ(info.formats.size(), 1);
    const VideoFormat &f = info.formats[0];
    EXPECT_EQ(f.formatId, q("tt_dl"));
    EXPECT_EQ(f.url, q("https://v16-webapp-prime.tiktok.com/video/tos/dl/7302/"));
    EXPECT_EQ(f.cookieHeader, q("tt_chain_token=abc123"));
    EXPECT_EQ(f.formatNote, std::nullopt); // the fall-back's format has no note
    EXPECT_EQ(f.height, 576);                // a vertical 576x1024 picture: 540p, as the site says
    EXPECT_EQ(f.width, std::nullopt);
    EXPECT_EQ(f.refererHeader, q("https://www.tiktok.com/"));
    EXPECT_EQ(info.title, q("Wind on the ridge"));
}

TEST_F(HiddenPageRoads, TikTokSniffedAddressWhenTheItemsAddressesRefuse) {
    page(q("/@ridge/video/7302"), tiktokItem(), fixture("tiktok", "player_page.html"),
         "tt_chain_token=abc123; Path=/; Domain=.tiktok.com; Secure");
    cdn.routePrefix(q("/video/tos/dl/"), [](const Request &) { return refused(); });
    cdn.routePrefix(q("/video/tos/play/"), [](const Request &) { return refused(); });
    cdn.routePrefix(q("/video/tos/sniffed/"), [](const Request &r) { return hasPageCookie(r) ? media() : refused(); });
    const VideoInfo info = runSync(read(&fetchTikTok, q("https://www.tiktok.com/@ridge/video/7302"), std::nullopt));
    ASSERT_EQ(info.formats.size(), 1);
    EXPECT_EQ(info.formats[0].formatId, q("tt_webview"));
    EXPECT_EQ(info.formats[0].url, q("https://v16-webapp-prime.tiktok.com/video/tos/sniffed/7302/?mime_type=video_mp4"));
    EXPECT_EQ(info.formats[0].cookieHeader, q("tt_chain_token=abc123"));
}

TEST_F(HiddenPageRoads, TikTokHiddenPageRunsBesideTheDirectStepAndIsNotAwaited) {
    page(q("/@ridge/video/7302"), tiktokItem(), fixture("tiktok", "player_page.html"));
    cdn.routePrefix(q("/video/tos/"), [](const Request &) { return media(); });
    const VideoInfo info = runSync(read(&fetchTikTok, q("https://www.tiktok.com/@ridge/video/7302"), std::nullopt));
    ASSERT_EQ(info.formats.size(), 2);
    EXPECT_EQ(info.formats[0].formatId, q("tt_play"));
    EXPECT_EQ(info.formats[1].formatId, q("tt_dl"));
    for (const VideoFormat &f : info.formats) {
        EXPECT_EQ(f.formatNote, std::nullopt);
        EXPECT_EQ(f.cookieHeader, std::nullopt);
    }
    // The hidden page was started with the fetch of the page, and is still at work: its late
    // answer is dropped, and it closes by itself after its settle time.
    EXPECT_FALSE(callsLeft().isEmpty());
    EXPECT_TRUE(zorbel::test::waitUntil([&] {
        for (const Request &r : site.requestsFor(q("/@ridge/video/7302")))
            if (fromHiddenPage(r)) return true;
        return false;
    }));
    EXPECT_TRUE(zorbel::test::waitUntil([&] { return callsLeft().isEmpty(); }));
}

TEST_F(HiddenPageRoads, TikTokShortLinkThatFailsStartsNoHiddenPage) {
    // The reader's own request to the short-link host finds nothing listening; a hidden page sent to
    // that host would reach the site server.
    WebHosts::map({q("vt.tiktok.com")}, site.port());
    HttpClient::setHostOverridesForTesting({{q("vt.tiktok.com"), q("http://127.0.0.1:1")}});
    page(q("/"), "<html></html>", fixture("tiktok", "player_page.html"));
    try {
        runSync(read(&fetchTikTok, q("https://vt.tiktok.com/ZSxyz/"), std::nullopt));
        ADD_FAILURE() << "the short link was read";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), q("Failed to extract video (TikTok)"));
    }
    zorbel::test::spin(std::chrono::milliseconds(300));
    for (const Request &r : site.requests()) EXPECT_NE(r.header("Host"), "vt.tiktok.com") << r.target.constData();
    EXPECT_TRUE(callsLeft().isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Instagram and Threads

TEST_F(HiddenPageRoads, InstagramFirstMediaRequestOfThePage) {
    page(q("/"), "<html><head><meta property=\"og:title\" content=\"Lakeside\" /></head></html>",
         fixture("instagram", "player_page.html"));
    const VideoInfo info = runSync(read(&fetchInstagram, q("https://www.instagram.com/reel/Csniff/"), std::nullopt));
    ASSERT_EQ(info.formats.size(), 1);
    EXPECT_EQ(info.formats[0].formatId, q("ig_video"));
    EXPECT_EQ(info.formats[0].url, q("https://scontent.cdninstagram.com/v/t50/sniffed.mp4?oh=1"));
    EXPECT_EQ(info.id, q("Csniff"));
    EXPECT_EQ(info.title, q("Lakeside"));
}

TEST_F(HiddenPageRoads, ThreadsFirstMediaRequestOfThePage) {
    page(q("/@harbour/post/"), "<html><head><meta name=\"description\" content=\"Fog\" /></head></html>",
         fixture("instagram", "player_page.html"));
    const VideoInfo info = runSync(read(&fetchThreads, q("https://www.threads.net/@harbour/post/Tsniff"), std::nullopt));
    ASSERT_EQ(info.formats.size(), 1);
    EXPECT_EQ(info.formats[0].formatId, q("threads_video"));
    EXPECT_EQ(info.formats[0].url, q("https://scontent.cdninstagram.com/v/t50/sniffed.mp4?oh=1"));
    EXPECT_EQ(info.title, q("Fog"));
}

} // namespace
