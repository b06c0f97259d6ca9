#include "web/web_video_sniffer.h"

#include "core/clock.h"
#include "services/cookie_store.h"
#include "services/cookie_store_test_access.h"
#include "services/hls/hls_download_engine.h"
#include "services/runs/engine_parts.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "support/web_hosts.h"
#include "web/web_engine.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <vector>
#include "support/resident_memory.h"
#include "support/virtual_time.h"

using namespace zorbel;
using namespace zorbel::web;
using namespace std::chrono_literals;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::TestHttpServer;
using zorbel::test::WebHosts;

namespace {

Response page(const QByteArray &html, QByteArray setCookie = {}) {
    Response r = Response::text(200, html, "text/html; charset=utf-8");
    if (!setCookie.isEmpty()) r.header("Set-Cookie", setCookie);
    return r;
}

Response never() {
    Response r;
    r.never = true;
    return r;
}

// The processes this one started that still run (QtWebEngine's renderers among them).
int childProcesses() {
    int n = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task + QStringLiteral("/children")));
        if (!children.open(QIODevice::ReadOnly)) continue;
        const QByteArray ids = children.readAll().simplified();
        if (!ids.isEmpty()) n += int(ids.count(' ')) + 1;
    }
    return n;
}

using zorbel::test::residentKiB;

class Sniffer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Before the first page of the process: the hidden pages resolve the sites' names to it.
        ASSERT_TRUE(WebHosts::prepare());
    }
    void SetUp() override {
        WebHosts::map({QStringLiteral("www.facebook.com"), QStringLiteral("m.facebook.com"),
                       QStringLiteral("www.instagram.com"), QStringLiteral("scontent.cdninstagram.com"),
                       QStringLiteral("video.xx.fbcdn.net"), QStringLiteral("www.tiktok.com")},
                      server.port());
        inside(CookieStore::instance()).resetForTests();
        CookieStore::instance().clearAll();
        sniffer._clearJarForTests();
    }
    void TearDown() override {
        Clock::reset();
        WebHosts::clear();
        CookieStore::instance().clearAll();
        EXPECT_TRUE(sniffer._callObjects().children().isEmpty()); // no page, profile or timer left
    }
    QList<Request> requests(const char *path) const { return server.requestsFor(QString::fromLatin1(path)); }

    TestHttpServer server;
    WebViewVideoSniffer sniffer;
};

} // namespace

TEST_F(Sniffer, PageValueOnlyATextThatSaysSomething) {
    // The page's own script looks for our globals and would report them.
    server.route(QStringLiteral("/watch"), [](const Request &) {
        return page(R"(<title>clip</title><script>
            window.pageSecret = 'page';
            setInterval(() => { if (window.__n !== undefined) fetch('/leak'); }, 5);
        </script>)");
    });
    // Evaluations 1 to 4 give "null", "undefined", a number and "": each is tried again 800 ms later.
    const QString script = QStringLiteral(
        "(() => { const n = window.__n = (window.__n || 0) + 1;"
        " return n === 1 ? 'null' : n === 2 ? 'undefined' : n === 3 ? 42 : n === 4 ? ''"
        " : 'v' + n + ' ' + document.title + ' ' + typeof window.pageSecret; })()");
    // On the real clock (as every case that waits for a page to do something): five polls of
    // 800 ms, and the 20 s limit stays a bound no busy machine reaches.
    const auto value = runSync(sniffer.readPageValue(QUrl(QStringLiteral("https://www.facebook.com/watch?v=1")), script), 20s);
    EXPECT_EQ(value, QStringLiteral("v5 clip undefined")); // the page's globals are out of our world's reach
    EXPECT_TRUE(requests("/leak").isEmpty());              // and ours out of the page's
    const auto watch = requests("/watch");
    ASSERT_EQ(watch.size(), 1);
    EXPECT_EQ(watch[0].header("Host"), "www.facebook.com");
    EXPECT_EQ(watch[0].header("User-Agent"), WebViewVideoSniffer::kUserAgent);
}

