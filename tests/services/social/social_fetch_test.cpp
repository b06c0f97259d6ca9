/*
 * Tests what the site readers share: the text helpers, the fetch context that sends requests and
 * looks after the cookie, and the Open Graph reader. The helpers are plain calls checked through
 * tables of input and result. The rest sends real requests to a local server: host overrides lead
 * public host names to it, so cookie and redirect rules work on the public names while the server
 * records what arrived.
 */
#include "services/social/social_fetch.h"

#include "core/clock.h"
#include "core/http_client.h"
#include "core/app_error.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "support/virtual_time.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace zorbel;
using namespace zorbel::social;
using namespace std::chrono_literals;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::TestHttpServer;

namespace {

QString q(const char *utf8) { return QString::fromUtf8(utf8); }

std::optional<QString> opt(const char *utf8) { return utf8 ? std::optional<QString>(q(utf8)) : std::nullopt; }

// Reads a page from the source tree named by the environment variable. The check on opening is an
// EXPECT because an ASSERT returns without a value and cannot stand in a function that gives one
// back; a missing file marks the test as failed and yields an empty page.
QByteArray fixture(const char *name) {
    QFile file(qEnvironmentVariable("ZORBEL_SOURCE_DIR") + QStringLiteral("/tests/services/social/fixtures/open_graph/") +
               QString::fromLatin1(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

} // namespace

// Numbers are decoded before names, so the result of one pass can be input to the next; the rows
// with doubled references pin that order. A number that names no character, such as 0xD800 (55296,
// a surrogate), 0x110000 or one too large for 64 bits, stays in the text as written.
TEST(SocialHelpers, Html) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"Tom &amp; Jerry", "Tom & Jerry"},
        {"&amp;lt;b&amp;gt;", "<b>"}, // &amp; first, then the rest over the whole text
        {"&#x41;&#66;&#x1F600;", "A" "B" "\xF0\x9F\x98\x80"},
        {"&#xD800;&#55296;&#x110000;&#99999999999999999999;", "&#xD800;&#55296;&#x110000;&#99999999999999999999;"},
        {"&#X41;", "&#X41;"}, // only a lower-case x
        {"&quot;a&quot; &apos;b&apos;&nbsp;&lt;c&gt;", "\"a\" 'b' <c>"},
        {"&#38;amp;", "&"}, // the number gives "&amp;", which the names then decode
        {"no refs", "no refs"},
    };
    for (const auto &c : cases) EXPECT_EQ(html(q(c.in)), q(c.out)) << c.in;
}

TEST(SocialHelpers, CharFromCodeAndExtract) {
    EXPECT_EQ(charFromCode(std::nullopt), std::nullopt);
    EXPECT_EQ(charFromCode(0x41), q("A"));
    // Above 0xFFFF a QString needs two UTF-16 units, so this single character has size 2.
    EXPECT_EQ(charFromCode(0x10FFFF)->size(), 2);
    // The edges of what is refused: below zero, both ends of the surrogate range, and the first
    // value past 0x10FFFF.
    for (qint64 bad : {-1LL, 0xD800LL, 0xDFFFLL, 0x110000LL}) EXPECT_EQ(charFromCode(bad), std::nullopt) << bad;

    // Gives the first group of the first match, so the later 43 is not seen. The ways of getting
    // no group below give no value rather than an exception.
    EXPECT_EQ(extract(q(R"({"id":"42","id":"43"})"), q(R"re("id":"(\d+)")re")), q("42"));
    EXPECT_EQ(extract(q("abc"), q("(x)")), std::nullopt);
    EXPECT_EQ(extract(q("abc"), q("b")), std::nullopt);         // no group
    EXPECT_EQ(extract(q("abc"), q("a(x)?b")), std::nullopt);    // the group took no part
    EXPECT_EQ(extract(q("abc"), q("([")), std::nullopt);        // not a pattern
    EXPECT_EQ(extract(q("A\nb"), q("a(.)b")), std::nullopt);    // case-sensitive, "." stops at lines
}

