// The TikTok reader against a fake site and media CDN behind the real https links: the link forms,
// the two rules that find the item in the page, the ranged probes of its addresses (renditions,
// play and download addresses), the formats and details, and the failures. No sniffer is installed here, so the fall-back finds
// nothing; the cases of the hidden page and its cookies are in tests/web.

#include "services/social/tiktok.h"

#include <gtest/gtest.h>

#include <QSet>
#include <QUrl>

#include "core/clock.h"
#include "l10n/strings.h"
#include "services/social/fb_tt_ig_support.h"
#include "services/social/social_media_service.h"
#include "support/virtual_time.h"

using namespace zorbel;
using namespace zorbel::social;
using namespace zorbel::social::tiktok;
using namespace zorbel::test::social_sites;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::TestHttpServer;

namespace {

// The page tests look up requests by this path. The id in it equals the one in video_page.html but
// not the one in next_data_page.html, which lets a test tell an id read from the item from one
// read from the link.
const QString kVideoLink = q("https://www.tiktok.com/@dunewalker/video/7300000000000000001");
// Expected on requests for pages and short links; the probes of media addresses are expected to
// carry the Android one instead.
const QByteArray kDesktopUa =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
const QByteArray kAndroidUa = "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) "
                              "Chrome/120.0.0.0 Mobile Safari/537.36";
// The two addresses differ only in the dl and play path segments, so a mix-up between them shows
// in the comparison of whole addresses.
const QString kDownload = q("https://v16-webapp-prime.tiktok.com/video/tos/dl/abc/?mime_type=video_mp4&a=1988");
const QString kPlay = q("https://v16-webapp-prime.tiktok.com/video/tos/play/abc/?mime_type=video_mp4&a=1988");

// The 1024 bytes fit the range bytes=0-1023 that the probes ask for, as a 206 answer should.
Response video() { return Response::text(206, QByteArray(1024, 'v'), "video/mp4"); }
Response refused() { return Response::text(403, "Forbidden", "text/plain"); }

// A page whose item has the given JSON text.
QByteArray itemPage(const QByteArray &item) {
    // This is the nesting under which the rehydration data holds the item. The item text is put in
    // unquoted and unchecked, so a test can also pass an array or an item with fields of the wrong
    // kind.
    return "<html><body><script id=\"__UNIVERSAL_DATA_FOR_REHYDRATION__\" type=\"application/json\">"
           "{\"__DEFAULT_SCOPE__\":{\"webapp.video-detail\":{\"itemInfo\":{\"itemStruct\":" +
           item + "}}}}</script></body></html>";
}

// Fixture with one server for pages and another for media, so that page requests and probes are
// counted apart. A test sets the answers with servePage and serveMedia or its own routes, calls
// fetch, then reads both logs.
class TikTokReader : public ::testing::Test {
protected:
    TestHttpServer site; // www.tiktok.com and the short-link hosts
    TestHttpServer cdn;  // the media host
    // Held by pointer so that SetUp can build it from the servers' origins and TearDown can drop
    // it while both servers still exist.
    std::unique_ptr<HostOverrides> overrides;

    void SetUp() override {
        // The language is a process-wide setting and the failure texts are compared in English, so
        // it is set before each test whatever an earlier one left.
        S::setLanguage(AppLang::en);
        overrides = std::make_unique<HostOverrides>(QHash<QString, QString>{
            {q("www.tiktok.com"), site.origin()},
            {q("vm.tiktok.com"), site.origin()},
            {q("vt.tiktok.com"), site.origin()},
            {q("v16-webapp-prime.tiktok.com"), cdn.origin()},
        });
    }
    void TearDown() override {
        overrides.reset();
        Clock::reset();
    }

