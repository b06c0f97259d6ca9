/*
 * Runs fetches of Bilibili links against a fake site and checks both the outcome and the requests
 * that arrived there. A fetch goes from the link, through a redirect if it is a short one, to a
 * view record, and from the record's id and cid to the player answer with the streams. The fixture
 * registers a working answer for each step; a test replaces those it is about, and a replacement
 * stays in force for the test's later fetches. Recorded requests pile up as well, so they are
 * cleared before a fetch whose requests are counted anew.
 */
#include "services/social/bilibili.h"

#include "l10n/strings.h"
#include "services/social/social_fetch.h"
#include "site_test_support.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

// The same constants name the hosts to the fake site, register its answers and look up the
// requests afterwards.
const QString kShort = QStringLiteral("b23.tv");
const QString kApi = QStringLiteral("api.bilibili.com");
const QString kWeb = QStringLiteral("www.bilibili.com");
// Compared whole with the header of the short-link and player requests, so a new browser string in
// the reader has to be copied here too.
const char *kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

// GoogleTest builds a new fixture for each test, so answers replaced and requests recorded by one
// test are gone in the next.
class Bilibili : public ::testing::Test {
protected:
    // The answers form one chain: /xYz12 redirects to the page of BV1xx411c7mD, that id asks for
    // the view record, and the record's cid, 279786, asks for the streams. Replacing one answer
    // leaves the others working, which lets a test break a single step.
    Bilibili() {
        // The redirect target carries a query, share_source=copy. The video id has to be read from
        // the path in front of it, while the fallback id of the tag reader is made from the
        // address with the query.
        site.answer(kShort, QStringLiteral("/xYz12"),
                    Response::text(302, "").header("Location", "https://www.bilibili.com/video/BV1xx411c7mD?share_source=copy"));
        // Needed even where no tags are read, because following the short link ends with a request
        // for this page.
        site.answer(kWeb, QStringLiteral("/video/BV1xx411c7mD"), Response::text(200, siteFixture("bilibili", "page.html"), "text/html"));
        site.answer(kApi, QStringLiteral("/x/web-interface/view"), jsonAnswer(200, siteFixture("bilibili", "view.json")));
        site.answer(kApi, QStringLiteral("/x/player/wbi/playurl"), jsonAnswer(200, siteFixture("bilibili", "playurl.json")));
    }

    // Requests are matched by path without the query, so asking by bvid and asking by aid are both
    // counted here.
    QList<Request> views() const { return site.requestsTo(kApi, QStringLiteral("/x/web-interface/view")); }
    QList<Request> players() const { return site.requestsTo(kApi, QStringLiteral("/x/player/wbi/playurl")); }

    // As a member it exists before the constructor's body runs, which is where the answers are
    // registered.
    FakeSite site{{kShort, kApi, kWeb}};
};

} // namespace