// On the row with 1.2K likes the counters, the dash and the name up to the colon all go, which
// leaves "The clip". Backslash sequences written out as text, tabs, no-break and ideographic
// blanks become plain blanks. A title with nothing left gives no value, not an empty one, which is
// what a null result in the table means.
TEST(SocialHelpers, CleanTitle) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"  Hello\\nWorld\\t!  ", "Hello World !"},
        {"\xE2\x80\x8F\xE2\x80\xAA \xE2\x81\xA6 \xE2\x80\x8B", nullptr}, // marks and blanks only
        {"", nullptr},
        {"Caf&eacute; &amp; bar", "Caf&eacute; & bar"},
        {"1.2K likes, 34 comments - Jane Doe: The clip", "The clip"},
        {"12 Likes,3 Comments -Someone:  Title", "Title"},
        {"1.5M views \xC2\xB7 12K reactions | My video", "My video"},
        {"3 views \xE2\x80\xA2 My video", "My video"},
        {"10K views, 5 shares \xC2\xB7 Clip", "Clip"},
        {"10 views My video", "10 views My video"}, // no separator: no counter prefix
        {"Tab\tand\xC2\xA0nbsp\xE3\x80\x80ideographic", "Tab and nbsp ideographic"},
        {"\xEF\xBB\xBF Title", "Title"},
    };
    for (const auto &c : cases) EXPECT_EQ(cleanTitle(opt(c.in)), opt(c.out)) << c.in;
    EXPECT_EQ(cleanTitle(std::nullopt), std::nullopt);
    // The counter prefix goes once.
    EXPECT_EQ(cleanTitle(q("1 view | 2 views | Real")), q("2 views | Real"));
}

TEST(SocialHelpers, UrlUnescape) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {R"(https:\/\/a.example\/v.mp4?x=1\u0026y=2)", "https://a.example/v.mp4?x=1&y=2"},
        {R"(a\\b)", R"(a\b)"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"}, // a pair gives one character
        {R"(\u00e9\u00E9)", "\xC3\xA9\xC3\xA9"},
        {R"(\u12)", R"(\u12)"},
        {R"(\\u0041)", "A"}, // the doubled backslash goes first
    };
    for (const auto &c : cases) EXPECT_EQ(urlUnescape(q(c.in)), q(c.out)) << c.in;
}

// The unit is chosen before rounding: 999999 is below a million, so it is divided by 1000 and
// rounds to 1000K instead of 1.0M. Halves go up, 1500 to 2K and 1250000 to 1.3M. Values under
// 1000, negative ones included, are shown plain.
TEST(SocialHelpers, FmtCount) {
    const struct {
        qint64 n;
        const char *out;
    } cases[] = {
        {0, "0 views"},        {999, "999 views"},       {1000, "1K views"},     {1499, "1K views"},
        {1500, "2K views"},    {12345, "12K views"},     {999999, "1000K views"}, {1000000, "1.0M views"},
        {1234567, "1.2M views"}, {1250000, "1.3M views"}, {-5, "-5 views"},
    };
    for (const auto &c : cases) EXPECT_EQ(fmtCount(c.n), q(c.out)) << c.n;
}

