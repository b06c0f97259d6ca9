// The Facebook reader against a fake site behind the real https links: the finders' patterns in
// their order, the two page requests and their headers, the video-number pages, the short-link
// walk (and the sign-in redirects it follows only into the site's own domain), the track ranking
// and probe, the failures and the exact formats. The hidden-page steps run here with no sniffer
// installed (they find nothing); the page-script cases are in tests/web.

#include "services/social/facebook.h"

#include <QSet>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "l10n/strings.h"
#include "services/social/fb_tt_ig_support.h"
#include "support/virtual_time.h"

using namespace zorbel;
using namespace zorbel::social;
using namespace zorbel::social::facebook;
using namespace zorbel::test::social_sites;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::TestHttpServer;
using zorbel::test::waitUntil;

namespace {

// The three agents tell the reader's steps apart. This one asks for the link's page and for the
// pages made from a video number.
const QString kCrawlerUa = q("facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)");
// Sent with the second request for the link's page, the one that may carry the cookie.
const QString kIphoneUa = q("Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
                            "Gecko) Version/17.0 Mobile/15E148 Safari/604.1");
// Sent while redirects are walked and when a collected track is probed.
const QString kAndroidUa = q("Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
                             "Chrome/120.0.0.0 Mobile Safari/537.36");

// A media address as the page's JSON writes it ("\/" escapes), and as the reader gives it back.
QByteArray esc(const char *name) { return QByteArray("https:\\/\\/video-a.xx.fbcdn.net\\/v\\/") + name + ".mp4"; }
// The plain form, as some of the page's fields write it.
QByteArray plainUrl(const char *name) { return QByteArray("https://video-a.xx.fbcdn.net/v/") + name + ".mp4"; }
QString media(const char *name) { return q("https://video-a.xx.fbcdn.net/v/") + q(name) + q(".mp4"); }

// The whole agent is compared, so a request with a shortened crawler name does not count as one.
bool isCrawler(const Request &r) { return QString::fromUtf8(r.header("User-Agent")) == kCrawlerUa; }

// Real host names are led to local servers, so the tests can use links as a user would paste them.
// Each server records its requests, which lets a test check what was sent and also what was not.
class FacebookReader : public ::testing::Test {
protected:
    // Two hosts share this server, so a test that cares which of them was asked has to look at the
    // Host header.
    TestHttpServer site;  // www.facebook.com, fb.watch
    TestHttpServer cdn;   // the media CDN
    // A request recorded here means the reader followed an address out of the site.
    TestHttpServer other; // a host outside the site
    // Held by pointer so that it can be made once the servers have their origins and be dropped
    // before they go away.
    std::unique_ptr<HostOverrides> overrides;

    void SetUp() override {
        S::setLanguage(AppLang::en);
        // m.facebook.com is not in this map: a link to it is expected to be rewritten to the www
        // host before it is requested.
        overrides = std::make_unique<HostOverrides>(QHash<QString, QString>{
            {q("www.facebook.com"), site.origin()},
            {q("fb.watch"), site.origin()},
            {q("video-a.xx.fbcdn.net"), cdn.origin()},
            {q("evil.example"), other.origin()},
        });
    }
    // Host overrides and clock reach beyond the fixture, so both are put back before the next test
    // starts.
    void TearDown() override {
        overrides.reset();
        Clock::reset();
    }