// Follows the whole default chain. The details must be the record's and not the page's: the page's
// tags give the title "Evening by the river & more", so the shorter title below shows which source
// was used.
TEST_F(Bilibili, ShortLinkToTheProgressiveStream) {
    const Outcome got = fetchThroughService(q("https://b23.tv/xYz12"));
    // A fatal check, since the lines below read through got-> and need the info to be there.
    ASSERT_TRUE(got.info) << got.failure.toStdString();
    ASSERT_EQ(got->formats.size(), 1);
    const VideoFormat &f = got->formats[0];
    // bili_main is the id of a progressive file; DASH formats are named after quality and codec
    // instead, as in bili_80_avc.
    EXPECT_EQ(f.formatId, "bili_main");
    EXPECT_EQ(f.ext, "mp4");
    EXPECT_EQ(f.vcodec, q("avc"));
    EXPECT_EQ(f.acodec, q("aac"));
    // Height and size are expected to be empty: the 80 in the request and in the file name is not
    // turned into a height.
    EXPECT_EQ(f.height, std::nullopt);
    EXPECT_EQ(f.filesize, std::nullopt);
    EXPECT_EQ(f.url, q("https://upos.example.net/video/279786-1-80.mp4?e=1&deadline=2"));
    // The media hosts answer 403 without the video page as Referer.
    EXPECT_EQ(f.refererHeader, q("https://www.bilibili.com/video/BV1xx411c7mD"));
    EXPECT_EQ(got->id, "BV1xx411c7mD");
    EXPECT_EQ(got->platform, q("bilibili"));
    EXPECT_EQ(got->title, "Evening by the river");
    EXPECT_EQ(got->thumbnail, q("https://i0.hdslb.example.net/cover.jpg"));
    EXPECT_EQ(got->duration, 245);
    EXPECT_EQ(got->uploader, q("RiverCam"));
    EXPECT_EQ(got->viewCount, q("1.2M views"));

    // One request is enough for the short link; the address it leads to is kept and not resolved a
    // second time.
    const auto resolve = site.requestsTo(kShort);
    ASSERT_EQ(resolve.size(), 1);
    EXPECT_EQ(resolve[0].header("User-Agent"), kUserAgent);
    ASSERT_EQ(views().size(), 1);
    // Compared whole, so the view request may carry no parameter beside the id.
    EXPECT_EQ(views()[0].target, "/x/web-interface/view?bvid=BV1xx411c7mD");
    // The view request names the bare site as its Referer, without a slash at the end; the player
    // request further down names the page of the video.
    EXPECT_EQ(views()[0].header("Referer"), "https://www.bilibili.com");
    // The order of the headers is part of what the site sees, so it is checked apart from their
    // values.
    EXPECT_TRUE(inOrder(headerNames(views()[0]), {q("user-agent"), q("referer")}));
    ASSERT_EQ(players().size(), 1);
    // One string fixes the order of the parameters and the empty type= as well. The bvid and the
    // cid are the parts that come from the view record.
    EXPECT_EQ(players()[0].target,
              "/x/player/wbi/playurl?bvid=BV1xx411c7mD&cid=279786&qn=80&type=&otype=json&fnver=0&fnval=4048&fourk=1");
    // Built from the id, so neither the short link nor the share_source query of the redirect is
    // left in it.
    EXPECT_EQ(players()[0].header("Referer"), "https://www.bilibili.com/video/BV1xx411c7mD");
    EXPECT_EQ(players()[0].header("User-Agent"), kUserAgent);
    EXPECT_TRUE(inOrder(headerNames(players()[0]), {q("user-agent"), q("referer")}));
}

// The link's id decides just how the view record is asked for. From there on the record's own BV
// id names the result, the player request and the Referer.
TEST_F(Bilibili, WhichIdAsksTheViewApi) {
    // The first link holds BV1Q541167Qg in its path and av170001 in its query, and must ask with
    // bvid=BV1Q541167Qg. The fixture's record still answers as BV1xx411c7mD, so that is the id the
    // player has to be asked with, in both rows.
    const struct {
        const char *link, *view, *player;
    } cases[] = {
        // Both ids: the BV id.
        {"https://www.bilibili.com/video/BV1Q541167Qg/?from=/av170001", "/x/web-interface/view?bvid=BV1Q541167Qg", "bvid=BV1xx411c7mD"},
        // Only the AV id; the record's BV id asks the player.
        {"https://m.bilibili.com/video/av170001", "/x/web-interface/view?aid=170001", "bvid=BV1xx411c7mD"},
    };
    for (const auto &c : cases) {
        // Without this the second row would find two view requests and two player requests.
        site.server.clearRequests();
        const Outcome got = fetchThroughService(q(c.link));
        ASSERT_TRUE(got.info) << c.link << ": " << got.failure.toStdString();
        EXPECT_EQ(got->id, "BV1xx411c7mD") << c.link;
        ASSERT_EQ(views().size(), 1) << c.link;
        EXPECT_EQ(views()[0].target, c.view) << c.link;
        ASSERT_EQ(players().size(), 1) << c.link;
        EXPECT_TRUE(players()[0].target.contains(c.player)) << c.link;
        // A full link already holds its id, so the short-link host is left alone.
        EXPECT_TRUE(site.requestsTo(kShort).isEmpty());
    }
    // The record's own BV id wins over the link's.
    site.answer(kApi, QStringLiteral("/x/web-interface/view"),
                jsonAnswer(200, R"({"code":0,"data":{"bvid":"BV1Other","cid":5,"title":"t"}})"));
    // The loop's last requests are still recorded and would spoil the count of player requests
    // below.
    site.server.clearRequests();
    const Outcome got = fetchThroughService(q("https://www.bilibili.com/video/BV1xx411c7mD"));
    ASSERT_TRUE(got.info) << got.failure.toStdString();
    EXPECT_EQ(got->id, "BV1Other");
    EXPECT_EQ(got->title, "t");
    // The record above has no count, and a missing count stays empty instead of being shown as
    // zero views.
    EXPECT_EQ(got->viewCount, std::nullopt);
    ASSERT_EQ(players().size(), 1);
    // The ampersand at the end closes the number: cid=5 passes, cid=51 would not.
    EXPECT_TRUE(players()[0].target.startsWith("/x/player/wbi/playurl?bvid=BV1Other&cid=5&"));
    EXPECT_EQ(players()[0].header("Referer"), "https://www.bilibili.com/video/BV1Other");
}