TEST(SocialHelpers, ThumbBadTitleIdAndExtension) {
    EXPECT_EQ(validThumb(q("https://i.example/a.jpg")), q("https://i.example/a.jpg"));
    EXPECT_EQ(validThumb(q("http:x")), q("http:x"));
    EXPECT_EQ(validThumb(q("//i.example/a.jpg")), std::nullopt);
    EXPECT_EQ(validThumb(std::nullopt), std::nullopt);

    // Sign-in words spoil a title even in the midst of other words and in either case, while the
    // extra words count only as the whole title: "FaceBook" is bad when facebook is given,
    // "Facebook video" is not. A blank or missing title is not judged bad, even with an empty
    // extra word.
    const struct {
        const char *title;
        QStringList extra;
        bool bad;
    } titles[] = {
        {"Log In or Sign Up to view", {}, true},
        {"  Page LOGIN  ", {}, true},
        {"sign up", {}, true},
        {"Error", {}, true},
        {"\xD8\xAD\xD8\xAF\xD8\xAB \xD8\xAE\xD8\xB7\xD8\xA3", {}, true}, // "an error occurred" in Arabic
        {"\xD8\xAA\xD8\xB3\xD8\xAC\xD9\x8A\xD9\x84 \xD8\xA7\xD9\x84\xD8\xAF\xD8\xAE\xD9\x88\xD9\x84", {}, true},
        {"FaceBook", {QStringLiteral("facebook")}, true},
        {"Facebook", {}, false},
        {"Facebook video", {QStringLiteral("facebook")}, false},
        {"Cats", {QStringLiteral("instagram")}, false},
        {"   ", {QStringLiteral("")}, false},
        {nullptr, {}, false},
    };
    for (const auto &t : titles) EXPECT_EQ(isBadPageTitle(opt(t.title), t.extra), t.bad) << (t.title ? t.title : "none");

    // The models' one stable hash: the same id as a plain file of that link gets.
    const QString link = QStringLiteral("https://rumble.com/v1abc-clip.html");
    EXPECT_EQ(fallbackId(link), QString::number(VideoInfo::urlHash(link)));
    EXPECT_EQ(fallbackId(link), VideoInfo::forDirectDownload(QStringLiteral("a"), std::nullopt, link).id);
    EXPECT_NE(fallbackId(link), fallbackId(link + QStringLiteral("?x")));

    // One to eight ASCII letters or digits pass with their case kept; nine letters do not.
    // Anything else, such as a path or an extension with a query stuck to it, is replaced by mp4
    // or by the fall-back given as second argument.
    for (const char *good : {"mp4", "M4A", "webm", "ABCDEFGH"}) EXPECT_EQ(safeExtension(q(good)), q(good));
    for (const char *bad : {"", "../mp4", "mp4?x", "ABCDEFGHI", "m p4", "\xC3\xA9"}) EXPECT_EQ(safeExtension(q(bad)), q("mp4")) << bad;
    EXPECT_EQ(safeExtension(q("a/b"), q("jpg")), q("jpg"));
}

// The reader's own cookie comes first and the fetch's is added after a semicolon. An empty own
// value must not leave a stray semicolon in front, and an empty fetch cookie counts the same as
// none, so no Cookie header is made.
TEST(SocialHelpers, WithCookie) {
    const HeaderMap plain = {{QStringLiteral("Accept"), QStringLiteral("*/*")}};
    EXPECT_EQ(FetchContext(std::nullopt).withCookie(plain), plain);
    EXPECT_EQ(FetchContext(QString()).withCookie(plain), plain);
    auto added = FetchContext(QStringLiteral("sid=1")).withCookie(plain);
    EXPECT_EQ(added.value(QStringLiteral("Cookie")), "sid=1");
    EXPECT_EQ(added.value(QStringLiteral("Accept")), "*/*");
    auto joined = FetchContext(QStringLiteral("sid=1")).withCookie({{QStringLiteral("Cookie"), QStringLiteral("own=2")}});
    EXPECT_EQ(joined.value(QStringLiteral("Cookie")), "own=2; sid=1");
    auto emptyOwn = FetchContext(QStringLiteral("sid=1")).withCookie({{QStringLiteral("Cookie"), QString()}});
    EXPECT_EQ(emptyOwn.value(QStringLiteral("Cookie")), "sid=1");
}

class SocialFetch : public ::testing::Test {
protected:
    // Overrides and clock belong to the whole process. Left in place, the overrides would send a
    // later test's requests to the port of a server that is already gone.
    void TearDown() override {
        HttpClient::setHostOverridesForTesting({});
        Clock::reset();
    }
    TestHttpServer server;
};