    // No cookie and an empty cookie are different arguments here, though the reader is expected to
    // treat both as not signed in.
    Outcome fetch(const QString &url, std::optional<QString> cookie = std::nullopt) {
        return fetchWith(&fetchFacebook, url, std::move(cookie));
    }
};

// ---------------------------------------------------------------------------------------------
// The finders, one row per pattern in their order, through the reader

struct FinderRow {
    const char *name;
    QByteArray page;
    // Pairs of format id and address, in the order in which the reader must give them.
    QList<QPair<QString, QString>> formats;
    QString title;
    // Left empty where the result must have no thumbnail.
    std::optional<QString> thumb;
};

// Most rows put a later pattern first in the text and the earlier pattern behind it. In "hd 1" the
// page starts with hd_src_no_ratelimit and h2, yet h1 from hd_src has to win. A finder that took
// the first match in the text would fail these rows.
TEST_F(FacebookReader, FindersTakeTheFirstAcceptedPatternInOrder) {
    // The rows about titles and thumbnails need a playable address as well, because a page without
    // one makes the fetch fail.
    const QByteArray sdOnly = "\"sd_src\":\"" + esc("s") + "\"";
    const auto sdFormat = QPair<QString, QString>{q("fb_sd"), media("s")};
    // The title given when the page has none, or when the one found is blank, a sign-in text or
    // the bare name of the site.
    const QString plain = q("Facebook Video");
    // Some rows show where a finder goes on and where it stops. An hd_src on example.org is no
    // video address, so the next pattern is tried. A blank story_name, however, counts as found:
    // the result is the default title and not the video_title behind it. From "3.4K views · 12
    // reactions | The ride" the part after the bar is kept. A picture address over plain http is
    // dropped.
    const QList<FinderRow> rows = {
        // HD: every pattern before the next; the order of the patterns, not of the text, decides.
        {"hd 1", "\"hd_src_no_ratelimit\":\"" + esc("h2") + "\",\"hd_src\":\"" + esc("h1") + "\"",
         {{q("fb_hd"), media("h1")}}, plain, {}},
        {"hd 2", "\"browser_native_hd_url\":\"" + esc("h3") + "\",\"hd_src_no_ratelimit\":\"" + esc("h2") + "\"",
         {{q("fb_hd"), media("h2")}}, plain, {}},
        {"hd 3", "\"playable_url_quality_hd\":\"" + esc("h4") + "\",\"browser_native_hd_url\":\"" + esc("h3") + "\"",
         {{q("fb_hd"), media("h3")}}, plain, {}},
        {"hd 4", "\"videoHDUrl\":\"" + plainUrl("h5") + "\",\"playable_url_quality_hd\":\"" + esc("h4") + "\"",
         {{q("fb_hd"), media("h4")}}, plain, {}},
        {"hd 5", "\"videoHDUrl\":\"" + plainUrl("h5") + "\"", {{q("fb_hd"), media("h5")}}, plain, {}},
        {"hd 5 needs a plain address", "\"videoHDUrl\":\"" + esc("h5") + "\"," + sdOnly, {sdFormat}, plain, {}},
        {"hd not a video address", "\"hd_src\":\"https:\\/\\/example.org\\/a.mp4\",\"hd_src_no_ratelimit\":\"" + esc("h2") + "\"",
         {{q("fb_hd"), media("h2")}}, plain, {}},
        {"hd redirect address", "\"hd_src\":\"https:\\/\\/www.facebook.com\\/video\\/redirect\\/?src=1\"",
         {{q("fb_hd"), q("https://www.facebook.com/video/redirect/?src=1")}}, plain, {}},
        {"hd video host", "\"hd_src\":\"https:\\/\\/video.facebook.com\\/v\\/1\"",
         {{q("fb_hd"), q("https://video.facebook.com/v/1")}}, plain, {}},
        // SD.
        {"sd 1", "\"sd_src_no_ratelimit\":\"" + esc("s2") + "\",\"sd_src\":\"" + esc("s1") + "\"",
         {{q("fb_sd"), media("s1")}}, plain, {}},
        {"sd 2", "\"browser_native_sd_url\":\"" + esc("s3") + "\",\"sd_src_no_ratelimit\":\"" + esc("s2") + "\"",
         {{q("fb_sd"), media("s2")}}, plain, {}},
        {"sd 3", "\"playable_url\":\"" + esc("s4") + "\",\"browser_native_sd_url\":\"" + esc("s3") + "\"",
         {{q("fb_sd"), media("s3")}}, plain, {}},
        {"sd 4", "\"videoSDUrl\":\"" + plainUrl("s5") + "\",\"playable_url\":\"" + esc("s4") + "\"",
         {{q("fb_sd"), media("s4")}}, plain, {}},
        {"sd 5", "<meta property=\"og:video:secure_url\" content=\"https://video-a.xx.fbcdn.net/v/s6.mp4\" />"
                 "\"videoSDUrl\":\"" + plainUrl("s5") + "\"",
         {{q("fb_sd"), media("s5")}}, plain, {}},
        {"sd 6", "<meta property=\"og:video:url\" content=\"https://video-a.xx.fbcdn.net/v/s7.mp4\" />"
                 "<meta property=\"og:video:secure_url\" content=\"https://video-a.xx.fbcdn.net/v/s6.mp4?a=1&amp;b=2\" />",
         {{q("fb_sd"), q("https://video-a.xx.fbcdn.net/v/s6.mp4?a=1&b=2")}}, plain, {}},
        {"sd 7", "<meta property=\"og:video\" content=\"https://video-a.xx.fbcdn.net/v/s8.mp4\" />"
                 "<meta property=\"og:video:url\" content=\"https://video-a.xx.fbcdn.net/v/s7.mp4?a=1&amp;b=2\" />",
         {{q("fb_sd"), q("https://video-a.xx.fbcdn.net/v/s7.mp4?a=1&b=2")}}, plain, {}},
        {"sd 8", "<meta property=\"og:video\" content=\"https://video-a.xx.fbcdn.net/v/s8.mp4?a=1&amp;b=2\" />",
         {{q("fb_sd"), q("https://video-a.xx.fbcdn.net/v/s8.mp4?a=1&b=2")}}, plain, {}},
        {"hd before sd", "\"sd_src\":\"" + esc("s1") + "\",\"hd_src\":\"" + esc("h1") + "\"",
         {{q("fb_hd"), media("h1")}, {q("fb_sd"), media("s1")}}, plain, {}},
        // Titles.
        {"title 1", sdOnly + ",\"video_title\":\"Second\",\"story_name\":\"First\"", {sdFormat}, q("First"), {}},
        {"title 2", sdOnly + ",\"video_title\":\"Second\" <meta property=\"og:title\" content=\"Third\" />", {sdFormat},
         q("Second"), {}},
        {"title 3", "<title>Fourth</title><meta property=\"og:title\" content=\"Third &amp; more\" />" + sdOnly,
         {sdFormat}, q("Third & more"), {}},
        {"title 4", "<title>Fourth\xe2\x80\x8f  title</title>" + sdOnly, {sdFormat}, q("Fourth title"), {}},
        {"blank first title", sdOnly + ",\"story_name\":\"   \",\"video_title\":\"Second\"", {sdFormat}, plain, {}},
        {"counter prefix cut", sdOnly + ",\"story_name\":\"3.4K views \xc2\xb7 12 reactions | The ride\"", {sdFormat},
         q("The ride"), {}},
        {"sign-in title", sdOnly + "<title>Log in or sign up to view</title>", {sdFormat}, plain, {}},
        {"site name title", sdOnly + "<title> FaceBook </title>", {sdFormat}, plain, {}},
        // Thumbnails.
        {"thumb 1", sdOnly + ",\"thumbnailImage\":{\"uri\":\"https://scontent.xx.fbcdn.net\\/t2.jpg\"},"
                             "\"preferred_thumbnail\":{\"uri\":\"https://scontent.xx.fbcdn.net\\/t1.jpg\"}",
         {sdFormat}, plain, q("https://scontent.xx.fbcdn.net/t1.jpg")},
        {"thumb 2", sdOnly + ",\"thumbnailImage\":{\"uri\":\"https://scontent.xx.fbcdn.net\\/t2.jpg\"}"
                             "<meta property=\"og:image\" content=\"https://scontent.xx.fbcdn.net/t3.jpg\" />",
         {sdFormat}, plain, q("https://scontent.xx.fbcdn.net/t2.jpg")},
        {"thumb 3", sdOnly + "<meta property=\"og:image\" content=\"https://scontent.xx.fbcdn.net/t3.jpg?a=1&amp;b=2\" />",
         {sdFormat}, plain, q("https://scontent.xx.fbcdn.net/t3.jpg?a=1&amp;b=2")},
        {"thumb over http", sdOnly + "<meta property=\"og:image\" content=\"http://scontent.xx.fbcdn.net/t3.jpg\" />",
         {sdFormat}, plain, {}},
    };
    for (int i = 0; i < rows.size(); ++i) {
        const FinderRow &row = rows[i];
        SCOPED_TRACE(row.name);
        // The row's text stands inside a script element, meta tags included, so the finders have
        // to search the raw text; a parsed document would show no meta elements there.
        const QByteArray page = "<html><head></head><body><script>" + row.page + "</script></body></html>";
        // Each row gets a path of its own, so no row can be answered with the page of another.
        const QString path = q("/somepage/posts/row%1").arg(i);
        // The page is captured by value because the server calls the handler later, during the
        // fetch.
        site.route(path, [page](const Request &) { return htmlPage(page); });
        const Outcome out = fetch(q("https://www.facebook.com") + path);
        ASSERT_TRUE(out.info) << out.message.toStdString();
        // Compares the order too, so HD has to come before SD where a page has both.
        EXPECT_EQ(idsAndUrls(*out.info), row.formats);
        EXPECT_EQ(out.info->title, row.title);
        EXPECT_EQ(out.info->thumbnail, row.thumb);
    }
}

TEST_F(FacebookReader, FormatsOfAPageAreExact) {
    site.route(q("/watch/"), [](const Request &) { return htmlPage(fixture("facebook", "watch_page.html")); });
    const QString link = q("https://www.facebook.com/watch/?v=7700112233");
    const Outcome out = fetch(link);
    ASSERT_TRUE(out.info) << out.message.toStdString();
    const VideoInfo &info = *out.info;
    // The id is made from the link as a whole; the number in v= is not used for it.
    EXPECT_EQ(info.id, fallbackId(link));
    EXPECT_EQ(info.platform, q("facebook"));
    EXPECT_TRUE(info.isSocialMedia);
    EXPECT_FALSE(info.isDirect || info.isYouTube);
    EXPECT_EQ(info.title, q("Harbour at dawn"));
    EXPECT_EQ(info.thumbnail, q("https://scontent-a.xx.fbcdn.net/v/t15/harbour-thumb.jpg"));
    // The reader leaves these three empty for such a page instead of filling in a guess.
    EXPECT_FALSE(info.duration || info.uploader || info.viewCount);
    // Fatal, because the loop below reads two formats by index.
    ASSERT_EQ(info.formats.size(), 2);
    const struct {
        QString id, note, url;
        double quality;
    } expected[] = {
        {q("fb_hd"), q("HD"),
         q("https://video-a.xx.fbcdn.net/v/t42/harbour-hd.mp4?efg=eyJ2ZW5jb2RlX3RhZyI6InByb2dyZXNzaXZlX2gyNjQifQ&oh=9"), 2.0},
        {q("fb_sd"), q("SD"), q("https://video-a.xx.fbcdn.net/v/t42/harbour-sd.mp4?oh=8"), 1.0},
    };
    for (int i = 0; i < 2; ++i) {
        const VideoFormat &f = info.formats[i];
        EXPECT_EQ(f.formatId, expected[i].id);
        EXPECT_EQ(f.ext, q("mp4"));
        EXPECT_EQ(f.vcodec, q("h264"));
        EXPECT_EQ(f.acodec, q("aac"));
        EXPECT_EQ(f.formatNote, expected[i].note);
        // HD carries 2.0 and SD 1.0, so the two can be ranked although neither has a height.
        EXPECT_EQ(f.quality, expected[i].quality);
        EXPECT_EQ(f.url, expected[i].url);
        EXPECT_EQ(f.refererHeader, q("https://www.facebook.com/"));
        // The fetch had no cookie, and the format must not claim one. Height, width and size are
        // not known from the page and stay empty.
        EXPECT_FALSE(f.cookieHeader || f.height || f.width || f.filesize || f.filesizeApprox);
    }
}

// ---------------------------------------------------------------------------------------------
// The two page requests

TEST_F(FacebookReader, CrawlerPageFirstThenPhonePageWithCookie) {
    // The crawler sees a sign-in wall; the phone (with the cookie) sees the video.
    site.route(q("/watch/"), [](const Request &r) {
        // One route serves both requests and tells them apart by their agent, since their address
        // is the same.
        return htmlPage(fixture("facebook", isCrawler(r) ? "login_wall.html" : "phone_page.html"));
    });
    const Outcome out = fetch(q("https://m.facebook.com/watch/?v=42"), q("c_user=1; xs=abc"));
    ASSERT_TRUE(out.info) << out.message.toStdString();
    // Both addresses are those of the phone page; the crawler's page was a sign-in wall and had
    // none to give.
    EXPECT_EQ(idsAndUrls(*out.info), (QList<QPair<QString, QString>>{
                                         {q("fb_hd"), q("https://video-b.xx.fbcdn.net/o1/v/t2/reel-hd.mp4?x=2")},
                                         {q("fb_sd"), q("https://video-b.xx.fbcdn.net/o1/v/t2/reel-sd.mp4?x=1")}}));
    EXPECT_EQ(out.info->title, q("Night ferry crossing"));
    EXPECT_EQ(out.info->thumbnail, q("https://scontent-b.xx.fbcdn.net/v/reel-thumb.jpg"));

    const auto requests = site.requestsFor(q("/watch/"));
    ASSERT_EQ(requests.size(), 2);
    // The two requests are sent together, so their order of arrival is not fixed. Each is
    // recognised by its agent and not by its index.
    for (const Request &r : requests) {
        // An "m." link is read on the "www." host.
        EXPECT_EQ(r.header("Host"), "www.facebook.com");
        EXPECT_EQ(r.target, "/watch/?v=42");
        EXPECT_EQ(r.header("Accept"), "text/html");
        if (isCrawler(r)) {
            // The cookie goes with the phone request alone. The first crawler request has to show
            // what the page looks like to someone who is not signed in.
            EXPECT_FALSE(r.hasHeader("Cookie"));
            EXPECT_EQ(r.header("Accept-Language"), "en-US,en;q=0.9");
        } else {
            EXPECT_EQ(QString::fromUtf8(r.header("User-Agent")), kIphoneUa);
            EXPECT_EQ(r.header("Cookie"), "c_user=1; xs=abc");
            // The two requests differ in their language weight as well: 0.5 here and 0.9 for the
            // crawler.
            EXPECT_EQ(r.header("Accept-Language"), "en-US,en;q=0.5");
        }
    }
}

TEST_F(FacebookReader, CrawlerPageWithMediaWinsAndThePhoneAnswerIsDropped) {
    site.route(q("/watch/"), [](const Request &r) {
        if (isCrawler(r)) return htmlPage(fixture("facebook", "watch_page.html"));
        Response late = htmlPage(fixture("facebook", "phone_page.html"));
        late.headerDelayMs = 300; // still on its way when the reader returns
        return late;
    });
    const Outcome out = fetch(q("https://www.facebook.com/watch/?v=7700112233"), q("c_user=1"));
    ASSERT_TRUE(out.info) << out.message.toStdString();
    EXPECT_EQ(out.info->title, q("Harbour at dawn"));
    // Two formats also show that the phone page's addresses were not added to those of the crawler
    // page.
    EXPECT_EQ(out.info->formats.size(), 2);
    // Both were sent at once; the late answer arrives after the fetch and its context are gone.
    EXPECT_TRUE(waitUntil([&] { return site.requestsFor(q("/watch/")).size() == 2; }));
    // Waits 500 ms, longer than the 300 ms delay of the answer, so that it arrives while the test
    // still runs. If its handler touched the finished fetch, it would happen here.
    zorbel::test::spin(std::chrono::milliseconds(500));
}

// ---------------------------------------------------------------------------------------------
// The video-number pages

TEST_F(FacebookReader, VideoNumberPagesAreTriedWithTheFirstNumberPattern) {
    // The last rows hold two numbers each and show which one counts: the number in the path goes
    // before v=, so /reel/777?v=888 gives 777. In the permalink the story_fbid is taken and not
    // the id.
    const struct {
        const char *link;
        const char *number;
    } rows[] = {
        {"https://www.facebook.com/reel/111", "111"},
        {"https://www.facebook.com/reels/222/", "222"},
        {"https://www.facebook.com/people/videos/333/", "333"},
        {"https://www.facebook.com/videos/444", "444"},
        {"https://www.facebook.com/watch/?v=555", "555"},
        {"https://www.facebook.com/permalink.php?id=9&story_fbid=666", "666"},
        {"https://www.facebook.com/reel/777?v=888", "777"},
        {"https://www.facebook.com/page/videos/999/?v=1", "999"},
    };
    // Every page shows the sign-in wall, but the watch page asked with the cookie shows the video.
    site.routePrefix(q("/"), [](const Request &r) {
        // All three conditions are needed to single out the later step. The first crawler request
        // has no cookie and the phone request has another agent, so both still get the wall, even
        // for the link that is itself a /watch/ address.
        if (r.path == q("/watch/") && r.hasHeader("Cookie") && isCrawler(r))
            return htmlPage(fixture("facebook", "watch_page.html"));
        return htmlPage(fixture("facebook", "login_wall.html"));
    });
    for (const auto &row : rows) {
        SCOPED_TRACE(row.link);
        // Leaves just this row's requests for the set compared at the end.
        site.clearRequests();
        const Outcome out = fetch(q(row.link), q("c_user=1"));
        ASSERT_TRUE(out.info) << out.message.toStdString();
        EXPECT_EQ(out.info->title, q("Harbour at dawn"));
        // Both pages of the number were asked for, with the crawler headers and the cookie.
        auto watched = [&] {
            // Picks the requests with both crawler agent and cookie, which leaves out the two for
            // the link's own page.
            QStringList out;
            for (const Request &r : site.requests())
                if (r.hasHeader("Cookie") && isCrawler(r)) out.append(QString::fromUtf8(r.target));
            return out;
        };
        // The fetch may return as soon as the watch page has given a video, when the request for
        // the reel page may not have reached the server yet.
        EXPECT_TRUE(waitUntil([&] { return watched().size() == 2; }));
        const QStringList seen = watched();
        // Compared as a set, since the two pages may be asked for in either order.
        EXPECT_EQ(QSet<QString>(seen.begin(), seen.end()),
                  (QSet<QString>{q("/watch/?v=") + q(row.number), q("/reel/") + q(row.number)}));
    }
}

TEST_F(FacebookReader, ReelPageServesWhenTheWatchPageHasNothing) {
    site.routePrefix(q("/"), [](const Request &r) {
        // Now the reel page is the one that has the video, while the watch page of the same number
        // shows the wall. The reader must not stop at the first of the two that answers.
        if (r.path == q("/reel/31") && r.hasHeader("Cookie") && isCrawler(r))
            return htmlPage(fixture("facebook", "phone_page.html"));
        return htmlPage(fixture("facebook", "login_wall.html"));
    });
    const Outcome out = fetch(q("https://www.facebook.com/reel/31"), q("c_user=1"));
    ASSERT_TRUE(out.info) << out.message.toStdString();
    EXPECT_EQ(out.info->title, q("Night ferry crossing"));
    // The link and the page made from its number share one path. It is asked for by the crawler
    // without the cookie, by the phone with it, and by the crawler with it.
    const auto reel = site.requestsFor(q("/reel/31"));
    ASSERT_EQ(reel.size(), 3); // the page twice, then the reel page of the number
}

// ---------------------------------------------------------------------------------------------
// Short links

TEST_F(FacebookReader, WatchShortLinkEndsAtTheSignInPagesNextTarget) {
    site.route(q("/abcDEF/"), [](const Request &) {
        return Response::text(302, "")
            .header("Location", "https://www.facebook.com/login.php?next=https%3A%2F%2Fwww.facebook.com%2Freel%2F31337");
    });
    site.route(q("/reel/31337"), [](const Request &) { return htmlPage(fixture("facebook", "watch_page.html")); });
    const Outcome out = fetch(q("https://fb.watch/abcDEF/"));
    ASSERT_TRUE(out.info) << out.message.toStdString();
    EXPECT_EQ(out.info->title, q("Harbour at dawn"));
    // The id is made from the link the user gave and not from the address it resolved to.
    EXPECT_EQ(out.info->id, fallbackId(q("https://fb.watch/abcDEF/")));
    const auto hops = site.requestsFor(q("/abcDEF/"));
    ASSERT_EQ(hops.size(), 1);
    EXPECT_EQ(hops[0].header("Host"), "fb.watch");
    EXPECT_EQ(QString::fromUtf8(hops[0].header("User-Agent")), kAndroidUa);
    // The target was read out of the redirect's address, so the sign-in page itself was not
    // requested.
    EXPECT_TRUE(site.requestsFor(q("/login.php")).isEmpty());
}

TEST_F(FacebookReader, SignInTargetOnAnotherSiteIsNeverFollowed) {
    // This time next points to another host. The redirect has to be followed as it stands, with
    // next treated as plain text.
    site.route(q("/abc/"), [](const Request &) {
        return Response::text(302, "").header("Location", "https://www.facebook.com/login.php?next=https%3A%2F%2Fevil.example%2Fsteal");
    });
    site.route(q("/login.php"), [](const Request &) { return htmlPage(fixture("facebook", "login_wall.html")); });
    const Outcome out = fetch(q("https://fb.watch/abc/"));
    EXPECT_EQ(out.kind, Outcome::Kind::login);
    // The address offered for signing in is the one where the walk ended, with its query
    // unchanged.
    EXPECT_EQ(out.loginUrl, q("https://www.facebook.com/login.php?next=https%3A%2F%2Fevil.example%2Fsteal"));
    // The foreign host is led to a server of its own, so a request to it would be recorded here.
    EXPECT_TRUE(other.requests().isEmpty());
    // The walk went on to the sign-in page itself.
    EXPECT_FALSE(site.requestsFor(q("/login.php")).isEmpty());
    // The function is also called directly: a target it does not accept gives back the address
    // unchanged.
    EXPECT_EQ(fbUnwrapLoginRedirect(q("https://www.facebook.com/login.php?next=https%3A%2F%2Fevil.example%2F")),
              q("https://www.facebook.com/login.php?next=https%3A%2F%2Fevil.example%2F"));
    // A subdomain of the site is accepted, and the result is the unescaped target.
    EXPECT_EQ(fbUnwrapLoginRedirect(q("https://www.facebook.com/login.php?next=https%3A%2F%2Fm.facebook.com%2Fv%2F1")),
              q("https://m.facebook.com/v/1"));
    // notfacebook.com ends in the same letters as the site's domain but is another domain, so
    // comparing the end of the text would not be enough.
    EXPECT_EQ(fbUnwrapLoginRedirect(q("https://www.facebook.com/login.php?next=https%3A%2F%2Fnotfacebook.com%2F")),
              q("https://www.facebook.com/login.php?next=https%3A%2F%2Fnotfacebook.com%2F"));
    // A relative target names no host that could be checked, so it is not unwrapped.
    EXPECT_EQ(fbUnwrapLoginRedirect(q("https://www.facebook.com/login.php?next=%2Freel%2F1")),
              q("https://www.facebook.com/login.php?next=%2Freel%2F1"));
}

TEST_F(FacebookReader, ShareLinkFollowsRelativeRedirectsAndKeepsTheCookieOnItsOwnSite) {
    site.route(q("/share/v/Abc123/"), [](const Request &) {
        return Response::text(301, "moved").header("Location", "/reel/4242?mibextid=x");
    });
    site.route(q("/reel/4242"), [](const Request &r) {
        // The walk stops at the first answer without a location; the page requests read it.
        return htmlPage(fixture("facebook", r.header("User-Agent").contains("Android") ? "login_wall.html" : "watch_page.html"));
    });
    const Outcome out = fetch(q("https://www.facebook.com/share/v/Abc123/"), q("c_user=1"));
    ASSERT_TRUE(out.info) << out.message.toStdString();
    const auto hops = site.requestsFor(q("/share/v/Abc123/"));
    ASSERT_EQ(hops.size(), 1);
    // The share link is itself on the site the cookie was given for, so the walk may send it.
    EXPECT_EQ(hops[0].header("Cookie"), "c_user=1");
    bool readResolved = false;
    // The walk asks for this path with the Android agent. A crawler request with the same query is
    // what shows that the page was then read at the resolved address.
    for (const Request &r : site.requestsFor(q("/reel/4242")))
        readResolved = readResolved || (isCrawler(r) && r.target == "/reel/4242?mibextid=x");
    EXPECT_TRUE(readResolved);
}

TEST_F(FacebookReader, WalkDropsTheCookieOnceItLeavesTheLinksSite) {
    site.route(q("/x/"), [](const Request &) {
        return Response::text(302, "").header("Location", "https://www.facebook.com/share/r/9/");
    });
    site.route(q("/share/r/9/"), [](const Request &) { return htmlPage(fixture("facebook", "watch_page.html")); });
    const Outcome out = fetch(q("https://fb.watch/x/"), q("sb=1"));
    ASSERT_TRUE(out.info) << out.message.toStdString();
    const auto first = site.requestsFor(q("/x/"));
    ASSERT_EQ(first.size(), 1);
    // The first hop is the host of the link itself, so the cookie still goes with it.
    EXPECT_EQ(first[0].header("Cookie"), "sb=1");
    bool walked = false;
    for (const Request &r : site.requestsFor(q("/share/r/9/"))) {
        // The page is asked for again after the walk, and those requests may carry the cookie. The
        // rule checked here is about the walk, so others are skipped.
        if (QString::fromUtf8(r.header("User-Agent")) != kAndroidUa) continue;
        walked = true;
        EXPECT_FALSE(r.hasHeader("Cookie"));
    }
    // Without this the test would also pass if the walk had made no request and the loop had
    // checked nothing.
    EXPECT_TRUE(walked);
}

TEST_F(FacebookReader, WalkStopsAfterFiveRequests) {
    int hops = 0;
    // Each answer points to a new address, so looking for a repeated one would not end the walk; a
    // limit on the number of requests has to.
    site.routePrefix(q("/share/loop"), [&hops](const Request &) {
        ++hops;
        return Response::text(302, "").header("Location", QByteArray("/share/loop") + QByteArray::number(hops));
    });
    FetchContext ctx(std::nullopt);
    // Calls the walk alone, because a whole fetch would go on to request the page and raise the
    // counter.
    const QString end = runSync(fbResolveRedirects(ctx, q("https://www.facebook.com/share/loop")));
    EXPECT_EQ(hops, 5);
    // Request one gets /share/loop1, request two /share/loop2, and the fifth gets /share/loop5.
    // That last target is returned without being asked for.
    EXPECT_EQ(end, q("https://www.facebook.com/share/loop5"));
}

TEST_F(FacebookReader, WalkStopsWithTheLinkWhenTheFirstHopFails) {
    // Set up before the request that gets no answer, which can end only by running out of time.
    test::VirtualTime time;
    site.route(q("/slow/"), [](const Request &) {
        Response r = Response::text(302, "");
        r.never = true;
        return r;
    });
    FetchContext ctx(std::nullopt);
    EXPECT_EQ(runSync(fbResolveRedirects(ctx, q("https://fb.watch/slow/"))), q("https://fb.watch/slow/"));
    // A Location that is not a web address ends the walk as well, and the link it had before is
    // kept.
    site.route(q("/bad/"), [](const Request &) { return Response::text(302, "").header("Location", "javascript:alert(1)"); });
    EXPECT_EQ(runSync(fbResolveRedirects(ctx, q("https://fb.watch/bad/"))), q("https://fb.watch/bad/"));
}

TEST(FacebookLinks, VariantMovesTheLinkToTheWebHost) {
    // The mobile, basic and bare hosts all move to www, with path and query unchanged. A fb.watch
    // link stays as it is, since it is a short link that still has to be resolved.
    const struct {
        const char *in, *out;
    } rows[] = {
        {"https://m.facebook.com/watch/?v=1", "https://www.facebook.com/watch/?v=1"},
        {"https://web.facebook.com/reel/2", "https://www.facebook.com/reel/2"},
        {"https://mbasic.facebook.com/story.php?story_fbid=3", "https://www.facebook.com/story.php?story_fbid=3"},
        {"https://facebook.com/reel/4", "https://www.facebook.com/reel/4"},
        {"https://www.facebook.com/reel/5", "https://www.facebook.com/reel/5"},
        {"https://fb.watch/abc/", "https://fb.watch/abc/"},
    };
    for (const auto &row : rows) EXPECT_EQ(fbVariant(q(row.in)), q(row.out)) << row.in;
}

// ---------------------------------------------------------------------------------------------
// Collected tracks

TEST(FacebookTracks, RankingTagsAndByteRanges) {
    const QString cdn = q("https://video-a.xx.fbcdn.net/o1/v/t2/f2/m69/");
    // The efg parameter holds the encoding tag in base64. The first expectation below shows the
    // text this one stands for.
    const QString progressive = q("efg=eyJ2ZW5jb2RlX3RhZyI6InByb2dyZXNzaXZlX2gyNjQifQ");
    const QString dash = q("efg=eyJ2ZW5jb2RlX3RhZyI6ImRhc2hfaDI2NF9iYXNpYyJ9");
    const QString audio = q("efg=eyJ2ZW5jb2RlX3RhZyI6ImRhc2hfYXVkaW9fYWFjIn0");

    EXPECT_EQ(fbEncodeTag(cdn + q("a.mp4?") + progressive), q("{\"vencode_tag\":\"progressive_h264\"}"));
    // The same kind of value with its padding, escaped as %3D. Both forms have to be read, since
    // the addresses above come without padding.
    EXPECT_EQ(fbEncodeTag(cdn + q("a.mp4?efg=eyJ2ZW5jb2RlX3RhZyI6ImRhc2hfYXVkaW9fYWFjIn0%3D")),
              q("{\"vencode_tag\":\"dash_audio_aac\"}"));
    EXPECT_EQ(fbEncodeTag(cdn + q("a.mp4?efg=RVlK")), q("eyj"));
    // An empty value and one that cannot be decoded count as having no tag, just like an address
    // without the parameter.
    EXPECT_EQ(fbEncodeTag(cdn + q("a.mp4?efg=")), std::nullopt);
    EXPECT_EQ(fbEncodeTag(cdn + q("a.mp4?efg=%%%")), std::nullopt);
    EXPECT_EQ(fbEncodeTag(cdn + q("a.mp4?efg=_w")), std::nullopt); // 0xFF is no UTF-8
    EXPECT_EQ(fbEncodeTag(cdn + q("a.mp4")), std::nullopt);

    // dash loses against no tag; progressive beats both; order of sight among equals.
    EXPECT_EQ(fbPickBestTrack({cdn + q("1.mp4?") + dash, cdn + q("2.mp4?bytestart=0&byteend=99"), cdn + q("3.mp4")}),
              cdn + q("2.mp4"));
    // The progressive track wins although it was seen last. Its byte range is removed from two
    // places in the query, while efg and oh stay, so the address stands for the whole file and not
    // a slice.
    EXPECT_EQ(fbPickBestTrack({cdn + q("1.mp4?") + dash, cdn + q("2.mp4"),
                               cdn + q("3.mp4?bytestart=10&") + progressive + q("&byteend=20&oh=1")}),
              cdn + q("3.mp4?") + progressive + q("&oh=1"));
    // A dash track ranks low but is not refused: when it is the only one, it is taken.
    EXPECT_EQ(fbPickBestTrack({cdn + q("1.mp4?") + dash + q("&bytestart=1")}), cdn + q("1.mp4?") + dash);
    EXPECT_EQ(fbPickBestTrack({}), std::nullopt);

    EXPECT_EQ(fbStripByteRange(q("https://a/b.mp4")), q("https://a/b.mp4"));
    // When nothing is left of the query, the question mark goes as well.
    EXPECT_EQ(fbStripByteRange(q("https://a/b.mp4?bytestart=0&byteend=9")), q("https://a/b.mp4"));
    EXPECT_EQ(fbStripByteRange(q("https://a/b.mp4?x=1&bytestart=0")), q("https://a/b.mp4?x=1"));

    // The host alone does not decide. An .mp4.jpg name, a .webp file and an stp value that asks
    // for a jpg are pictures, even on a video host, and a track tagged as audio is refused in
    // spite of its .mp4 name. A track tagged dash is still taken here; the ranking above deals
    // with it.
    const struct {
        QString url;
        bool take;
    } tracks[] = {
        {cdn + q("v.mp4"), true},
        {cdn + q("stream?oh=1"), true}, // "/o1/v/" in the path
        {q("https://video-b.xx.fbcdn.net/x/y?oh=1"), true},
        {q("https://scontent.xx.fbcdn.net/x/y?oh=1"), false},
        {q("https://scontent.xx.fbcdn.net/v/pic.mp4.jpg"), false},
        {q("https://video-b.xx.fbcdn.net/v/still.webp"), false},
        {q("https://video-b.xx.fbcdn.net/v/t1?stp=dst-jpg_s600"), false},
        {cdn + q("a.mp4?") + audio, false},
        {cdn + q("a.mp4?") + dash, true},
        {q("https://video.example.org/v.mp4"), false},
    };
    for (const auto &t : tracks) EXPECT_EQ(fbLooksLikeVideoTrack(t.url), t.take) << t.url.toStdString();

    EXPECT_TRUE(isFbVideoUrl(q("https://video-a.xx.fbcdn.net/v.mp4")));
    EXPECT_TRUE(isFbVideoUrl(q("https://www.facebook.com/video/redirect/?src=1")));
    EXPECT_TRUE(isFbVideoUrl(q("https://video.facebook.com/1")));
    EXPECT_FALSE(isFbVideoUrl(q("https://example.org/v.mp4")));
    EXPECT_FALSE(isFbVideoUrl(QString()));
    // A missing address can be passed straight in and is simply no video.
    EXPECT_FALSE(isFbVideoUrl(std::nullopt));
}

TEST_F(FacebookReader, ProbeOfACollectedTrack) {
    test::VirtualTime time;
    struct Row {
        const char *name;
        // A function and not a finished answer, so that a response is made anew when the server
        // needs it.
        std::function<Response()> answer;
        bool real;
    };
    // The size is the total in Content-Range if there is a range, otherwise the length of the
    // answer. The limit lies at 20480: 20479 is refused and 20480 taken. If the total cannot be
    // read, the track is kept, although 1024 bytes came back, and a time-out keeps it too. Error
    // statuses and the types image, text and json are refused whatever their size, with the case
    // of the type ignored.
    const QList<Row> rows = {
        {"total 10000 refused", [] { return Response::text(206, QByteArray(1024, 'v'), "video/mp4").header("Content-Range", "bytes 0-1023/10000"); }, false},
        {"total 50000 taken", [] { return Response::text(206, QByteArray(1024, 'v'), "video/mp4").header("Content-Range", "bytes 0-1023/ 50000 "); }, true},
        {"length without a range", [] { return Response::text(200, QByteArray(20479, 'v'), "video/mp4"); }, false},
        {"length of 20480", [] { return Response::text(200, QByteArray(20480, 'v'), "video/mp4"); }, true},
        {"unreadable total", [] { return Response::text(206, QByteArray(1024, 'v'), "video/mp4").header("Content-Range", "bytes 0-1023/*"); }, true},
        {"error status", [] { return Response::text(403, "no", "video/mp4"); }, false},
        {"image", [] { return Response::text(200, QByteArray(50000, 'i'), "IMAGE/jpeg"); }, false},
        {"text", [] { return Response::text(200, QByteArray(50000, 't'), "text/html; charset=utf-8"); }, false},
        {"json", [] { return Response::text(200, QByteArray(50000, 'j'), "application/json"); }, false},
        {"time-out", [] { Response r = Response::text(206, ""); r.never = true; return r; }, true},
    };
    for (int i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const QString path = q("/o1/v/probe%1.mp4").arg(i);
        // The answer is copied into the handler, which the server calls later.
        cdn.route(path, [answer = rows[i].answer](const Request &) { return answer(); });
        FetchContext ctx(std::nullopt);
        EXPECT_EQ(runSync(fbUrlIsRealVideo(ctx, q("https://video-a.xx.fbcdn.net") + path)), rows[i].real);
        const auto seen = cdn.requestsFor(path);
        // One request settles it: neither an error status nor a time-out is tried again.
        ASSERT_EQ(seen.size(), 1);
        // Asks for bytes 0 to 1023, which is 1024 bytes: enough to learn the type and the total
        // without loading the video.
        EXPECT_EQ(seen[0].header("Range"), "bytes=0-1023");
        EXPECT_EQ(seen[0].header("Referer"), "https://www.facebook.com/");
        EXPECT_EQ(QString::fromUtf8(seen[0].header("User-Agent")), kAndroidUa);
    }
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST_F(FacebookReader, NothingFoundAsksToSignInOrReportsTheFailure) {
    // Every address shows the sign-in wall, so each way of finding a video comes up empty and what
    // remains is the choice of the failure.
    site.routePrefix(q("/"), [](const Request &) { return htmlPage(fixture("facebook", "login_wall.html")); });
    const QString failed = q("Failed to extract video (Facebook) — تأكد أن الفيديو عام وليس خاصاً");
    const QString signIn = q("This site requires you to sign in for the download to work (Facebook)");
    // Without a cookie, or with an empty one, the user is asked to sign in. With a cookie a reel
    // gives the general failure, but stories, permalink.php and story.php links still ask for it,
    // as the last three rows show.
    const struct {
        const char *link;
        std::optional<QString> cookie;
        Outcome::Kind kind;
        QString message;
    } rows[] = {
        {"https://www.facebook.com/reel/12", q("c_user=1"), Outcome::Kind::app, failed},
        {"https://www.facebook.com/reel/12", std::nullopt, Outcome::Kind::login, signIn},
        {"https://www.facebook.com/reel/12", q(""), Outcome::Kind::login, signIn},
        {"https://www.facebook.com/stories/100/UzpfSTE/", q("c_user=1"), Outcome::Kind::login, signIn},
        {"https://www.facebook.com/permalink.php?story_fbid=5&id=1", q("c_user=1"), Outcome::Kind::login, signIn},
        {"https://www.facebook.com/story.php?id=5", q("c_user=1"), Outcome::Kind::login, signIn},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.link);
        const Outcome out = fetch(q(row.link), row.cookie);
        EXPECT_EQ(out.kind, row.kind);
        EXPECT_EQ(out.message, row.message);
        // The address to sign in at is checked for the login kind alone; here it is the link
        // itself, since no redirect was walked.
        if (row.kind == Outcome::Kind::login) {
            EXPECT_EQ(out.loginUrl, q(row.link));
        }
    }
    // The texts follow the interface language; the suffix stays as it is.
    S::setLanguage(AppLang::fr);
    EXPECT_EQ(fetch(q("https://www.facebook.com/reel/12"), q("c_user=1")).message,
              q("Échec extraction (Facebook) — تأكد أن الفيديو عام وليس خاصاً"));
    EXPECT_EQ(fetch(q("https://www.facebook.com/reel/12")).message,
              q("Ce site exige que vous vous connectiez pour que le téléchargement fonctionne (Facebook)"));
    // SetUp would do this for the next test of this fixture, but tests of other fixtures share the
    // language too.
    S::setLanguage(AppLang::en);
}

TEST_F(FacebookReader, SignInAddressOfAShortLinkIsWhereItResolved) {
    site.route(q("/s/"), [](const Request &) {
        return Response::text(302, "").header("Location", "https://www.facebook.com/stories/77/");
    });
    site.routePrefix(q("/stories/"), [](const Request &) { return htmlPage(fixture("facebook", "login_wall.html")); });
    // A cookie is passed, so a plain failure would be expected for an ordinary link. The short
    // link shows nothing of a story; it is the resolved /stories/ address that must lead to the
    // sign-in.
    const Outcome out = fetch(q("https://fb.watch/s/"), q("c_user=1"));
    EXPECT_EQ(out.kind, Outcome::Kind::login);
    // Signing in has to start at the page that needs it, so the resolved address is given and not
    // the short link.
    EXPECT_EQ(out.loginUrl, q("https://www.facebook.com/stories/77/"));
}

} // namespace