// Each row spoils one of the two API answers, by status, by the code in the body, by its type or
// by a missing field. Whichever way it fails, the reader is expected to fall back to the tags of
// the page and still deliver a video.
TEST_F(Bilibili, WithoutAStreamThePageIsReadThroughItsTags) {
    // One of the two paths is set in each row and the other is null; the one that is set says
    // which API the spoiled answer replaces.
    const struct {
        const char *name;
        const char *viewPath, *playerPath;
        Response answer;
    } cases[] = {
        {"view refused", "/x/web-interface/view", nullptr, jsonAnswer(412, R"({"code":-412})")},
        {"view unsuccessful", "/x/web-interface/view", nullptr, jsonAnswer(200, R"({"code":-404,"message":"not found"})")},
        {"view not an object", "/x/web-interface/view", nullptr, jsonAnswer(200, R"([1,2])")},
        {"record without cid", "/x/web-interface/view", nullptr, jsonAnswer(200, R"({"code":0,"data":{"bvid":"BV1xx411c7mD"}})")},
        {"record missing", "/x/web-interface/view", nullptr, jsonAnswer(200, R"({"code":0})")},
        {"player refused", nullptr, "/x/player/wbi/playurl", jsonAnswer(403, "{}")},
        {"player unsuccessful", nullptr, "/x/player/wbi/playurl", jsonAnswer(200, R"({"code":-10403})")},
        {"player not JSON", nullptr, "/x/player/wbi/playurl", jsonAnswer(200, "<html>")},
        {"streams without an address", nullptr, "/x/player/wbi/playurl",
         jsonAnswer(200, R"({"code":0,"data":{"dash":{"video":[{"id":80,"codecs":"avc1.640032"}],"audio":[{"id":30280,"baseUrl":""}]}}})")},
        {"stream without address", nullptr, "/x/player/wbi/playurl", jsonAnswer(200, R"({"code":0,"data":{"durl":[{"order":1}]}})")},
        {"empty stream list", nullptr, "/x/player/wbi/playurl", jsonAnswer(200, R"({"code":0,"data":{"durl":[]}})")},
    };
    for (const auto &c : cases) {
        // Both good answers are put back before one is spoiled. Otherwise the refused view record
        // of an earlier row would still be there, and the player rows would fail before the player
        // is asked.
        site.answer(kApi, QStringLiteral("/x/web-interface/view"), jsonAnswer(200, siteFixture("bilibili", "view.json")));
        site.answer(kApi, QStringLiteral("/x/player/wbi/playurl"), jsonAnswer(200, siteFixture("bilibili", "playurl.json")));
        // Has to come after the two lines above, since the last answer registered for a path is
        // the one that counts.
        site.answer(kApi, q(c.viewPath ? c.viewPath : c.playerPath), c.answer);
        // Keeps the page count below to this row's two requests.
        site.server.clearRequests();
        const Outcome got = fetchThroughService(q("https://b23.tv/xYz12"));
        ASSERT_TRUE(got.info) << c.name << ": " << got.failure.toStdString();
        ASSERT_EQ(got->formats.size(), 1) << c.name;
        // This id belongs to the tag reader's format, so it tells the fallback from a stream the
        // API gave.
        EXPECT_EQ(got->formats[0].formatId, "bilibili_video") << c.name;
        EXPECT_EQ(got->formats[0].url, q("https://upos.example.net/og-preview.mp4")) << c.name;
        EXPECT_EQ(got->platform, q("bilibili")) << c.name;
        EXPECT_EQ(got->title, "Evening by the river & more") << c.name;
        // The tag reader has no BV id to offer. Its id is made from the address the short link led
        // to, query included, and not from the short link.
        EXPECT_EQ(got->id, social::fallbackId(q("https://www.bilibili.com/video/BV1xx411c7mD?share_source=copy"))) << c.name;
        // The tags are read from the page the short link led to.
        const auto pages = site.requestsTo(kWeb, QStringLiteral("/video/BV1xx411c7mD"));
        ASSERT_EQ(pages.size(), 2) << c.name; // the end of the short link's redirect, then the tag reader's
        EXPECT_EQ(pages[1].header("User-Agent"), "facebookexternalhit/1.1") << c.name;
    }
}