TEST_F(SocialFetch, TryGetAndPost) {
    // The body holds the single byte E9, which is é in ISO-8859-1; text() must read it by the
    // declared charset, as the check against the two UTF-8 bytes shows.
    server.route(QStringLiteral("/page"), [](const Request &) {
        return Response::text(404, "caf\xe9", "text/html; charset=ISO-8859-1").header("X-Site", "yes");
    });
    // The relative target is resolved against the public address, so the final URL checked below
    // names the public host and not the local server.
    server.route(QStringLiteral("/moved"), [](const Request &) { return Response::text(302, "").header("Location", "/page"); });
    server.route(QStringLiteral("/post"), [](const Request &r) { return Response::text(200, "got " + r.body, "application/json"); });
    server.route(QStringLiteral("/never"), [](const Request &) {
        Response r;
        r.never = true;
        return r;
    });
    HttpClient::setHostOverridesForTesting({{QStringLiteral("www.reddit.com"), server.url("")}});
    FetchContext ctx(std::nullopt);

    const auto page = runSync(ctx.tryGet(QStringLiteral("https://www.reddit.com/moved"), {{QStringLiteral("X-Ask"), QStringLiteral("1")}}));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 404); // any status is an answer
    EXPECT_EQ(page->url, QUrl(QStringLiteral("https://www.reddit.com/page")));
    EXPECT_EQ(page->headers.value(QStringLiteral("x-site")), "yes");
    EXPECT_EQ(page->text(), q("caf\xC3\xA9"));
    EXPECT_EQ(server.requestsFor(QStringLiteral("/page")).value(0).header("X-Ask"), "1");

    const auto posted = runSync(ctx.tryPost(QStringLiteral("https://www.reddit.com/post"), {}, "a=1"));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->text(), "got a=1");
    EXPECT_EQ(server.requestsFor(QStringLiteral("/post")).value(0).method, "POST");

    // Failures give none: nothing listening, not http(s), the time limit.
    EXPECT_FALSE(runSync(ctx.tryGet(QStringLiteral("http://127.0.0.1:1/x"), {})));
    // The host has an override, so the scheme alone is what makes this fail.
    EXPECT_FALSE(runSync(ctx.tryGet(QStringLiteral("ftp://www.reddit.com/x"), {})));
    // From here on time is the test's, so the limit below runs out without a real wait; the
    // requests above still ran on the real clock.
    test::VirtualTime time;
    EXPECT_FALSE(runSync(ctx.tryGet(QStringLiteral("https://www.reddit.com/never"), {}, 15), 10s));
    // A URL that cannot be parsed fails the call.
    EXPECT_THROW(runSync(ctx.tryGet(QStringLiteral("http://exa mple.com/"), {})), ZorbelError);
    // An empty URL counts as a wrong call too, unlike a network failure, which gives no value.
    EXPECT_THROW(runSync(ctx.tryGet(QString(), {})), ZorbelError);
}