TEST_F(Sniffer, PageValueOfThePagesOwnScriptsWhenAsked) {
    server.route(QStringLiteral("/video/7"), [](const Request &) {
        return page(R"(<script>window.playerConfig = { video: { id: 7 } };</script>)");
    });
    const QUrl url(QStringLiteral("https://www.facebook.com/video/7"));
    const QString script = QStringLiteral("JSON.stringify(window.playerConfig)");
    test::VirtualTime time;
    EXPECT_EQ(runSync(sniffer.readPageValue(url, script), 20s), std::nullopt);
    // The page's world has it once the page has loaded: on the real clock, so that the 20 s limit
    // stays a safety bound on a busy machine (at 40 times it is half a second for the whole load).
    Clock::reset();
    EXPECT_EQ(runSync(sniffer.readPageOwnValue(url, script), 30s), QStringLiteral(R"({"video":{"id":7}})"));
}

TEST_F(Sniffer, PageValueFollowsTheScriptToItsNextPage) {
    server.route(QStringLiteral("/first"), [](const Request &) { return page("<title>first</title>"); });
    server.route(QStringLiteral("/second"), [](const Request &) { return page("<title>second</title>"); });
    const QString script = QStringLiteral(
        "document.title === 'first' ? (location.href = '/second', '') : document.title");
    EXPECT_EQ(runSync(sniffer.readPageValue(QUrl(QStringLiteral("https://m.facebook.com/first")), script), 20s),
              QStringLiteral("second"));
}

TEST_F(Sniffer, FirstMediaRequestAfterThePlayNudge) {
    // The media address is asked for only once the video plays, which only our nudge does.
    server.route(QStringLiteral("/p/x"), [](const Request &) {
        return page(R"(<img src="https://scontent.cdninstagram.com/v/photo.jpg">
            <video preload="none" src="https://www.instagram.com/media/not-cdn.mp4"></video>
            <script>
              document.querySelector('video').addEventListener('play', () => {
                fetch('https://video.xx.fbcdn.net/o1/v/t2/f2/m69/abc?efg=1');
                fetch('https://scontent.cdninstagram.com/v/clip.mp4?x=1');
              });
            </script>)");
    });
    server.routePrefix(QStringLiteral("/"), [](const Request &) { return Response::text(200, "x"); });
    // The first nudge comes 2 s after the load, on the real clock.
    EXPECT_EQ(runSync(sniffer.sniffMatchingRequestUrl(QUrl(QStringLiteral("https://www.instagram.com/p/x"))), 20s),
              QStringLiteral("https://video.xx.fbcdn.net/o1/v/t2/f2/m69/abc?efg=1"));
}

TEST_F(Sniffer, CollectUntilSettled) {
    server.route(QStringLiteral("/v"), [](const Request &) {
        return page(R"(<script>
            fetch('/m/a.ts'); fetch('/m/a.ts'); fetch('/other.js').catch(() => {}); fetch('/m/b.ts');
        </script>)");
    });
    server.routePrefix(QStringLiteral("/"), [](const Request &) { return Response::text(200, "x"); });
    const auto isSegment = [](const QString &url) { return url.endsWith(QLatin1String(".ts")); };
    // The nudge asks for one more segment each time it runs.
    const QString nudge = QStringLiteral("fetch('/m/n' + (window.k = (window.k || 0) + 1) + '.ts');");
    // A settle time of 300 ms after the first match ends the call long before its 10 min limit.
    const QStringList found = runSync(sniffer.collectMatchingRequestUrls(QUrl(QStringLiteral("https://www.tiktok.com/v")),
                                                                         isSegment, 600s, nudge, 300ms),
                                      20s);
    EXPECT_EQ(found, (QStringList{QStringLiteral("https://www.tiktok.com/m/a.ts"), QStringLiteral("https://www.tiktok.com/m/b.ts")}));

    // With the nudge's matches inside the settle time: every distinct one, in order (the nudge runs
    // every 2 s from the load, on the real clock).
    const QStringList nudged = runSync(
        sniffer.collectMatchingRequestUrls(QUrl(QStringLiteral("https://www.tiktok.com/v")),
                                           [](const QString &url) { return url.contains(QLatin1String("/m/n")); }, 600s, nudge, 5s),
        20s);
    ASSERT_GE(nudged.size(), 1);
    EXPECT_EQ(nudged[0], QStringLiteral("https://www.tiktok.com/m/n1.ts"));
    for (int i = 0; i < nudged.size(); ++i) EXPECT_EQ(nudged[i], QStringLiteral("https://www.tiktok.com/m/n%1.ts").arg(i + 1));

    // Nothing matches: an empty list at the time limit, which the test's clock brings at once.
    test::VirtualTime time;
    EXPECT_TRUE(runSync(sniffer.collectMatchingRequestUrls(QUrl(QStringLiteral("https://www.tiktok.com/v")),
                                                          [](const QString &) { return false; }, 3s),
                        20s)
                    .isEmpty());
}

