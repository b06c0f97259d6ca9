// The Instagram and Threads readers against fake sites behind the real https links: the shortcode,
// the three Instagram page readings with their headers and the order in which their patterns are
// read, the titles, the sign-in case, and the Threads page with its failures. No sniffer is
// installed here, so the last resort finds nothing; the hidden-page cases are in tests/web.

#include "services/social/instagram.h"
#include "services/social/threads.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "l10n/strings.h"
#include "services/social/fb_tt_ig_support.h"
#include "services/social/social_media_service.h"

using namespace zorbel;
using namespace zorbel::social;
using namespace zorbel::test::social_sites;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::TestHttpServer;
using zorbel::test::waitUntil;

namespace {

// Drives both readers from link to result: a test lays its pages on one local server, fetches a
// real https address that HostOverrides lead there, and compares the Outcome, and often the
// recorded requests, with literals. InstagramReader holds the server and the overrides, and
// ThreadsReader inherits them and swaps the function under test. For Instagram, readingOf tells
// the requests of one fetch apart by path and User-Agent, so these agent strings both check and
// steer the answers. A page must be laid before the fetch that reads it.
const QByteArray kDesktopUa =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
// readingOf compares the header with this whole string, so it has to equal what the reader sends
// byte for byte; with any difference the phone request would get the crawler's page.
const QByteArray kPhoneUa = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
                            "Gecko) Version/17.0 Mobile/15E148 Safari/604.1";
const QByteArray kCrawlerUa = "facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)";

// The code holds both "_" and "-" and is followed by a query, so this one link shows where the
// code ends and which of the requests keep the query.
const QString kReel = q("https://www.instagram.com/reel/Cxyz_-9/?igsh=abc");
// Built from the code alone: the "/reel/" of kReel becomes "/p/" and its query is gone.
const QString kEmbedPath = q("/p/Cxyz_-9/embed/captioned/");

enum class Reading { embed, phone, crawler };

// The path is tested first because the embed request carries a desktop agent and would otherwise
// count as the crawler. Whatever is neither embed nor phone falls to the crawler, so the crawler's
// own agent has to be checked separately, as the header test does.
Reading readingOf(const Request &r) {
    if (r.path.endsWith(q("/embed/captioned/"))) return Reading::embed;
    return r.header("User-Agent") == kPhoneUa ? Reading::phone : Reading::crawler;
}

class InstagramReader : public ::testing::Test {
protected:
    // Stands for all four hosts named in SetUp, so requests to different hosts end up in one list;
    // the Host header still shows the real name.
    TestHttpServer site;
    // A pointer, so that the overrides can be made in SetUp, once the server has an origin, and
    // dropped in TearDown.
    std::unique_ptr<HostOverrides> overrides;

    void SetUp() override {
        // The tests compare failure messages as English text, so the language is fixed before each
        // one.
        S::setLanguage(AppLang::en);
        overrides = std::make_unique<HostOverrides>(QHash<QString, QString>{
            {q("www.instagram.com"), site.origin()},
            {q("instagr.am"), site.origin()},
            {q("www.threads.net"), site.origin()},
            {q("www.threads.com"), site.origin()},
        });
    }
    void TearDown() override {
        // The overrides go while the server still exists, as members are destroyed only after
        // TearDown; no host name is left leading to a dead port.
        overrides.reset();
        Clock::reset();
    }