// Facebook and TikTok share one server, so their requests are told apart by path; the second
// server stands for a foreign site and shows what reaches it.
TEST_F(SocialFetch, CookieStaysWithItsSiteAndItsFetch) {
    TestHttpServer other;
    server.route(QStringLiteral("/slow"), [](const Request &) {
        Response r = Response::text(200, "slow");
        // The reply is held back so that this request is still open when the other fetch sends its
        // own.
        r.headerDelayMs = 300;
        return r;
    });
    // This catch-all takes the paths without a route of their own. Exact routes are added both
    // before and after it, and the test relies on their winning in either order.
    server.routePrefix(QStringLiteral("/"), [](const Request &) { return Response::text(200, "ok"); });
    server.route(QStringLiteral("/away"), [](const Request &) {
        return Response::text(302, "").header("Location", "https://cdn.other-site.net/land");
    });
    server.route(QStringLiteral("/near"), [](const Request &) {
        return Response::text(302, "").header("Location", "https://m.facebook.com/land");
    });
    other.routePrefix(QStringLiteral("/"), [](const Request &) { return Response::text(200, "other"); });
    HttpClient::setHostOverridesForTesting({{QStringLiteral("www.facebook.com"), server.url("")},
                                            {QStringLiteral("m.facebook.com"), server.url("")},
                                            {QStringLiteral("www.tiktok.com"), server.url("")},
                                            {QStringLiteral("cdn.other-site.net"), other.url("")}});

    // Two fetches of different sites that overlap: each request carries its own fetch's cookie.
    FetchContext fb(QStringLiteral("c_user=1"), QStringLiteral("https://www.facebook.com/watch?v=1"));
    FetchContext tt(QStringLiteral("sessionid=2"), QStringLiteral("https://www.tiktok.com/@a/video/2"));
    // Started but not awaited, so the TikTok request runs in between. A cookie kept in one shared
    // place would be overwritten by it, and the later /f2 would then carry the wrong one.
    auto slow = fb.tryGet(QStringLiteral("https://www.facebook.com/slow"), fb.withCookie({}));
    ASSERT_TRUE(runSync(tt.tryGet(QStringLiteral("https://www.tiktok.com/t1"), tt.withCookie({}))));
    ASSERT_TRUE(runSync(std::move(slow)));
    ASSERT_TRUE(runSync(fb.tryGet(QStringLiteral("https://www.facebook.com/f2"), fb.withCookie({}))));
    EXPECT_EQ(server.requestsFor(QStringLiteral("/slow")).value(0).header("Cookie"), "c_user=1");
    EXPECT_EQ(server.requestsFor(QStringLiteral("/f2")).value(0).header("Cookie"), "c_user=1");
    EXPECT_EQ(server.requestsFor(QStringLiteral("/t1")).value(0).header("Cookie"), "sessionid=2");

    // A redirect within the site keeps it; one to another registrable domain drops it.
    ASSERT_TRUE(runSync(fb.tryGet(QStringLiteral("https://www.facebook.com/near"), fb.withCookie({}))));
    EXPECT_EQ(server.requestsFor(QStringLiteral("/land")).value(0).header("Cookie"), "c_user=1");
    const auto away = runSync(fb.tryGet(QStringLiteral("https://www.facebook.com/away"), fb.withCookie({})));
    ASSERT_TRUE(away);
    EXPECT_EQ(away->text(), "other");
    ASSERT_EQ(other.requests().size(), 1);
    EXPECT_FALSE(other.requests()[0].hasHeader("Cookie"));

    // Asked straight at another site, the fetch's cookie is left out; the reader's own part stays.
    ASSERT_TRUE(runSync(fb.tryGet(QStringLiteral("https://cdn.other-site.net/a"), fb.withCookie({}))));
    ASSERT_TRUE(runSync(fb.tryGet(QStringLiteral("https://cdn.other-site.net/b"),
                                  fb.withCookie({{QStringLiteral("Cookie"), QStringLiteral("cdn=9")}}))));
    EXPECT_FALSE(other.requestsFor(QStringLiteral("/a")).value(0).hasHeader("Cookie"));
    // withCookie joins the two parts to "cdn=9; c_user=1", and the request then drops the fetch's
    // part because the host is foreign.
    EXPECT_EQ(other.requestsFor(QStringLiteral("/b")).value(0).header("Cookie"), "cdn=9");
}

