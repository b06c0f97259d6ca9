/*
 * Tests the way from a link to a reader and back to a result or a failure. The link's host picks a
 * platform word, the word (for Twitch also the link) picks a reader, and a word without one is
 * read through Open Graph; what a reader throws is passed on or wrapped by fetchInfo. The table
 * tests need no network. The dispatch tests put in their own readers by word or point public hosts
 * at a local server, and both settings outlast a fetch, so the fixture takes them back.
 */
#include "services/social/social_media_service.h"
#include "services/social/social_media_service_test_access.h"

#include "core/http_client.h"
#include "core/app_error.h"
#include "services/social/social_fetch.h"
#include "services/social/social_sites.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"

#include <gtest/gtest.h>

using namespace zorbel;
using namespace std::chrono_literals;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::TestHttpServer;

namespace {

QString q(const char *utf8) { return QString::fromUtf8(utf8); }

// The failure text of a fetch, or "no failure".
QString failureOf(const QString &url, std::optional<QString> cookie = std::nullopt) {
    // AppError is caught first because its text is what the checks compare; another exception
    // comes back with a mark in front, so it cannot pass for an expected failure.
    try {
        runSync(SocialMediaService::instance().fetchInfo(url, std::move(cookie)));
    } catch (const AppError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QStringLiteral("not an AppError: ") + QString::fromUtf8(e.what());
    }
    return QStringLiteral("no failure");
}

} // namespace

TEST(SocialSites, EveryHostOfTheTable) {
    // The rows repeat the service's table in its order, since the order is compared below. That is
    // why og stands twice, on both sides of imgur.
    const struct {
        const char *word;
        QStringList hosts;
    } rows[] = {
        {"facebook", {"facebook.com", "m.facebook.com", "web.facebook.com", "fb.watch", "fb.com"}},
        {"tiktok", {"tiktok.com", "vm.tiktok.com", "vt.tiktok.com"}},
        {"instagram", {"instagram.com", "instagr.am"}},
        {"threads", {"threads.net", "threads.com"}},
        {"vimeo", {"vimeo.com", "player.vimeo.com"}},
        {"dailymotion", {"dailymotion.com", "dai.ly"}},
        {"twitter", {"twitter.com", "x.com", "t.co"}},
        {"reddit", {"reddit.com", "old.reddit.com", "redd.it"}},
        {"streamable", {"streamable.com"}},
        {"rumble", {"rumble.com"}},
        {"odysee", {"odysee.com", "lbry.tv"}},
        {"bilibili", {"bilibili.com", "b23.tv"}},
        {"twitch", {"twitch.tv", "clips.twitch.tv"}},
        {"og", {"ted.com", "ok.ru", "vk.com", "coub.com", "gfycat.com"}},
        {"imgur", {"imgur.com"}},
        {"og", {"medal.tv", "kick.com", "trovo.live"}},
        {"pinterest", {"pinterest.com", "pin.it"}},
        {"snapchat", {"snapchat.com"}},
        {"telegram", {"t.me", "telegram.me"}},
        {"soundcloud", {"soundcloud.com", "m.soundcloud.com", "on.soundcloud.com"}},
    };
    QList<QPair<QString, QString>> expected;
    for (const auto &row : rows) {
        for (const QString &host : row.hosts) {
            expected.append({host, q(row.word)});
            // No prefix, the usual ones, an upper-case one, a language one and one two levels
            // deep: a subdomain must not change the platform.
            for (const QString &prefix : {QString(), QStringLiteral("www."), QStringLiteral("m."), QStringLiteral("WWW."),
                                          QStringLiteral("fr-fr."), QStringLiteral("a.b.")}) {
                const QString link = QStringLiteral("https://") + prefix + host + QStringLiteral("/path?x=1");
                EXPECT_EQ(SocialMediaService::platformForUrl(link), q(row.word)) << link.toStdString();
                EXPECT_TRUE(SocialMediaService::isSupportedUrl(link)) << link.toStdString();
            }
        }
    }
    // The rows add up to 47 hosts (5 + 3 + 2 and so on), so a host lost from the rows shows here
    // even before the tables are compared.
    EXPECT_EQ(expected.size(), 47);
    EXPECT_EQ(social::sites::hostTable(), expected); // the table's order, row by row
}