    // The three readings of the post answered by their own pages (an empty page when not given).
    void serve(QByteArray embed, QByteArray phone, QByteArray crawler) {
        // The pages are captured by value because the route outlives this call. The table tests
        // call serve once per row on the same server, so they count on the newest "/" route taking
        // over from the one before.
        site.routePrefix(q("/"), [embed, phone, crawler](const Request &r) {
            switch (readingOf(r)) {
            case Reading::embed: return htmlPage(embed);
            case Reading::phone: return htmlPage(phone);
            // Leaves the switch for the return below it, so every path returns a page without a
            // default label that would hide a newly added reading.
            case Reading::crawler: break;
            }
            return htmlPage(crawler);
        });
    }
    Outcome fetch(const QString &url, std::optional<QString> cookie = std::nullopt) {
        return fetchWith(&fetchInstagram, url, std::move(cookie));
    }
};

TEST(InstagramLinks, Shortcode) {
    // A code is expected after "/p/", "/reel/" and "/tv/", also behind a user name:
    // "/lakeside/reel/R9/" gives R9. A story has a number but no code, and "/reels/" with nothing
    // after it must not be taken for "/reel/".
    const struct {
        const char *link;
        std::optional<QString> code;
    } rows[] = {
        {"https://www.instagram.com/p/Cabc123/", q("Cabc123")},
        {"https://www.instagram.com/reel/Cxyz_-9/?igsh=abc", q("Cxyz_-9")},
        {"https://www.instagram.com/tv/T1-2/", q("T1-2")},
        {"https://instagr.am/p/S1/", q("S1")},
        {"https://www.instagram.com/lakeside/reel/R9/", q("R9")},
        {"https://www.instagram.com/stories/lakeside/3141/", std::nullopt},
        {"https://www.instagram.com/reels/", std::nullopt},
    };
    for (const auto &row : rows) EXPECT_EQ(instagram::shortcode(q(row.link)), row.code) << row.link;
}

TEST_F(InstagramReader, LinkWithoutAShortcodeIsRefused) {
    const Outcome out = fetch(q("https://www.instagram.com/stories/lakeside/3141/"));
    EXPECT_EQ(out.kind, Outcome::Kind::app);
    EXPECT_EQ(out.message, q("Unsupported URL"));
    // The code is looked for before anything is sent, so a refused link costs no request.
    EXPECT_TRUE(site.requests().isEmpty());
}

TEST_F(InstagramReader, EmbedPageGivesTheVideoAndTheThreeRequestsCarryTheirHeaders) {
    // All three pages name a video. The phone and crawler ones lead to phone.mp4 and crawler.mp4,
    // as the pattern table below shows, so the reel.mp4 expected here proves that the embed page
    // won.
    serve(fixture("instagram", "embed_page.html"), fixture("instagram", "phone_page.html"),
          fixture("instagram", "crawler_page.html"));
    const Outcome out = fetch(kReel, q("sessionid=77; csrftoken=x"));
    // Has to stop the test on failure, since the next line dereferences info.
    ASSERT_TRUE(out.info) << out.message.toStdString();
    const VideoInfo &info = *out.info;
    EXPECT_EQ(info.id, q("Cxyz_-9"));
    EXPECT_EQ(info.platform, q("instagram"));
    EXPECT_TRUE(info.isSocialMedia);
    // No og:title on the embed page: the caption is the description, and the title.
    EXPECT_EQ(info.title, q("Morning swim at the lake"));
    EXPECT_EQ(info.thumbnail, q("https://scontent-cdg4-1.cdninstagram.com/v/t51/thumb.jpg?stp=dst-jpg"));
    // These are optionals, so the check is for presence: a duration or view count of 0 would fail
    // it just as a real number would.
    EXPECT_FALSE(info.duration || info.uploader || info.viewCount);
    ASSERT_EQ(info.formats.size(), 1);
    const VideoFormat &f = info.formats[0];
    EXPECT_EQ(f.formatId, q("ig_video"));
    EXPECT_EQ(f.ext, q("mp4"));
    EXPECT_EQ(f.vcodec, q("h264"));
    EXPECT_EQ(f.acodec, q("aac"));
    EXPECT_EQ(f.url, q("https://scontent-cdg4-1.cdninstagram.com/o1/v/t16/f2/m86/reel.mp4?efg=eyJ2IjoxfQ&_nc_ht="
                       "scontent-cdg4-1.cdninstagram.com"));
    // The cookie given to the fetch must not travel on into the format, and no size is made up.
    EXPECT_FALSE(f.height || f.width || f.refererHeader || f.cookieHeader || f.formatNote);

    // All three were sent at once: the embed page of the "/p/" form, the link as a phone, the link
    // as the crawler (without the cookie).
    ASSERT_TRUE(waitUntil([&] { return site.requests().size() == 3; }));
    // The requests may arrive in any order, so each is recognised by readingOf and not by its
    // place in the list.
    for (const Request &r : site.requests()) {
        EXPECT_EQ(r.header("Accept"), "text/html");
        switch (readingOf(r)) {
        case Reading::embed:
            // The target includes the query, as the two cases below show, so equality here also
            // proves that "?igsh=abc" was left out.
            EXPECT_EQ(r.target, kEmbedPath.toUtf8());
            EXPECT_EQ(r.header("Host"), "www.instagram.com");
            EXPECT_EQ(r.header("User-Agent"), kDesktopUa);
            EXPECT_EQ(r.header("Referer"), "https://www.instagram.com/");
            EXPECT_EQ(r.header("Cookie"), "sessionid=77; csrftoken=x");
            break;
        // The agent needs no check of its own: readingOf returns this value only when it equals
        // kPhoneUa.
        case Reading::phone:
            EXPECT_EQ(r.target, "/reel/Cxyz_-9/?igsh=abc");
            EXPECT_EQ(r.header("Cookie"), "sessionid=77; csrftoken=x");
            break;
        case Reading::crawler:
            EXPECT_EQ(r.target, "/reel/Cxyz_-9/?igsh=abc");
            EXPECT_EQ(r.header("User-Agent"), kCrawlerUa);
            EXPECT_FALSE(r.hasHeader("Cookie"));
            break;
        }
    }
}

TEST_F(InstagramReader, WithoutACookieNoRequestCarriesOne) {
    serve(fixture("instagram", "embed_page.html"), {}, {});
    ASSERT_TRUE(fetch(kReel).info);
    // Without the wait the loop below could pass after seeing the embed request alone.
    ASSERT_TRUE(waitUntil([&] { return site.requests().size() == 3; }));
    for (const Request &r : site.requests()) EXPECT_FALSE(r.hasHeader("Cookie"));
}

TEST_F(InstagramReader, PatternsAreReadInTheirOrder) {
    const QByteArray cdn = "https://scontent.cdninstagram.com/v/";
    // In the first two rows the losing pattern stands earlier in the page: tag.mp4 comes before
    // json.mp4, yet json.mp4 is expected. Rank therefore goes by the kind of pattern and not by
    // position. The rows also cover unescaping: "\/" in JSON becomes "/", and "&amp;" in a tag
    // becomes "&".
    const struct {
        const char *name;
        QByteArray embed, phone, crawler;
        QString video;
    } rows[] = {
        {"video_url before the video tag", "<video class=\"x\" src=\"" + cdn + "tag.mp4\"></video>\"video_url\":\"https://scontent.cdninstagram.com\\/v\\/json.mp4\"",
         {}, {}, q(cdn + "json.mp4")},
        {"video tag before contentUrl", "\"contentUrl\":\"" + cdn + "ld.mp4?x=1\" <video class=\"x\" src=\"" + cdn + "tag.mp4?a=1&amp;b=2\">",
         {}, {}, q(cdn + "tag.mp4?a=1&b=2")},
        {"contentUrl", "\"contentUrl\":\"" + cdn + "ld.mp4?x=1\" \"contentUrl\":\"" + cdn + "no-video\"", {}, {},
         q(cdn + "ld.mp4?x=1")},
        {"embed before phone", "\"video_url\":\"" + cdn + "embed.mp4\"", fixture("instagram", "phone_page.html"), {},
         q(cdn + "embed.mp4")},
        {"phone secure_url before og:video", {}, fixture("instagram", "phone_page.html"), {},
         q(cdn + "t50/phone.mp4?a=1&b=2")},
        {"phone og:video", {}, "<meta property=\"og:video\" content=\"" + cdn + "og.mp4?a=1&amp;b=2\" />", {},
         q(cdn + "og.mp4?a=1&b=2")},
        {"phone before crawler", {}, "<meta property=\"og:video\" content=\"" + cdn + "og.mp4\" />",
         fixture("instagram", "crawler_page.html"), q(cdn + "og.mp4")},
        {"crawler video_versions", {}, {}, fixture("instagram", "crawler_page.html"), q(cdn + "t50/crawler.mp4?a=1&b=2")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        serve(row.embed, row.phone, row.crawler);
        // The link is the same for every row, so a different result can come only from the pages
        // just served.
        const Outcome out = fetch(kReel);
        ASSERT_TRUE(out.info) << out.message.toStdString();
        // value(0) gives an empty format when the list is empty, so a missing video shows up as a
        // failed comparison and not as a crash.
        EXPECT_EQ(out.info->formats.value(0).url, row.video);
    }
}

TEST_F(InstagramReader, TitleDescriptionAndThumbnail) {
    // Lets the embed page supply the video in the rows about its own tags. The last three rows
    // leave it out, so there the video has to come from the phone or crawler page.
    const QByteArray video = "\"video_url\":\"https://scontent.cdninstagram.com/v/a.mp4\"";
    // A sign-in text is refused whatever its case or outer spaces: " INSTAGRAM " gives way to
    // "Dawn". When the title "Login" and the caption "Error 404" are both refused, the fixed
    // "Instagram Video" remains.
    const struct {
        const char *name;
        QByteArray embed, phone, crawler;
        QString title;
        // An empty {} in a row stands for no thumbnail at all, not for an empty text.
        std::optional<QString> thumb;
    } rows[] = {
        {"og:title of the embed page", video + "<meta property=\"og:title\" content=\"Lake &amp; sky\" />"
                                               "<meta property=\"og:description\" content=\"Other\" />",
         {}, {}, q("Lake & sky"), {}},
        {"sign-in title gives way to the description",
         video + "<meta property=\"og:title\" content=\" INSTAGRAM \" /><meta property=\"og:description\" content=\"Dawn\" />",
         {}, {}, q("Dawn"), {}},
        {"both sign-in texts", video + "<meta property=\"og:title\" content=\"Login\" />\"caption\":\"Error 404\"", {}, {},
         q("Instagram Video"), {}},
        {"og:image before thumbnail_url",
         video + "\"thumbnail_url\":\"https://s.cdninstagram.com\\/t.jpg\"<meta property=\"og:image\" content=\"https://s.cdninstagram.com/og.jpg\" />",
         {}, {}, q("Instagram Video"), q("https://s.cdninstagram.com/og.jpg")},
        // The phone page's tags fill only what the embed page left empty.
        {"later readings fill the gaps", "<meta property=\"og:title\" content=\"From the embed\" />",
         fixture("instagram", "phone_page.html"), {}, q("From the embed"),
         q("https://scontent.cdninstagram.com/v/t51/og.jpg?a=1&amp;b=2")},
        {"counter prefix cut from the description", {}, fixture("instagram", "phone_page.html"), {}, q("Morning swim"),
         q("https://scontent.cdninstagram.com/v/t51/og.jpg?a=1&amp;b=2")},
        {"crawler's tags", {}, {}, fixture("instagram", "crawler_page.html"), q("lakeside on Instagram: \"Morning swim\""),
         q("https://scontent.cdninstagram.com/v/t51/crawler.jpg")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        serve(row.embed, row.phone, row.crawler);
        const Outcome out = fetch(kReel);
        ASSERT_TRUE(out.info) << out.message.toStdString();
        EXPECT_EQ(out.info->title, row.title);
        // The thumbnail is compared as the page writes it, "&amp;" included, whereas titles and
        // video addresses are expected unescaped.
        EXPECT_EQ(out.info->thumbnail, row.thumb);
    }
}

TEST_F(InstagramReader, NothingAnywhereAsksToSignIn) {
    site.routePrefix(q("/"), [](const Request &r) {
        // A failed embed request (here an error page) reads as text like any other.
        if (readingOf(r) == Reading::embed) return htmlPage("<title>Error</title>", 404);
        return htmlPage("<meta property=\"og:title\" content=\"Instagram\" />");
    });
    // A cookie is given here and none in the second fetch below, yet both end in the same request
    // to sign in, with the link itself as the address to open.
    const Outcome out = fetch(kReel, q("sessionid=1"));
    EXPECT_EQ(out.kind, Outcome::Kind::login);
    EXPECT_EQ(out.message, q("This site requires you to sign in for the download to work (Instagram)"));
    EXPECT_EQ(out.loginUrl, kReel);
    // Requests that fail outright read as no text too.
    const HostOverrides closed({{q("www.instagram.com"), q("http://127.0.0.1:1")}});
    const Outcome none = fetch(kReel);
    EXPECT_EQ(none.kind, Outcome::Kind::login);
    EXPECT_EQ(none.loginUrl, kReel);
}

// ---------------------------------------------------------------------------------------------
// Threads

class ThreadsReader : public InstagramReader {
protected:
    // Server, overrides and language come from the base fixture; only the function under test
    // differs.
    Outcome fetchThreadsPost(const QString &url, std::optional<QString> cookie = std::nullopt) {
        return fetchWith(&fetchThreads, url, std::move(cookie));
    }
};

TEST_F(ThreadsReader, PostPageGivesTheFormat) {
    site.routePrefix(q("/@harbourlights/post/"), [](const Request &) { return htmlPage(fixture("threads", "post_page.html")); });
    const QString link = q("https://www.threads.net/@harbourlights/post/DAbc123");
    // The cookie is passed on purpose: the header check at the end shows that this reader does not
    // send it.
    const Outcome out = fetchThreadsPost(link, q("sessionid=never-sent"));
    ASSERT_TRUE(out.info) << out.message.toStdString();
    const VideoInfo &info = *out.info;
    // The id is made from the link by the shared helper, where the Instagram reader uses the
    // shortcode.
    EXPECT_EQ(info.id, fallbackId(link));
    EXPECT_EQ(info.platform, q("threads"));
    EXPECT_EQ(info.title, q("Harbour Lights (@harbourlights) on Threads"));
    EXPECT_EQ(info.thumbnail, q("https://scontent.cdninstagram.com/v/t51/threads-thumb.jpg"));
    ASSERT_EQ(info.formats.size(), 1);
    const VideoFormat &f = info.formats[0];
    EXPECT_EQ(f.formatId, q("threads_video"));
    EXPECT_EQ(f.ext, q("mp4"));
    EXPECT_EQ(f.vcodec, q("h264"));
    EXPECT_EQ(f.acodec, q("aac"));
    // The tag's "&amp;" is the query's "&".
    EXPECT_EQ(f.url, q("https://scontent.cdninstagram.com/o1/v/t16/threads.mp4?a=1&b=2"));
    EXPECT_FALSE(f.refererHeader || f.cookieHeader || f.height);
    // No wait is needed here: there is a single request, and the fetch cannot have its page before
    // the server has handled it. The assertion also guards the [0] below.
    ASSERT_EQ(site.requests().size(), 1);
    EXPECT_EQ(site.requests()[0].header("User-Agent"), kCrawlerUa);
    EXPECT_EQ(site.requests()[0].header("Accept"), "text/html");
    EXPECT_FALSE(site.requests()[0].hasHeader("Cookie"));
}

TEST_F(ThreadsReader, PatternsAndTitlesInTheirOrder) {
    const QByteArray cdn = "https://scontent.cdninstagram.com/v/";
    // In the first three rows the losing pattern stands first in the page, so rank and not
    // position decides. Titles go from og:title to og:description, then the plain description,
    // then "Threads Post". Runs of spaces shrink to one, and "Log in" is kept, unlike in the
    // Instagram reader.
    const struct {
        const char *name;
        QByteArray page;
        QString video, title;
    } rows[] = {
        {"secure_url before og:video", "<meta property=\"og:video\" content=\"" + cdn + "og.mp4\" /><meta property=\"og:video:secure_url\" content=\"" + cdn + "s.mp4\" />",
         q(cdn + "s.mp4"), q("Threads Post")},
        {"og:video before video_url", "\"video_url\":\"" + cdn + "j.mp4\"<meta property=\"og:video\" content=\"" + cdn + "og.mp4\" />",
         q(cdn + "og.mp4"), q("Threads Post")},
        {"video_url before video_versions", "\"video_versions\":[{\"type\":101,\"url\":\"" + cdn + "vv.mp4\"}] \"video_url\":\"https://scontent.cdninstagram.com\\/v\\/j.mp4\"",
         q(cdn + "j.mp4"), q("Threads Post")},
        {"video_versions", "\"video_versions\":[{\"type\":101,\"url\":\"https:\\/\\/scontent.cdninstagram.com\\/v\\/vv.mp4?a=1\\u0026b=2\"}]",
         q(cdn + "vv.mp4?a=1&b=2"), q("Threads Post")},
        {"og:title", "\"video_url\":\"" + cdn + "j.mp4\"<meta property=\"og:title\" content=\"T &amp; U\" /><meta property=\"og:description\" content=\"D\" />",
         q(cdn + "j.mp4"), q("T & U")},
        {"og:description", "\"video_url\":\"" + cdn + "j.mp4\"<meta name=\"description\" content=\"M\" /><meta property=\"og:description\" content=\"D\" />",
         q(cdn + "j.mp4"), q("D")},
        {"description tag alone", "\"video_url\":\"" + cdn + "j.mp4\"<meta name=\"description\" content=\"  Fog   rolling in  \" />",
         q(cdn + "j.mp4"), q("Fog rolling in")},
        {"no bad-title test here", "\"video_url\":\"" + cdn + "j.mp4\"<meta property=\"og:title\" content=\"Log in\" />",
         q(cdn + "j.mp4"), q("Log in")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row lays the same prefix again with its own copy of the page, and the newest route
        // has to win.
        site.routePrefix(q("/@a/post/"), [page = row.page](const Request &) { return htmlPage(page); });
        const Outcome out = fetchThreadsPost(q("https://www.threads.com/@a/post/X1"));
        ASSERT_TRUE(out.info) << out.message.toStdString();
        EXPECT_EQ(out.info->formats.value(0).url, row.video);
        EXPECT_EQ(out.info->title, row.title);
    }
}

TEST_F(ThreadsReader, Failures) {
    // A page without a video, whatever its status.
    site.routePrefix(q("/@a/post/"), [](const Request &) { return htmlPage("<meta property=\"og:title\" content=\"Threads\" />", 404); });
    const Outcome none = fetchThreadsPost(q("https://www.threads.net/@a/post/X2"));
    // A page without a video is a plain failure here, where the Instagram reader would ask to sign
    // in.
    EXPECT_EQ(none.kind, Outcome::Kind::app);
    EXPECT_EQ(none.message, q("Failed to extract video (Threads)"));

    // A request that fails leaves the reader, and the service names the failure.
    const HostOverrides closed({{q("www.threads.net"), q("http://127.0.0.1:1")}});
    const Outcome refused = fetchThreadsPost(q("https://www.threads.net/@a/post/X3"));
    // The connection error comes out as it is, not as one of the readers' own failures, so it
    // falls into the remaining kind.
    EXPECT_EQ(refused.kind, Outcome::Kind::other);
    QString message;
    try {
        // The same link goes through the service, which turns the connection error into an
        // AppError. If nothing were thrown, message would stay empty and the prefix check would
        // fail.
        runSync(SocialMediaService::instance().fetchInfo(q("https://www.threads.net/@a/post/X3"), std::nullopt));
    } catch (const AppError &e) {
        message = e.message();
    }
    EXPECT_TRUE(message.startsWith(q("Failed to extract video: "))) << message.toStdString();
    // Some text has to follow the prefix; its wording comes from the network layer, so only its
    // presence is checked.
    EXPECT_GT(message.size(), q("Failed to extract video: ").size());
}

} // namespace