class OpenGraph : public SocialFetch {
protected:
    // Serves the fixture under one path and reads it through the Open Graph reader. A test may
    // call this more than once, and the route set last must win. The context lives until runSync
    // returns, so it outlasts the reader that works with it.
    VideoInfo read(const char *page, const char *platform = "og") {
        server.route(QStringLiteral("/v"), [page](const Request &) { return Response::text(200, fixture(page), "text/html"); });
        HttpClient::setHostOverridesForTesting({{QStringLiteral("ok.ru"), server.url("")}});
        // A cookie is given on purpose, so that the check for a request without one means
        // something.
        FetchContext ctx(QStringLiteral("sid=1"), QStringLiteral("https://ok.ru/v"));
        return runSync(fetchViaOpenGraph(ctx, QStringLiteral("https://ok.ru/v"), q(platform)));
    }
    // Turns the app's own failures into their text; another kind of exception goes through and
    // fails the test, and a read that succeeds gives a text the checks do not expect.
    QString failure(const char *page) {
        try {
            read(page);
        } catch (const AppError &e) {
            return e.message();
        }
        return QStringLiteral("no failure");
    }
};

TEST_F(OpenGraph, VideoTags) {
    const VideoInfo info = read("video_tags.html", "rumble");
    ASSERT_EQ(info.formats.size(), 1);
    const VideoFormat &f = info.formats[0];
    EXPECT_EQ(f.formatId, "rumble_video");
    EXPECT_EQ(f.ext, "webm");
    EXPECT_EQ(f.url, "https://media.example.net/clip.webm?a=1&b=2"); // "&amp;" read as "&"
    EXPECT_EQ(f.vcodec, "h264");
    EXPECT_EQ(f.acodec, "aac");
    EXPECT_FALSE(f.height);
    EXPECT_FALSE(f.filesize);
    EXPECT_FALSE(f.refererHeader);
    // The context holds a cookie, yet the format must not carry it.
    EXPECT_FALSE(f.cookieHeader);
    EXPECT_EQ(info.title, "Tom & Jerry <3");
    EXPECT_EQ(info.thumbnail, "https://media.example.net/secure.jpg");
    EXPECT_EQ(info.platform, "rumble");
    EXPECT_EQ(info.id, fallbackId(QStringLiteral("https://ok.ru/v")));
    EXPECT_TRUE(info.isSocialMedia);
    EXPECT_FALSE(info.isDirect);
    // The reader's request: the crawler's agent, no cookie.
    const auto reqs = server.requestsFor(QStringLiteral("/v"));
    ASSERT_EQ(reqs.size(), 1);
    EXPECT_EQ(reqs[0].header("User-Agent"), "facebookexternalhit/1.1");
    EXPECT_EQ(reqs[0].header("Accept"), "text/html");
    EXPECT_FALSE(reqs[0].hasHeader("Cookie"));
}

TEST_F(OpenGraph, TagOrderTitlesAndKinds) {
    // og:video:url before og:video; the <title> when there is no og:title; a relative address as it is.
    const VideoInfo info = read("title_only.html");
    EXPECT_EQ(info.formats.value(0).url, "/media/stream.m3u8");
    EXPECT_EQ(info.formats.value(0).ext, "m3u8");
    EXPECT_EQ(info.formats.value(0).formatId, "og_video");
    EXPECT_EQ(info.title, "Page \"title\"");
    EXPECT_EQ(info.thumbnail, "https://media.example.net/plain.jpg");

    const VideoInfo bare = read("no_title.html");
    EXPECT_EQ(bare.title, "Video");
    EXPECT_EQ(bare.thumbnail, std::nullopt);
    EXPECT_EQ(bare.formats.value(0).ext, "mp4"); // no known extension
    EXPECT_EQ(bare.formats.value(0).url, "https://media.example.net/play?id=7");

    // A sign-in page title is shown as the page gives it: the reader does not judge titles.
    EXPECT_EQ(read("login_title.html").title, "Log in to continue");
}

TEST_F(OpenGraph, NoVideoFails) {
    EXPECT_EQ(failure("image_only.html"), "Failed to extract video");
    EXPECT_EQ(failure("content_first.html"), "Failed to extract video"); // content before property
}