// A known host must be the link's whole host or follow a dot in it: a name that merely ends in the
// same letters does not count, nor does one where the known name stands in front of another
// domain. A closing dot, a known name in the path, a missing scheme and a link without a host give
// no platform either.
TEST(SocialSites, HostsOutsideTheTable) {
    for (const char *link : {"https://notfacebook.com/x", "https://myx.com/", "https://book.ru/", "https://vimeo.co/1",
                             "https://facebook.com.evil.net/", "https://tiktok.com.", "https://example.com/facebook.com",
                             "facebook.com/video", "not a link", "", "https://user@/x", "mailto:a@facebook.com"}) {
        EXPECT_EQ(SocialMediaService::platformForUrl(q(link)), std::nullopt) << link;
        EXPECT_FALSE(SocialMediaService::isSupportedUrl(q(link))) << link;
    }
    // One leading "www." goes, the second is an ordinary subdomain.
    EXPECT_EQ(SocialMediaService::platformForUrl(q("https://www.www.x.com/a")), q("twitter"));
    EXPECT_EQ(SocialMediaService::platformForUrl(q("http://WWW.Reddit.COM:8080/r/a")), q("reddit"));
}

// A past broadcast has a number after /videos/; an empty end or a clip link is not one. The check
// looks at the link as written, so an upper-case host is refused here although the platform lookup
// accepts it.
TEST(SocialSites, TwitchPastBroadcasts) {
    const struct {
        const char *link;
        bool vod;
    } cases[] = {
        {"https://www.twitch.tv/videos/123456", true},
        {"https://m.twitch.tv/videos/9?t=1", true},
        {"https://www.twitch.tv/videos/", false},
        {"https://www.twitch.tv/someone/clip/AbC", false},
        {"https://clips.twitch.tv/AbC", false},
        {"https://www.TWITCH.tv/videos/12", false}, // case-sensitive
    };
    for (const auto &c : cases) EXPECT_EQ(SocialMediaServiceTestAccess::isTwitchVod(q(c.link)), c.vod) << c.link;
}

namespace {

// Test readers standing for site readers: each reads through its fetch's own context.
QCoro::Task<VideoInfo> slowReader(social::FetchContext &ctx, QString url) {
    // The three requests run one after another: the first is held back by the server, the second
    // shows whether the reader got past it, and the third is redirected to another domain. They
    // take their cookie from the context handed in, which is what the overlap test watches.
    auto first = ctx.tryGet(QStringLiteral("https://www.facebook.com/slow"), ctx.withCookie({}));
    co_await std::move(first);
    auto second = ctx.tryGet(QStringLiteral("https://www.facebook.com/after"), ctx.withCookie({}));
    co_await std::move(second);
    auto third = ctx.tryGet(QStringLiteral("https://www.facebook.com/away"), ctx.withCookie({}));
    co_await std::move(third);
    co_return VideoInfo::forSocialMedia({}, QStringLiteral("1"), QStringLiteral("facebook"), url);
}

QCoro::Task<VideoInfo> quickReader(social::FetchContext &ctx, QString url) {
    auto page = ctx.tryGet(QStringLiteral("https://www.tiktok.com/quick"), ctx.withCookie({}));
    co_await std::move(page);
    co_return VideoInfo::forSocialMedia({}, QStringLiteral("2"), QStringLiteral("tiktok"), url);
}

// The co_return, though not reached, makes this a coroutine, so the exception is kept in the task
// and comes out when it is awaited, as from a real reader; without it the call itself would throw.
// The same holds for the three readers below.
QCoro::Task<VideoInfo> boomReader(social::FetchContext &, QString) {
    throw std::runtime_error("Exception: boom Exception: twice");
    co_return VideoInfo{};
}
QCoro::Task<VideoInfo> appErrorReader(social::FetchContext &, QString) {
    throw AppError(QStringLiteral("This video is private (Vimeo)"));
    co_return VideoInfo{};
}
QCoro::Task<VideoInfo> loginReader(social::FetchContext &, QString) {
    throw LoginRequiredError(QStringLiteral("Login required or age-restricted"), QStringLiteral("https://www.instagram.com/accounts/login/"));
    co_return VideoInfo{};
}
QCoro::Task<VideoInfo> networkReader(social::FetchContext &, QString) {
    throw NetworkError(QStringLiteral("Connection refused"));
    co_return VideoInfo{};
}

class SocialDispatch : public ::testing::Test {
protected:
    void TearDown() override {
        HttpClient::setHostOverridesForTesting({});
        // Null takes a test's reader out again. A word given to setReader in a test must be in
        // this list, or the test's reader stays in place for later tests, which expect the site's
        // own.
        for (const char *word : {"facebook", "tiktok", "vimeo", "instagram", "reddit", "twitch"})
            SocialMediaServiceTestAccess::setReader(q(word), nullptr);
    }
    TestHttpServer server;
};

} // namespace