    // Every path that starts with "/@" gets this body, whichever video it names. The table tests
    // call it once per row and rely on the newest body being served.
    void servePage(const QByteArray &body) {
        site.routePrefix(q("/@"), [body](const Request &) { return htmlPage(body); });
    }
    // The answers are passed as functions, called once per request, so a table row can name video
    // or refused directly. The routes carry no query although the probed addresses do, so they are
    // matched by path alone.
    void serveMedia(std::function<Response()> download, std::function<Response()> play) {
        cdn.route(q("/video/tos/dl/abc/"), [download](const Request &) { return download(); });
        cdn.route(q("/video/tos/play/abc/"), [play](const Request &) { return play(); });
    }
    // Runs the reader itself rather than the whole service. Failures come back in the Outcome as a
    // kind and a message, so the tests need no try block.
    Outcome fetch(const QString &url, std::optional<QString> cookie = std::nullopt) {
        return fetchWith(&fetchTikTok, url, std::move(cookie));
    }
};

TEST(TikTokLinks, FormsOfTheLink) {
    // No row satisfies both tests, and a row that satisfies neither is a link the reader refuses.
    // The m.tiktok.com row shows that the handle need not be the first path segment, while
    // /video/123 shows that a number without a handle is not enough.
    const struct {
        const char *link;
        bool shortLink, videoLink;
    } rows[] = {
        {"https://www.tiktok.com/@dune/video/7300000000000000001", false, true},
        {"https://www.tiktok.com/@dune/photo/7300000000000000001?lang=en", false, true},
        {"https://m.tiktok.com/v/@x/video/12", false, true},
        {"https://vm.tiktok.com/ZMabc123/", true, false},
        {"https://vt.tiktok.com/ZSxyz/", true, false},
        {"https://www.tiktok.com/t/ZTabc/", true, false},
        {"https://www.tiktok.com/@dune", false, false},
        {"https://www.tiktok.com/video/123", false, false},
        {"https://www.tiktok.com/@dune/live/123", false, false},
        {"https://www.TikTok.com/@dune/video/1", false, false}, // the tests are case-sensitive
    };
    for (const auto &row : rows) {
        EXPECT_EQ(isShortLink(q(row.link)), row.shortLink) << row.link;
        EXPECT_EQ(isVideoLink(q(row.link)), row.videoLink) << row.link;
    }
}

TEST_F(TikTokReader, LinkOfNeitherFormIsRefused) {
    S::setLanguage(AppLang::en);
    Outcome out = fetch(q("https://www.tiktok.com/@dune"));
    EXPECT_EQ(out.kind, Outcome::Kind::app);
    EXPECT_EQ(out.message, q("Unsupported URL (TikTok)"));
    // The same refusal is asked for again in French to show that its text follows the language set
    // at the time of the fetch.
    S::setLanguage(AppLang::fr);
    EXPECT_EQ(fetch(q("https://www.tiktok.com/@dune")).message, q("URL non prise en charge (TikTok)"));
    S::setLanguage(AppLang::en);
    // An empty log shows that the link was judged by its form alone, before any request.
    EXPECT_TRUE(site.requests().isEmpty());
}

// An item without bitrateInfo: its play address, the clean file, then its download address, which
// carries the watermark and is never noted as without one.
TEST_F(TikTokReader, PlayAddressFirstThenTheDownloadAddressWithoutANote) {
    servePage(fixture("tiktok", "video_page.html"));
    serveMedia(video, video);
    // A cookie is passed on purpose: the loop over both logs below fails if it reaches the page
    // host or the media host.
    const Outcome out = fetch(kVideoLink, q("sessionid=never-sent"));
    ASSERT_TRUE(out.info) << out.message.toStdString();
    const VideoInfo &info = *out.info;
    EXPECT_EQ(info.id, q("7300000000000000001"));
    EXPECT_EQ(info.platform, q("tiktok"));
    EXPECT_TRUE(info.isSocialMedia);
    EXPECT_EQ(info.title, q("Sunset over the dunes #travel"));
    EXPECT_EQ(info.thumbnail, q("https://p16-sign.tiktokcdn-us.com/obj/cover.jpeg?x-expires=1"));
    EXPECT_EQ(info.duration, 15);
    EXPECT_EQ(info.uploader, q("Dune Walker"));
    EXPECT_EQ(info.viewCount, q("1.2M views"));
    ASSERT_EQ(info.formats.size(), 2);
    for (const VideoFormat &f : info.formats) {
        SCOPED_TRACE(f.formatId.toStdString());
        EXPECT_EQ(f.ext, q("mp4"));
        // A vertical 576x1024 picture is listed at its shorter side, as the site names it (540p).
        EXPECT_EQ(f.height, 576);
        // The height of 576 is really the picture's width, its shorter side, so no width is given
        // beside it.
        EXPECT_EQ(f.width, std::nullopt);
        EXPECT_EQ(f.vcodec, q("h264"));
        EXPECT_EQ(f.acodec, q("aac"));
        EXPECT_EQ(f.formatNote, std::nullopt);
        EXPECT_EQ(f.refererHeader, q("https://www.tiktok.com/"));
        EXPECT_EQ(f.cookieHeader, std::nullopt);
        // These are optional values, so the check is for presence: a size or rate filled in as 0
        // would fail here too.
        EXPECT_FALSE(f.filesize || f.filesizeApprox || f.tbr || f.fps || f.quality);
    }
    EXPECT_EQ(info.formats[0].formatId, q("tt_play"));
    EXPECT_EQ(info.formats[0].url, kPlay);
    EXPECT_EQ(info.formats[1].formatId, q("tt_dl"));
    EXPECT_EQ(info.formats[1].url, kDownload);

    // The page request's headers; the fetch cookie is not this reader's.
    const auto pages = site.requestsFor(q("/@dunewalker/video/7300000000000000001"));
    // An ASSERT rather than an EXPECT, since pages[0] is read next and an empty list has no first
    // entry.
    ASSERT_EQ(pages.size(), 1);
    EXPECT_EQ(pages[0].header("User-Agent"), kDesktopUa);
    EXPECT_EQ(pages[0].header("Referer"), "https://www.tiktok.com/");
    EXPECT_EQ(pages[0].header("Accept-Language"), "en-US,en;q=0.9");
    EXPECT_EQ(pages[0].header("Accept"), "text/html,application/xhtml+xml");
    for (const Request &r : site.requests() + cdn.requests()) EXPECT_FALSE(r.hasHeader("Cookie"));
    // Both addresses were probed together, each for its first KiB.
    ASSERT_EQ(cdn.requests().size(), 2);
    // The order of the two probes is not checked, only that each one carries the same headers. The
    // Referer matches the one on the page request, but the browser name does not.
    for (const Request &r : cdn.requests()) {
        EXPECT_EQ(r.header("Range"), "bytes=0-1023");
        EXPECT_EQ(r.header("User-Agent"), kAndroidUa);
        EXPECT_EQ(r.header("Referer"), "https://www.tiktok.com/");
    }
}

// The item stays the same in all rows and only the answers of its two addresses change, so the
// list of formats shows what each probe decided. A row without ids stands for a failed fetch.
TEST_F(TikTokReader, ProbeAnswersChooseTheFormats) {
    servePage(fixture("tiktok", "video_page.html"));
    const struct {
        const char *name;
        std::function<Response()> download, play;
        QStringList ids;
    } rows[] = {
        {"both media", video, video, {q("tt_play"), q("tt_dl")}},
        {"download refused", refused, video, {q("tt_play")}},
        {"play refused", video, refused, {q("tt_dl")}},
        {"both refused", refused, refused, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        serveMedia(row.download, row.play);
        const Outcome out = fetch(kVideoLink);
        // With both addresses refused only the fall-back is left. It finds nothing here, so the
        // fetch ends in the general failure, and the format checks must be skipped because there
        // is no info to read.
        if (row.ids.isEmpty()) {
            EXPECT_EQ(out.kind, Outcome::Kind::app);
            EXPECT_EQ(out.message, q("Failed to extract video (TikTok)"));
            continue;
        }
        ASSERT_TRUE(out.info) << out.message.toStdString();
        QStringList ids;
        for (const VideoFormat &f : out.info->formats) {
            ids << f.formatId;
            // Ties each id to its own address, so formats with the right ids but swapped addresses
            // do not pass.
            EXPECT_EQ(f.url, f.formatId == q("tt_dl") ? kDownload : kPlay);
            EXPECT_EQ(f.formatNote, std::nullopt);
            EXPECT_EQ(f.cookieHeader, std::nullopt);
        }
        EXPECT_EQ(ids, row.ids);
    }
}

// Today's items list their renditions in bitrateInfo: 1080p and 720p in HEVC, 720p also in H.264,
// 540p in both (its H.264 one is the play address) and a lower 540p H.264 one. Each is offered
// once, tallest first, H.264 first within a height, with its exact size; the download address
// (watermarked) comes last; a rendition that does not answer with media is left out.
TEST_F(TikTokReader, RenditionsOfTheItemTallestFirstH264FirstWithinAHeight) {
    servePage(fixture("tiktok", "video_page_renditions.html"));
    // The route's handler shares this set with the test, so the paths to refuse can be changed
    // between two fetches without a new route. It starts empty, and the first fetch gets media
    // from every address.
    auto refusedPaths = std::make_shared<QSet<QString>>();
    cdn.routePrefix(q("/video/tos/"), [refusedPaths](const Request &r) { return refusedPaths->contains(r.path) ? refused() : video(); });
    const QString link = q("https://www.tiktok.com/@pierwatch/video/7300000000000000002");
    // Writes each format as one line of id, height, codecs, size and path, so that one list
    // comparison checks the values and the order together. A missing height or size is written as
    // 0 and a missing codec as "-", which is why the download entry ends up with size 0.
    const auto describe = [](const VideoInfo &info) {
        QStringList out;
        for (const VideoFormat &f : info.formats) {
            EXPECT_EQ(f.formatNote, std::nullopt) << f.formatId.toStdString();
            EXPECT_EQ(f.refererHeader, q("https://www.tiktok.com/"));
            EXPECT_TRUE(f.url && f.url->startsWith(q("https://v16-webapp-prime.tiktok.com/video/tos/")));
            out << QStringLiteral("%1|%2|%3|%4|%5|%6")
                       .arg(f.formatId)
                       .arg(f.height.value_or(0))
                       .arg(f.vcodec.value_or(q("-")), f.acodec.value_or(q("-")))
                       .arg(f.filesize.value_or(0))
                       .arg(QUrl(*f.url).path());
        }
        return out;
    };

    const Outcome all = fetch(link);
    ASSERT_TRUE(all.info) << all.message.toStdString();
    // At 720 the H.264 entry precedes the HEVC one although its file is larger: 3225000 bytes
    // against 2512500. The play address is already listed as tt_576_h264, so no tt_play entry
    // repeats it. The download entry stays last although its height and codec equal those of
    // tt_576_h264.
    EXPECT_EQ(describe(*all.info), (QStringList{
                                       "tt_1080_hevc|1080|hevc|aac|4595625|/video/tos/r1080h265/",
                                       "tt_720_h264|720|h264|aac|3225000|/video/tos/r720h264/",
                                       "tt_720_hevc|720|hevc|aac|2512500|/video/tos/r720h265/",
                                       "tt_576_h264|576|h264|aac|2334375|/video/tos/play/r540/",
                                       "tt_576_hevc|576|hevc|aac|1162500|/video/tos/r540h265/",
                                       "tt_dl|576|h264|aac|0|/video/tos/dl/r540/",
                                   }));
    // Each address offered was probed once, for its first KiB; the lower 540p one was not.
    QStringList probed;
    for (const Request &r : cdn.requests()) {
        probed << r.path;
        EXPECT_EQ(r.header("Range"), "bytes=0-1023");
    }
    // The probes may arrive in any order, so the paths are sorted before the comparison, and the
    // expected list is written in sorted order.
    probed.sort();
    EXPECT_EQ(probed, (QStringList{"/video/tos/dl/r540/", "/video/tos/play/r540/", "/video/tos/r1080h265/",
                                   "/video/tos/r540h265/", "/video/tos/r720h264/", "/video/tos/r720h265/"}));
    EXPECT_EQ(all.info->title, q("Tide coming in at the pier"));
    EXPECT_EQ(all.info->uploader, q("Pier Watch"));

    *refusedPaths = {q("/video/tos/r1080h265/"), q("/video/tos/dl/r540/")};
    // Two of the six addresses now answer 403. The other four keep their order and values, and the
    // lower 540p rendition is not brought in to fill a gap.
    const Outcome some = fetch(link);
    ASSERT_TRUE(some.info) << some.message.toStdString();
    EXPECT_EQ(describe(*some.info), (QStringList{
                                        "tt_720_h264|720|h264|aac|3225000|/video/tos/r720h264/",
                                        "tt_720_hevc|720|hevc|aac|2512500|/video/tos/r720h265/",
                                        "tt_576_h264|576|h264|aac|2334375|/video/tos/play/r540/",
                                        "tt_576_hevc|576|hevc|aac|1162500|/video/tos/r540h265/",
                                    }));
}

// Entries of bitrateInfo of another shape are left out; the item is read all the same.
TEST_F(TikTokReader, RenditionEntriesOfAnotherShapeAreLeftOut) {
    // The entries are, in turn, a bare number, an empty address list, a text where the list should
    // be, a bitrate given as text, and one that can be used. The last also has a number ahead of
    // its address; the number is passed over and the address taken, so one bad element does not
    // cost the whole entry.
    servePage(itemPage(R"({"id":"9","video":{"width":720,"height":1280,"playAddr":"https://v16-webapp-prime.tiktok.com/video/tos/play/abc/","bitrateInfo":[7,{"PlayAddr":{"UrlList":[]}},{"PlayAddr":{"UrlList":"x"}},{"Bitrate":"high","PlayAddr":{"UrlList":["https://v16-webapp-prime.tiktok.com/video/tos/odd/"]}},{"CodecType":"h264","PlayAddr":{"Width":720,"Height":1280,"UrlList":[3,"https://v16-webapp-prime.tiktok.com/video/tos/r720/"]}}]}})"));
    cdn.routePrefix(q("/video/tos/"), [](const Request &) { return video(); });
    const Outcome out = fetch(kVideoLink);
    ASSERT_TRUE(out.info) << out.message.toStdString();
    QStringList ids;
    for (const VideoFormat &f : out.info->formats) ids << f.formatId + u'|' + QUrl(*f.url).path();
    // The play address is not among the renditions this time, so it is offered as a format of its
    // own, after them. The address beside the "high" bitrate must not appear, although the server
    // would have answered it with media.
    EXPECT_EQ(ids, (QStringList{"tt_720_h264|/video/tos/r720/", "tt_play|/video/tos/play/abc/"}));
}

TEST_F(TikTokReader, ProbeRules) {
    // The /never/ case further down ends only when a time limit runs out, and virtual time spares
    // the test the real wait.
    test::VirtualTime time;
    // Built by hand because Response::text takes a content type, and this answer must have none.
    Response noType;
    noType.status = 200;
    noType.body = QByteArray(1024, 'v');
    // Status and type both count. A 403 is refused even when it calls itself video/mp4. With
    // status 200, HTML, JSON and pictures are refused, whatever the case of the type
    // ("Image/webp") or the charset after it, while a missing type or a plain octet stream passes
    // as media.
    const struct {
        const char *name;
        Response answer;
        bool media;
    } rows[] = {
        {"206 video", video(), true},
        {"200 html with a charset", Response::text(200, "<html>", "text/html; charset=utf-8"), false},
        {"200 without a type", noType, true},
        {"403", Response::text(403, "no", "video/mp4"), false},
        {"image", Response::text(200, "x", "Image/webp"), false},
        {"json", Response::text(200, "{}", "application/json; charset=utf-8"), false},
        {"octet stream", Response::text(200, "x", "application/octet-stream"), true},
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a path of its own, probe1, probe2 and so on, so it cannot be answered by
        // the route of an earlier row.
        const QString path = q("/video/tos/probe%1/").arg(++n);
        cdn.route(path, [answer = row.answer](const Request &) { return answer; });
        FetchContext ctx(std::nullopt);
        EXPECT_EQ(runSync(ttUrlIsRealVideo(ctx, q("https://v16-webapp-prime.tiktok.com") + path, std::nullopt)),
                  row.media);
    }
    // Failures answer no: a time limit, a refused connection, an address that is not one.
    cdn.route(q("/never/"), [](const Request &) {
        Response r = video();
        r.never = true;
        return r;
    });
    FetchContext ctx(std::nullopt);
    // A timeout has to come back as a plain no. If the probe threw instead, one slow address would
    // cost the whole item its other formats.
    EXPECT_FALSE(runSync(ttUrlIsRealVideo(ctx, q("https://v16-webapp-prime.tiktok.com/never/"))));
    {
        // The closed port holds only inside this block, as the object ends with it.
        const HostOverrides closed({{q("v16-webapp-prime.tiktok.com"), q("http://127.0.0.1:1")}});
        EXPECT_FALSE(runSync(ttUrlIsRealVideo(ctx, q("https://v16-webapp-prime.tiktok.com/x.mp4"))));
    }
    // The media host is pointed at the cdn server again, whatever the inner object left behind;
    // the cookie cases below need to reach it.
    HttpClient::setHostOverridesForTesting({{q("v16-webapp-prime.tiktok.com"), cdn.origin()}});
    // Two addresses that cannot be asked over HTTP: one has another scheme, the other an IPv6 host
    // without its closing bracket. Both give no rather than an exception.
    EXPECT_FALSE(runSync(ttUrlIsRealVideo(ctx, q("file:///etc/passwd"))));
    EXPECT_FALSE(runSync(ttUrlIsRealVideo(ctx, q("http://[::1"))));

    // The cookie goes along only when there is one.
    cdn.route(q("/cookie/"), [](const Request &) { return video(); });
    // runSync waits for each probe to end, so the log keeps the order of the two calls and seen[0]
    // and seen[1] can be told apart.
    EXPECT_TRUE(runSync(ttUrlIsRealVideo(ctx, q("https://v16-webapp-prime.tiktok.com/cookie/"), q("tt=1; ms=2"))));
    EXPECT_TRUE(runSync(ttUrlIsRealVideo(ctx, q("https://v16-webapp-prime.tiktok.com/cookie/"), q(""))));
    const auto seen = cdn.requestsFor(q("/cookie/"));
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[0].header("Cookie"), "tt=1; ms=2");
    EXPECT_FALSE(seen[1].hasHeader("Cookie"));
}

TEST_F(TikTokReader, ItemIsFoundByTheFirstRuleThatGivesAnObject) {
    // Every media address answers, so a row can fail only because no item was found in its page.
    cdn.routePrefix(q("/video/tos/"), [](const Request &) { return video(); });
    const QByteArray next = fixture("tiktok", "next_data_page.html");
    // A copy of the next data page with its first script spoiled. QByteArray::replace changes
    // nothing when the text is not found, so the fixture must hold exactly this JSON; otherwise
    // the row would quietly repeat the one before it.
    QByteArray brokenUniversal = next;
    brokenUniversal.replace("{\"__DEFAULT_SCOPE__\":{\"webapp.app-context\":{\"language\":\"en\"}}}", "{not json");
    const struct {
        const char *name;
        QByteArray page;
        std::optional<QString> id;
    } rows[] = {
        {"rehydration data", fixture("tiktok", "video_page.html"), q("7300000000000000001")},
        {"rehydration data without the item, then next data", next, q("7300000000000000002")},
        {"rehydration data that is no JSON, then next data", brokenUniversal, q("7300000000000000002")},
        {"item that is no object", itemPage("[1,2]"), std::nullopt},
        {"no scripts", "<html><body>nothing</body></html>", std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        servePage(row.page);
        const Outcome out = fetch(kVideoLink);
        // A row without an id expects the general failure. The loop goes on from here, because the
        // ASSERT below would end the whole test and leave later rows unread.
        if (!row.id) {
            EXPECT_EQ(out.message, q("Failed to extract video (TikTok)"));
            continue;
        }
        ASSERT_TRUE(out.info) << out.message.toStdString();
        // In the next data rows the id ends in 2 while the link's ends in 1, so it must have come
        // from the item.
        EXPECT_EQ(out.info->id, *row.id);
    }
    // Next data: numbers taken as whole numbers, the handle when there is no nickname, an empty
    // download address never asked for.
    servePage(next);
    // The table rows left their probes in the log; without this the count of one at the end would
    // include them.
    cdn.clearRequests();
    const Outcome out = fetch(kVideoLink);
    ASSERT_TRUE(out.info);
    EXPECT_EQ(out.info->title, q("Tide pools"));
    EXPECT_EQ(out.info->duration, 9);
    EXPECT_EQ(out.info->uploader, q("shoreline"));
    // A count below a thousand is written out in full, unlike the shortened "1.2M views" of the
    // other page.
    EXPECT_EQ(out.info->viewCount, q("999 views"));
    ASSERT_EQ(out.info->formats.size(), 1);
    EXPECT_EQ(out.info->formats[0].formatId, q("tt_play"));
    EXPECT_EQ(out.info->formats[0].width, std::nullopt); // a vertical 405x720 picture: 405p
    EXPECT_EQ(out.info->formats[0].height, 405);
    EXPECT_EQ(cdn.requests().size(), 1);
}

TEST_F(TikTokReader, ItemWithoutDetailsGetsTheFallbacks) {
    // The item holds nothing but a play address, which is enough for a format. Id and title are
    // filled in, while the other details stay unset.
    servePage(itemPage("{\"video\":{\"playAddr\":\"https://v16-webapp-prime.tiktok.com/video/tos/play/abc/\"}}"));
    serveMedia(refused, video);
    const Outcome out = fetch(kVideoLink);
    ASSERT_TRUE(out.info) << out.message.toStdString();
    // With no id in the item, one is derived from the link the caller gave.
    EXPECT_EQ(out.info->id, fallbackId(kVideoLink));
    EXPECT_EQ(out.info->title, q("TikTok Video"));
    EXPECT_FALSE(out.info->uploader || out.info->viewCount || out.info->duration || out.info->thumbnail);
    ASSERT_EQ(out.info->formats.size(), 1);
    // The item states no picture size, so both stay unset rather than becoming 0.
    EXPECT_FALSE(out.info->formats[0].width || out.info->formats[0].height);
}

// A known field of the wrong kind in the item stops the fetch, unlike odd bitrateInfo entries,
// which are passed over. The text names the field, the kind wanted and the kind found. Nothing is
// converted: the duration "15" is refused although it reads as a number.
TEST_F(TikTokReader, FieldOfAnotherKindFailsTheFetch) {
    serveMedia(video, video);
    const struct {
        const char *item;
        const char *text;
    } rows[] = {
        {"{\"video\":{\"playAddr\":{\"url\":\"x\"}}}", "Failed to extract video: \"playAddr\" should be a text, found object"},
        {"{\"id\":7,\"video\":{}}", "Failed to extract video: \"id\" should be a text, found number"},
        {"{\"video\":{\"duration\":\"15\"}}", "Failed to extract video: \"duration\" should be a number, found string"},
        {"{\"stats\":[1]}", "Failed to extract video: \"stats\" should be an object, found array"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.item);
        servePage(itemPage(row.item));
        // Stays empty if the fetch throws nothing, so the comparison below then fails as well.
        QString message;
        try {
            // This goes through the service rather than the fixture's fetch, so the text compared
            // is the one the service's callers get.
            runSync(SocialMediaService::instance().fetchInfo(kVideoLink, std::nullopt));
        } catch (const AppError &e) {
            message = e.message();
        }
        EXPECT_EQ(message, q(row.text));
    }
}

TEST_F(TikTokReader, ShortLinkIsReadWhereItsRedirectsEnd) {
    site.route(q("/ZMabc123/"), [](const Request &) {
        return Response::text(301, "").header("Location", "https://www.tiktok.com/@dunewalker/video/7300000000000000001?_r=1");
    });
    servePage(fixture("tiktok", "video_page.html"));
    serveMedia(video, video);
    const Outcome out = fetch(q("https://vm.tiktok.com/ZMabc123/"));
    ASSERT_TRUE(out.info) << out.message.toStdString();
    EXPECT_EQ(out.info->id, q("7300000000000000001"));
    const auto hop = site.requestsFor(q("/ZMabc123/"));
    ASSERT_EQ(hop.size(), 1);
    // The request reaches a local server but still names the original host, so the override
    // changes only where the connection goes.
    EXPECT_EQ(hop[0].header("Host"), "vm.tiktok.com");
    EXPECT_EQ(hop[0].header("User-Agent"), kDesktopUa);
    // One request in all: the page reached by the redirect is read as it is and not fetched a
    // second time. The "?_r=1" of the target does not matter, since requests are looked up by
    // path.
    EXPECT_EQ(site.requestsFor(q("/@dunewalker/video/7300000000000000001")).size(), 1);
}

TEST_F(TikTokReader, ShortLinkThatCannotBeFetchedFailsAtOnce) {
    // Only the short-link host is sent to a closed port. The failure has the reader's fixed text,
    // without the transport's words.
    const HostOverrides closed({{q("vt.tiktok.com"), q("http://127.0.0.1:1")}});
    const Outcome out = fetch(q("https://vt.tiktok.com/ZSxyz/"));
    EXPECT_EQ(out.kind, Outcome::Kind::app);
    EXPECT_EQ(out.message, q("Failed to extract video (TikTok)"));
}

TEST_F(TikTokReader, VideoPageThatCannotBeFetchedLeavesOnlyTheFallBack) {
    // The link itself is a valid video link, so it is the page request that fails. The reader must
    // survive that and still end with its own failure text.
    const HostOverrides closed({{q("www.tiktok.com"), q("http://127.0.0.1:1")}});
    const Outcome out = fetch(kVideoLink);
    EXPECT_EQ(out.kind, Outcome::Kind::app);
    EXPECT_EQ(out.message, q("Failed to extract video (TikTok)"));
}

TEST(TikTokSniff, RequestTest) {
    // An address needs both a media host and a sign of video, such as a path part, an extension or
    // a mime_type. The example.org row has the path and the extension but the wrong host; the
    // item/detail row has no sign of video. A picture's extension wins over mime_type=video_mp4,
    // and letter case is ignored both in ".JPEG" and in "MIME_TYPE=VIDEO_MP4".
    const struct {
        const char *url;
        bool take;
    } rows[] = {
        {"https://v16-webapp-prime.tiktok.com/video/tos/maliva/abc/", true},
        {"https://v19.tiktokcdn.com/abc/x.mp4", true},
        {"https://v16m.byteicdn.com/play/abc", false}, // not one of the media hosts
        {"https://p16.ibyteimg.com/obj/play/abc", true},
        {"https://v26.bytecdn.cn/abc/?mime_type=video_mp4", true},
        {"https://v26.bytecdn.cn/abc/cover.JPEG?mime_type=video_mp4", false},
        {"https://v26.bytetcdn.com/abc/icon.ico", false},
        {"https://www.tiktok.com/api/item/detail/", false},
        {"https://cdn.example.org/video/tos/x.mp4", false},
        {"https://v16-webapp.tiktok.com/abc?MIME_TYPE=VIDEO_MP4", true},
    };
    for (const auto &row : rows) EXPECT_EQ(ttLooksLikeVideo(q(row.url)), row.take) << row.url;
}

} // namespace