// The steps share one site: the view answer without a record and the page without tags replace the
// fixture's answers and stay for the fetches that follow. The order of the steps therefore
// matters.
TEST_F(Bilibili, Failures) {
    // The page has no tags either: the tag reader's own failure.
    site.answer(kApi, QStringLiteral("/x/web-interface/view"), jsonAnswer(200, R"({"code":-404})"));
    // A title element alone is not enough for the tag reader, which needs the address of a video.
    site.answer(kWeb, QStringLiteral("/video/BV1xx411c7mD"), Response::text(200, "<title>gone</title>", "text/html"));
    EXPECT_EQ(fetchThroughService(q("https://www.bilibili.com/video/BV1xx411c7mD")).failure, "Failed to extract video");

    // A record of the wrong kind, and a view request that cannot be sent, leave the reader.
    site.answer(kApi, QStringLiteral("/x/web-interface/view"), jsonAnswer(200, R"({"code":0,"data":"x"})"));
    // The text goes on after a colon here, unlike the bare text of the tag reader above, so the
    // two ways to fail can be told apart. A record that is missing altogether falls back to the
    // tags, but one of the wrong type does not.
    EXPECT_TRUE(fetchThroughService(q("https://www.bilibili.com/video/BV1xx411c7mD")).failure.startsWith(q("Failed to extract video: ")));

    // No id in the link (nor where the short link leads).
    site.answer(kShort, QStringLiteral("/noid"), Response::text(302, "").header("Location", "https://www.bilibili.com/"));
    // The redirect needs a page to end at, so that the missing id is the reason for the failure
    // and not a failed request.
    site.answer(kWeb, QStringLiteral("/"), Response::text(200, "home", "text/html"));
    EXPECT_EQ(fetchThroughService(q("https://b23.tv/noid")).failure, "Unsupported URL");
    // The digits in a link to a space are not taken for a video number.
    EXPECT_EQ(fetchThroughService(q("https://space.bilibili.com/12345")).failure, "Unsupported URL");

    // The short link cannot be fetched: the link itself is searched, and holds no id.
    HttpClient::setHostOverridesForTesting({{kShort, QStringLiteral("http://127.0.0.1:1")}, {kApi, site.server.url({})}});
    EXPECT_EQ(fetchThroughService(q("https://b23.tv/xYz12")).failure, "Unsupported URL");
    // Now the API is the host that refuses. The link holds an id, so the fetch gets as far as the
    // view request and reports its error instead of reading the page's tags.
    HttpClient::setHostOverridesForTesting({{kApi, QStringLiteral("http://127.0.0.1:1")}});
    EXPECT_TRUE(fetchThroughService(q("https://www.bilibili.com/video/BV1xx411c7mD")).failure.startsWith(q("Failed to extract video: ")));
}