TEST_F(Sniffer, SeedsOnlyAnEmptyJarAndMirrorsThePagesCookies) {
    server.route(QStringLiteral("/c"), [](const Request &) { return page("<title>c</title>", "page_set=9; Path=/"); });
    server.route(QStringLiteral("/d"), [](const Request &) { return page("<title>d</title>"); });
    CookieStore::instance().setForUrl(QStringLiteral("https://www.facebook.com/"), QStringLiteral("a=1; b=; =c; d"));
    const QUrl c(QStringLiteral("https://www.facebook.com/c"));
    const QString title = QStringLiteral("document.title");

    EXPECT_EQ(runSync(sniffer.readPageValue(c, title, true), 20s), QStringLiteral("c"));
    EXPECT_EQ(requests("/c").value(0).header("Cookie"), "a=1");
    EXPECT_EQ(runSync(sniffer.cookieHeaderFor(QUrl(QStringLiteral("https://www.facebook.com/x")))), QStringLiteral("a=1; page_set=9"));
    EXPECT_EQ(runSync(sniffer.cookieHeaderFor(QUrl(QStringLiteral("https://m.facebook.com/x")))), QStringLiteral("a=1")); // the page's is the host's own
    EXPECT_EQ(runSync(sniffer.cookieHeaderFor(QUrl(QStringLiteral("http://m.facebook.com/x")))), std::nullopt); // secure seeds
    EXPECT_EQ(runSync(sniffer.cookieHeaderFor(QUrl(QStringLiteral("https://www.instagram.com/")))), std::nullopt);

    // The jar now holds cookies for the site: a changed stored header is not seeded again, and the
    // next page (a new jar) carries the mirror's cookies.
    CookieStore::instance().setForUrl(QStringLiteral("https://www.facebook.com/"), QStringLiteral("a=2; e=5"));
    EXPECT_EQ(runSync(sniffer.readPageValue(QUrl(QStringLiteral("https://www.facebook.com/d")), title, true), 20s),
              QStringLiteral("d"));
    EXPECT_EQ(requests("/d").value(0).header("Cookie"), "a=1; page_set=9");

    // Without the flag nothing is seeded.
    sniffer._clearJarForTests();
    server.clearRequests();
    EXPECT_EQ(runSync(sniffer.readPageValue(QUrl(QStringLiteral("https://www.facebook.com/d")), title), 20s), QStringLiteral("d"));
    EXPECT_FALSE(requests("/d").value(0).hasHeader("Cookie"));
}

TEST_F(Sniffer, CallsAtTheSameTimeShareTheJar) {
    server.route(QStringLiteral("/a"), [](const Request &) { return page("<title>a</title>", "shared=1; Path=/"); });
    server.route(QStringLiteral("/b"), [](const Request &) { return page("<title>b</title>"); });
    // B polls its page until its document sees a cookie that A's page is given meanwhile.
    auto b = sniffer.readPageValue(QUrl(QStringLiteral("https://www.facebook.com/b")),
                                   QStringLiteral("document.cookie.includes('shared=1') ? 'b saw ' + document.cookie : ''"));
    ASSERT_TRUE(zorbel::test::waitUntil([&] { return !requests("/b").isEmpty(); }));
    EXPECT_EQ(runSync(sniffer.readPageValue(QUrl(QStringLiteral("https://www.facebook.com/a")), QStringLiteral("document.title")), 20s),
              QStringLiteral("a"));
    EXPECT_EQ(runSync(std::move(b), 20s), QStringLiteral("b saw shared=1"));
    EXPECT_FALSE(requests("/b").value(0).hasHeader("Cookie")); // B's page had it from A's, not from its own load
}