// AppError and LoginRequiredError come through with their own text, while a standard exception and
// a NetworkError are put behind the words "Failed to extract video".
TEST_F(SocialDispatch, UnsupportedAndWrapping) {
    EXPECT_EQ(failureOf(q("https://example.com/v.mp4")), "Unsupported URL");
    SocialMediaServiceTestAccess::setReader(q("facebook"), boomReader);
    SocialMediaServiceTestAccess::setReader(q("vimeo"), appErrorReader);
    SocialMediaServiceTestAccess::setReader(q("instagram"), loginReader);
    SocialMediaServiceTestAccess::setReader(q("reddit"), networkReader);
    SocialMediaServiceTestAccess::setReader(q("twitch"), boomReader);
    // The thrown text begins with "Exception: ", which is cut once; the second one, in the middle,
    // belongs to the message and stays.
    EXPECT_EQ(failureOf(q("https://fb.watch/abc")), "Failed to extract video: boom Exception: twice");
    EXPECT_EQ(failureOf(q("https://clips.twitch.tv/abc")), "Failed to extract video: boom Exception: twice");
    EXPECT_EQ(failureOf(q("https://vimeo.com/1")), "This video is private (Vimeo)");
    EXPECT_EQ(failureOf(q("https://old.reddit.com/r/a/comments/b")), "Failed to extract video: Connection refused");
    try {
        // Not read through failureOf, because the type and the sign-in address must survive as
        // well as the text.
        runSync(SocialMediaService::instance().fetchInfo(q("https://instagr.am/p/x")));
        // Without this line a fetch that wrongly succeeded would skip the checks in the handler
        // and pass.
        ADD_FAILURE() << "no failure";
    } catch (const LoginRequiredError &e) {
        EXPECT_EQ(e.message(), "Login required or age-restricted");
        EXPECT_EQ(e.loginUrl(), "https://www.instagram.com/accounts/login/");
    }
}

TEST_F(SocialDispatch, WordsWithoutAReaderReadOpenGraph) {
    // The page's video address repeats the request's target, so the result shows which page was
    // read: /talks/a must give an address ending in /talks/a.mp4.
    server.routePrefix(QStringLiteral("/"), [](const Request &r) {
        return Response::text(200, "<meta property=\"og:video\" content=\"https://cdn.example.net" + r.target + ".mp4\">",
                              "text/html");
    });
    QHash<QString, QString> overrides;
    for (const auto &entry : social::sites::hostTable()) {
        overrides.insert(entry.first, server.url(""));
        overrides.insert(QStringLiteral("www.") + entry.first, server.url(""));
    }
    HttpClient::setHostOverridesForTesting(overrides);
    // Until the site readers are plugged in, every word is read this way; "rumble" and "og" always are.
    const struct {
        const char *link, *id;
    } cases[] = {
        {"https://rumble.com/v1-clip.html", "rumble_video"}, {"https://www.ted.com/talks/a", "og_video"},
        {"https://kick.com/a/clip", "og_video"},             {"https://trovo.live/s/a", "og_video"},
    };
    for (const auto &c : cases) {
        // A cookie is given with each fetch; the loop after this one checks that the Open Graph
        // reader sent none of it.
        const VideoInfo info = runSync(SocialMediaService::instance().fetchInfo(q(c.link), QStringLiteral("sid=1")));
        ASSERT_EQ(info.formats.size(), 1) << c.link;
        EXPECT_EQ(info.formats[0].formatId, q(c.id));
        EXPECT_EQ(info.formats[0].url, QStringLiteral("https://cdn.example.net") + QUrl(q(c.link)).path() + QStringLiteral(".mp4"));
        EXPECT_EQ(info.id, social::fallbackId(q(c.link)));
    }
    for (const auto &r : server.requests()) EXPECT_FALSE(r.hasHeader("Cookie")) << r.target.toStdString();

    // A page that cannot be fetched fails as an extraction failure with the transport's text.
    HttpClient::setHostOverridesForTesting({{QStringLiteral("rumble.com"), QStringLiteral("http://127.0.0.1:1")}});
    EXPECT_TRUE(failureOf(q("https://rumble.com/v2")).startsWith(QStringLiteral("Failed to extract video: ")));
    // A page without a video fails with the plain text.
    server.route(QStringLiteral("/empty"), [](const Request &) { return Response::text(200, "<title>x</title>", "text/html"); });
    HttpClient::setHostOverridesForTesting({{QStringLiteral("vk.com"), server.url("")}});
    // The reader's failure already has this text and is not wrapped a second time, so no colon and
    // detail follow.
    EXPECT_EQ(failureOf(q("https://vk.com/empty")), "Failed to extract video");
}