// Today's answer to the DASH request: the video and its sound apart, every quality in AVC and most
// in HEVC or AV1 as well, several sounds.
TEST_F(Bilibili, DashAnswerGivesEachVideoJoinedWithTheBestSound) {
    site.answer(kApi, QStringLiteral("/x/player/wbi/playurl"), jsonAnswer(200, siteFixture("bilibili", "playurl_dash.json")));
    const Outcome got = fetchThroughService(q("https://www.bilibili.com/video/BV1xx411c7mD"));
    ASSERT_TRUE(got.info) << got.failure.toStdString();
    // The part the stream addresses have in common; cutting it off leaves short file names to
    // compare.
    const QString stream = q("https://upos-sz-mirrorcos.bilivideo.com/upgcxcode/86/27/279786/279786-1-");
    // The answer offers several sounds, yet each video is expected to get this same one, whatever
    // its quality.
    const QString sound = stream + q("30280.m4s");
    QStringList described;
    for (const VideoFormat &f : got->formats) {
        // Fatal, because both addresses are dereferenced in the checks that follow.
        ASSERT_TRUE(f.url && f.audioUrl) << f.formatId.toStdString();
        EXPECT_TRUE(f.url->contains(q("e=ig8eux")) && f.url->contains(q("&logo=80000000"))) << f.formatId.toStdString(); // whole
        // Compared up to the question mark, so the query of the sound is left out. Without a
        // question mark indexOf gives -1, and left(-1) returns the whole string.
        EXPECT_EQ(f.audioUrl->left(f.audioUrl->indexOf(u'?')), sound) << f.formatId.toStdString();
        EXPECT_EQ(f.refererHeader, q("https://www.bilibili.com/video/BV1xx411c7mD"));
        EXPECT_EQ(f.cookieHeader, std::nullopt);
        // One line per format, with 0 or "-" for a missing value. The chained arg calls fill the
        // lowest marker still open, so they have to stand in the order of the numbers. The last
        // field is the address after the common part and before its query, such as 100807.m4s.
        described << QStringLiteral("%1|%2|%3x%4|%5|%6|%7")
                         .arg(f.formatId, f.ext)
                         .arg(f.width.value_or(0))
                         .arg(f.height.value_or(0))
                         .arg(f.vcodec.value_or("-"), f.acodec.value_or("-"), f.url->mid(stream.size()).section(u'?', 0, 0));
    }
    // Tallest first; of one quality AVC first, which every player plays.
    EXPECT_EQ(described, (QStringList{
                             "bili_80_avc|mp4|1920x1080|avc1.640032|mp4a.40.2|100807.m4s",
                             "bili_80_hevc|mp4|1920x1080|hev1.1.6.L120.90|mp4a.40.2|100812.m4s",
                             "bili_80_av1|mp4|1920x1080|av01.0.08M.08.0.110.01.01.01.0|mp4a.40.2|100813.m4s",
                             "bili_64_avc|mp4|1280x720|avc1.640028|mp4a.40.2|100647.m4s",
                             "bili_64_hevc|mp4|1280x720|hev1.1.6.L120.90|mp4a.40.2|100652.m4s",
                             "bili_32_avc|mp4|852x480|avc1.64001F|mp4a.40.2|100327.m4s",
                             "bili_16_avc|mp4|640x360|avc1.64001E|mp4a.40.2|100167.m4s",
                         }));
    // The streams come from the player, but id, title and duration are still the view record's.
    EXPECT_EQ(got->id, "BV1xx411c7mD");
    EXPECT_EQ(got->title, "Evening by the river");
    EXPECT_EQ(got->duration, 245);
    EXPECT_TRUE(site.requestsTo(kWeb).isEmpty()); // no page read for its tags
}