TEST_F(Sniffer, PagesThatNeverLoadEndAtTheLimit) {
    server.route(QStringLiteral("/never"), [](const Request &) { return never(); });
    // Nothing can be found before the limits, however fast they come.
    test::VirtualTime time;
    const QUrl url(QStringLiteral("https://www.facebook.com/never"));
    EXPECT_EQ(runSync(sniffer.readPageValue(url, QStringLiteral("'x'")), 20s), std::nullopt);
    EXPECT_EQ(runSync(sniffer.sniffMatchingRequestUrl(url), 20s), std::nullopt);
    // The page's own request is all there is to see: the call that takes every request ends by
    // its settle time after that one, on the real clock, with no limit in reach.
    Clock::reset();
    EXPECT_EQ(runSync(sniffer.collectMatchingRequestUrls(url, [](const QString &) { return true; }, 600s, std::nullopt, 300ms), 20s),
              QStringList{url.toString()});
    // The program's end takes the pages of the calls in progress with it; each call returns at once.
    const qsizetype asked = requests("/never").size();
    auto pending = sniffer.collectMatchingRequestUrls(url, [](const QString &u) { return u.endsWith(QLatin1String(".ts")); }, 600s);
    ASSERT_TRUE(zorbel::test::waitUntil([&] { return requests("/never").size() > asked; }));
    sniffer._endAll();
    EXPECT_TRUE(runSync(std::move(pending), 2s).isEmpty());
    // Only web pages open.
    for (const char *bad : {"file:///etc/hostname", "javascript:alert(1)", "not a url"})
        EXPECT_EQ(runSync(sniffer.readPageValue(QUrl(QString::fromLatin1(bad)), QStringLiteral("'x'"))), std::nullopt) << bad;
}

TEST_F(Sniffer, FiftyCallsLeaveNothingBehind) {
    server.route(QStringLiteral("/p"), [](const Request &) { return page("<title>p</title><p>hello</p>"); });
    const QUrl url(QStringLiteral("https://www.facebook.com/p"));
    // Ten calls at a time, on the real clock: each loads its page and reads it at its first poll,
    // 800 ms after the load.
    const auto tenCalls = [&](int round) {
        std::vector<QCoro::Task<std::optional<QString>>> calls;
        for (int i = 0; i < 10; ++i) calls.push_back(sniffer.readPageValue(url, QStringLiteral("document.title")));
        for (auto &call : calls) ASSERT_EQ(runSync(std::move(call), 20s), QStringLiteral("p")) << "round " << round;
        ASSERT_TRUE(sniffer._callObjects().children().isEmpty()) << "round " << round;
    };
    // A first round brings up the engine's own processes and caches, and its most pages at once.
    ASSERT_NO_FATAL_FAILURE(tenCalls(0));
    zorbel::test::spin(200ms);
    const qint64 before = residentKiB();
    const int processesBefore = childProcesses();
    for (int round = 1; round <= 5; ++round) ASSERT_NO_FATAL_FAILURE(tenCalls(round));
    // No renderer of a finished call stays (they end on their own time after their pages).
    EXPECT_TRUE(zorbel::test::waitUntil([&] { return childProcesses() <= processesBefore; }))
        << childProcesses() << " child processes, " << processesBefore << " before";
    const qint64 after = residentKiB();
    std::printf("resident memory: %lld KiB after the first ten calls, %lld KiB after 50 more (%+lld KiB); child processes %d, then %d\n",
                qlonglong(before), qlonglong(after), qlonglong(after - before), processesBefore, childProcesses());
    EXPECT_LT(after - before, 40 * 1024);
}

TEST_F(Sniffer, InstalledByTheWebLibrary) {
    web::install();
    EngineParts::program().hls.setFetcherFactory({});
    EXPECT_NE(dynamic_cast<WebViewVideoSniffer *>(&social::VideoSniffer::instance()), nullptr);
    social::VideoSniffer::install(nullptr);
    EXPECT_EQ(dynamic_cast<WebViewVideoSniffer *>(&social::VideoSniffer::instance()), nullptr);
}