TEST_F(SocialDispatch, OverlappingFetchesKeepTheirOwnCookie) {
    TestHttpServer other;
    other.routePrefix(QStringLiteral("/"), [](const Request &) { return Response::text(200, "elsewhere"); });
    server.route(QStringLiteral("/slow"), [](const Request &) {
        Response r = Response::text(200, "slow");
        r.headerDelayMs = 300;
        return r;
    });
    server.route(QStringLiteral("/away"), [](const Request &) {
        return Response::text(302, "").header("Location", "https://static.other-cdn.net/x");
    });
    server.routePrefix(QStringLiteral("/"), [](const Request &) { return Response::text(200, "ok"); });
    HttpClient::setHostOverridesForTesting({{QStringLiteral("www.facebook.com"), server.url("")},
                                            {QStringLiteral("www.tiktok.com"), server.url("")},
                                            {QStringLiteral("static.other-cdn.net"), other.url("")}});
    SocialMediaServiceTestAccess::setReader(q("facebook"), slowReader);
    SocialMediaServiceTestAccess::setReader(q("tiktok"), quickReader);

    // The Facebook fetch waits on its first page while the TikTok fetch runs from start to end.
    auto fb = SocialMediaService::instance().fetchInfo(q("https://www.facebook.com/watch?v=1"), QStringLiteral("c_user=1"));
    // Waits until the server has seen the first request, so that the second fetch surely starts
    // while the first is under way.
    ASSERT_TRUE(zorbel::test::waitUntil([&] { return !server.requestsFor(QStringLiteral("/slow")).isEmpty(); }));
    EXPECT_EQ(runSync(SocialMediaService::instance().fetchInfo(q("https://www.tiktok.com/@a/video/2"), QStringLiteral("sessionid=2"))).id,
              "2");
    EXPECT_TRUE(server.requestsFor(QStringLiteral("/after")).isEmpty()); // the first fetch was still waiting
    EXPECT_EQ(runSync(std::move(fb)).id, "1");

    EXPECT_EQ(server.requestsFor(QStringLiteral("/slow")).value(0).header("Cookie"), "c_user=1");
    EXPECT_EQ(server.requestsFor(QStringLiteral("/after")).value(0).header("Cookie"), "c_user=1");
    EXPECT_EQ(server.requestsFor(QStringLiteral("/quick")).value(0).header("Cookie"), "sessionid=2");
    // The redirect to another registrable domain arrives without the cookie.
    ASSERT_EQ(other.requests().size(), 1);
    EXPECT_FALSE(other.requests()[0].hasHeader("Cookie"));
}