// Shows what stands in when an answer says little. A DASH video without codecs is called avc, in
// its id and in its codec, and its sound aac; a video without sound gets the codec "none" and no
// sound address. The address is read from baseUrl as well as base_url.
TEST_F(Bilibili, SmallDashAnswersAndProgressiveFiles) {
    const struct {
        const char *name;
        QByteArray answer;
        QStringList formats; // id|ext|vcodec|acodec|url|audio
    } cases[] = {
        {"the smallest DASH answer", siteFixture("bilibili", "playurl_dash_only.json"),
         {"bili_80_avc|mp4|avc|aac|https://upos.example.net/v.m4s|https://upos.example.net/a.m4s"}},
        {"a video without sound: video only", R"({"code":0,"data":{"dash":{"video":[{"id":64,"base_url":"https://upos.example.net/v.m4s","codecs":"avc1.640028","height":720}],"audio":null}}})",
         {"bili_64_avc|mp4|avc1.640028|none|https://upos.example.net/v.m4s|-"}},
        {"DASH beside a progressive file: DASH", R"({"code":0,"data":{"durl":[{"url":"https://upos.example.net/p.flv"}],"dash":{"video":[{"id":32,"baseUrl":"https://upos.example.net/v.m4s"}],"audio":[{"baseUrl":"https://upos.example.net/a.m4s","bandwidth":1}]}}})",
         {"bili_32_avc|mp4|avc|aac|https://upos.example.net/v.m4s|https://upos.example.net/a.m4s"}},
        {"a progressive FLV file", siteFixture("bilibili", "playurl_flv.json"),
         {"bili_main|flv|avc|aac|https://upos-sz-mirrorcos.bilivideo.com/upgcxcode/86/27/279786/279786-1-32.flv?e=1&deadline=1735050000|-"}},
        {"a progressive MP4 file keeps its kind", siteFixture("bilibili", "playurl.json"),
         {"bili_main|mp4|avc|aac|https://upos.example.net/video/279786-1-80.mp4?e=1&deadline=2|-"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        site.answer(kApi, QStringLiteral("/x/player/wbi/playurl"), jsonAnswer(200, c.answer));
        const Outcome got = fetchThroughService(q("https://www.bilibili.com/video/BV1xx411c7mD"));
        ASSERT_TRUE(got.info) << got.failure.toStdString();
        QStringList described;
        for (const VideoFormat &f : got->formats) {
            // "-" marks a value that is absent, which keeps a missing codec apart from the codec
            // text "none".
            described << QStringList{f.formatId, f.ext, f.vcodec.value_or("-"), f.acodec.value_or("-"), f.url.value_or("-"),
                                     f.audioUrl.value_or("-")}
                             .join(u'|');
            EXPECT_EQ(f.refererHeader, q("https://www.bilibili.com/video/BV1xx411c7mD")) << f.formatId.toStdString();
        }
        // The whole list is compared, so a progressive file listed beside the DASH format would
        // fail the row as well.
        EXPECT_EQ(described, c.formats);
    }
}

// A long video's progressive answer: four FLV files of about six minutes each, one after the
// other. One format holds every part, in order, for the download to fetch and join.
TEST_F(Bilibili, ProgressiveFlvPartsAreOneFormatWithEveryPart) {
    site.answer(kApi, QStringLiteral("/x/player/wbi/playurl"), jsonAnswer(200, siteFixture("bilibili", "playurl_parts.json")));
    const Outcome got = fetchThroughService(q("https://www.bilibili.com/video/BV1xx411c7mD"));
    ASSERT_TRUE(got.info) << got.failure.toStdString();
    ASSERT_EQ(got->formats.size(), 1);
    const VideoFormat &f = got->formats[0];
    EXPECT_EQ(f.formatId, "bili_main");
    EXPECT_EQ(f.ext, "flv");
    // Fatal, because the loop below reads the parts by index.
    ASSERT_EQ(f.partUrls.size(), 4);
    // The parts are numbered from 1 in their file names, so index 0 has to hold 5107-1-80.flv and
    // index 3 has to hold 5107-4-80.flv.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(f.partUrls[i].startsWith(QStringLiteral("https://upos-sz-mirrorcos.bilivideo.com/upgcxcode/41/07/5107/5107-%1-80.flv?e=").arg(i + 1)))
            << f.partUrls[i].toStdString();
    // The plain address is filled too, with the first part. Code that handles a format has to look
    // at partUrls before it takes this address for the whole video.
    EXPECT_EQ(f.url, f.partUrls[0]);
    EXPECT_EQ(f.refererHeader, q("https://www.bilibili.com/video/BV1xx411c7mD"));
    // No size is given, so that of a single part cannot be mistaken for the size of the video.
    EXPECT_EQ(f.filesize, std::nullopt);
    // One part is the whole video: no parts.
    site.answer(kApi, QStringLiteral("/x/player/wbi/playurl"), jsonAnswer(200, siteFixture("bilibili", "playurl_flv.json")));
    const Outcome one = fetchThroughService(q("https://www.bilibili.com/video/BV1xx411c7mD"));
    ASSERT_TRUE(one.info) << one.failure.toStdString();
    ASSERT_EQ(one->formats.size(), 1);
    EXPECT_TRUE(one->formats[0].partUrls.isEmpty());
}

// Parts that cannot be joined are never offered, the first as if it were the video, nor is the
// page's preview: the user is told why.
TEST_F(Bilibili, PartsThatCannotBeJoinedAreRefusedWithTheirReason) {
    // Builds 65 FLV parts that each have an address, so that their number alone is the reason for
    // the refusal. The comma goes in front of each part but the first, which keeps the JSON valid.
    QByteArray many = R"({"code":0,"data":{"durl":[)";
    for (int i = 1; i <= 65; ++i) many += (i > 1 ? "," : "") + QByteArray(R"({"url":"https://upos.example.net/p)") + QByteArray::number(i) + R"(.flv"})";
    many += "]}}";
    const struct {
        const char *name;
        QByteArray answer;
    } answers[] = {
        {"MP4 parts", R"({"code":0,"data":{"durl":[{"url":"https://upos.example.net/1.mp4"},{"url":"https://upos.example.net/2.mp4"}]}})"},
        {"a part without its address", R"({"code":0,"data":{"durl":[{"url":"https://upos.example.net/1.flv"},{"order":2}]}})"},
        {"more parts than are joined", many},
    };
    for (const auto &a : answers) {
        SCOPED_TRACE(a.name);
        site.answer(kApi, QStringLiteral("/x/player/wbi/playurl"), jsonAnswer(200, a.answer));
        site.server.clearRequests();
        EXPECT_EQ(fetchThroughService(q("https://www.bilibili.com/video/BV1xx411c7mD")).failure,
                  q("This video is offered only in several parts, which cannot be saved as one file (Bilibili)"));
        // The refusal is final: the player is not asked again for another kind of answer.
        EXPECT_EQ(players().size(), 1);
        EXPECT_TRUE(site.requestsTo(kWeb).isEmpty()); // no preview from the page's tags
    }
    // The last answer of the loop, the one with 65 parts, is still registered, so these fetches
    // fail for the same reason and differ in the language of the text.
    const struct {
        AppLang language;
        const char *failure;
    } texts[] = {
        {AppLang::fr,
         "Cette vidéo n'est proposée qu'en plusieurs parties, qui ne peuvent pas être enregistrées en un seul fichier (Bilibili)"},
        {AppLang::ar, "هذا الفيديو متاح في عدة أجزاء فقط، ولا يمكن حفظها في ملف واحد (Bilibili)"},
    };
    for (const auto &t : texts) {
        S::setLanguage(t.language);
        EXPECT_EQ(fetchThroughService(q("https://www.bilibili.com/video/BV1xx411c7mD")).failure, q(t.failure));
    }
    // The language is shared by the whole process and the fixture does not set it, so it has to be
    // put back for the tests that follow.
    S::setLanguage(AppLang::en);
}

// A 4K answer with HDR and Dolby Vision beside the standard range: of one height the standard
// range comes first, AVC before HEVC, so a 4K preference gets the picture every screen shows
// right; the HDR entries stay listed with their note.
TEST_F(Bilibili, StandardRangeAndAvcFirstWithinAHeightHdrKeptAndNoted) {
    site.answer(kApi, QStringLiteral("/x/player/wbi/playurl"), jsonAnswer(200, siteFixture("bilibili", "playurl_hdr.json")));
    const Outcome got = fetchThroughService(q("https://www.bilibili.com/video/BV1xx411c7mD"));
    ASSERT_TRUE(got.info) << got.failure.toStdString();
    QStringList described;
    for (const VideoFormat &f : got->formats)
        described << QStringLiteral("%1|%2|%3|%4").arg(f.formatId).arg(f.height.value_or(0)).arg(f.vcodec.value_or("-"), f.formatNote.value_or("-"));
    // Height decides first, then standard range before HDR, then the codec, then the number in the
    // id. That is why 125 and 126 stand after 120, why bili_80_avc comes before bili_116_hevc, and
    // why bili_116_avc comes before bili_80_avc.
    EXPECT_EQ(described, (QStringList{
                             "bili_120_avc|2160|avc1.640034|-",
                             "bili_120_hevc|2160|hev1.1.6.L153.90|-",
                             "bili_125_hevc|2160|hev1.2.4.L153.90|HDR",
                             "bili_126_dvh1|2160|dvh1.08.07|Dolby Vision",
                             "bili_116_avc|1080|avc1.640032|-",
                             "bili_80_avc|1080|avc1.640032|-",
                             "bili_116_hevc|1080|hev1.1.6.L150.90|-",
                         }));
}