TEST_F(SocialDispatch, TheSmallerSitesOnTheirOwnReaders) {
    // Every request of these fetches reaches the one fake server, which knows nothing: each reader
    // shows itself by its first request; the Open Graph reader by its user agent.
    server.routePrefix(QStringLiteral("/"), [](const Request &) { return Response::text(404, ""); });
    QHash<QString, QString> overrides;
    for (const auto &entry : social::sites::hostTable()) {
        overrides.insert(entry.first, server.url(""));
        overrides.insert(QStringLiteral("www.") + entry.first, server.url(""));
    }
    // The readers ask these hosts, but they are not in the link table, so the loop above leaves
    // them out; without an override the requests would leave the machine.
    for (const char *host : {"gql.twitch.tv", "api.bilibili.com", "api.streamable.com", "i.imgur.com", "api-v2.soundcloud.com"})
        overrides.insert(q(host), server.url(""));
    HttpClient::setHostOverridesForTesting(overrides);
    // The first request expected for a link, which need not go to the link's own host: both
    // Telegram hosts are asked at one, and the short SoundCloud link is resolved as a link of the
    // main host. openGraph tells whether the Open Graph agent must be seen or must be absent.
    const struct {
        const char *link, *method, *host, *target;
        bool openGraph;
    } cases[] = {
        {"https://www.twitch.tv/videos/123", "POST", "gql.twitch.tv", "/gql", false},
        {"https://www.twitch.tv/keeper/clip/Slug", "POST", "gql.twitch.tv", "/gql", false},
        {"https://clips.twitch.tv/Slug", "POST", "gql.twitch.tv", "/gql", false},
        {"https://streamable.com/abc", "GET", "api.streamable.com", "/videos/abc", false},
        {"https://www.bilibili.com/video/BV1xx", "GET", "api.bilibili.com", "/x/web-interface/view?bvid=BV1xx", false},
        {"https://b23.tv/short", "GET", "b23.tv", "/short", false},
        {"https://odysee.com/@a:1/b:2", "GET", "odysee.com", "/$/embed/@a:1/b:2", false},
        {"https://lbry.tv/@a:1/b:2", "GET", "lbry.tv", "/@a:1/b:2", false},
        {"https://imgur.com/gallery/AbC", "HEAD", "i.imgur.com", "/AbC.mp4", false},
        {"https://www.pinterest.com/pin/1/", "GET", "www.pinterest.com", "/pin/1/", false},
        {"https://pin.it/x", "GET", "pin.it", "/x", false},
        {"https://www.snapchat.com/spotlight/x", "GET", "www.snapchat.com", "/spotlight/x", false},
        {"https://t.me/channel/1", "GET", "t.me", "/channel/1?embed=1", false},
        {"https://telegram.me/channel/1", "GET", "t.me", "/channel/1?embed=1", false},
        {"https://on.soundcloud.com/x", "GET", "api-v2.soundcloud.com", "/resolve?url=https%3A%2F%2Fsoundcloud.com%2Fx&client_id=", false},
        {"https://rumble.com/v1-x.html", "GET", "rumble.com", "/v1-x.html", true},
        {"https://ok.ru/video/1", "GET", "ok.ru", "/video/1", true},
        {"https://medal.tv/games/x", "GET", "medal.tv", "/games/x", true},
    };
    for (const auto &c : cases) {
        // The server keeps what earlier cases asked, and first() below has to be this case's own.
        server.clearRequests();
        // The link is a parameter, so the coroutine keeps its own copy; a capture would live in
        // the lambda object, not in the coroutine. An AppError is dropped because the 404 answers
        // are bound to make fetches fail and just the requests matter; another exception would
        // come out of runSync.
        runSync([](QString link) -> QCoro::Task<void> {
            try {
                auto fetching = SocialMediaService::instance().fetchInfo(link);
                co_await std::move(fetching);
            } catch (const AppError &) {
            }
        }(q(c.link)));
        ASSERT_FALSE(server.requests().isEmpty()) << c.link;
        const Request &first = server.requests().first();
        EXPECT_EQ(first.method, c.method) << c.link;
        EXPECT_EQ(first.header("Host"), c.host) << c.link;
        // Compared by its beginning, because more can follow, such as a value after client_id=.
        EXPECT_TRUE(first.target.startsWith(c.target)) << c.link << ": " << first.target.toStdString();
        // Compared both ways: a site reader using the crawler's agent fails as much as an Open
        // Graph read without it.
        EXPECT_EQ(first.header("User-Agent") == "facebookexternalhit/1.1", c.openGraph) << c.link;
    }
}

TEST(SocialSites, EverySiteOnItsOwnReader) {
    // Every host of the table but Rumble's and the "og" ones has its site's own reader.
    for (const auto &[host, word] : social::sites::hostTable()) {
        const QString link = QStringLiteral("https://") + host + QStringLiteral("/x/1");
        // readerFor gives null for a word without its own reader, so null must appear for these
        // two words and for no other.
        const bool openGraph = word == QLatin1String("rumble") || word == QLatin1String("og");
        EXPECT_EQ(SocialMediaServiceTestAccess::readerFor(link) == nullptr, openGraph) << host.toStdString();
    }
    // Twitch's two readers, by the link.
    const auto vod = SocialMediaServiceTestAccess::readerFor(q("https://www.twitch.tv/videos/12"));
    const auto clip = SocialMediaServiceTestAccess::readerFor(q("https://www.twitch.tv/a/clip/B"));
    ASSERT_NE(vod, nullptr);
    ASSERT_NE(clip, nullptr);
    EXPECT_NE(vod, clip);
    EXPECT_EQ(clip, SocialMediaServiceTestAccess::readerFor(q("https://clips.twitch.tv/B")));
    // Null also for a link of no known site, so null alone does not say that Open Graph will read
    // it.
    EXPECT_EQ(SocialMediaServiceTestAccess::readerFor(q("https://example.com/x")), nullptr);
}
