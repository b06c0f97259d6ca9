#include "services/social/bilibili.h"

#include "services/social/social_fetch.h"
#include "site_test_support.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

const QString kShort = QStringLiteral("b23.tv");
const QString kApi = QStringLiteral("api.bilibili.com");
const QString kWeb = QStringLiteral("www.bilibili.com");
const char *kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

class Bilibili : public ::testing::Test {
protected:
    Bilibili() {
        site.answer(kShort, QStringLiteral("/xYz12"),
                    Response::text(302, "").header("Location", "https://www.bilibili.com/video/BV1xx411c7mD?share_source=copy"));
        site.answer(kWeb, QStringLiteral("/video/BV1xx411c7mD"), Response::text(200, siteFixture("bilibili", "page.html"), "text/html"));
        site.answer(kApi, QStringLiteral("/x/web-interface/view"), jsonAnswer(200, siteFixture("bilibili", "view.json")));
        site.answer(kApi, QStringLiteral("/x/player/wbi/playurl"), jsonAnswer(200, siteFixture("bilibili", "playurl.json")));
    }

    QList<Request> views() const { return site.requestsTo(kApi, QStringLiteral("/x/web-interface/view")); }
    QList<Request> players() const { return site.requestsTo(kApi, QStringLiteral("/x/player/wbi/playurl")); }

    FakeSite site{{kShort, kApi, kWeb}};
};

} // namespace

TEST_F(Bilibili, ShortLinkToTheProgressiveStream) {
    const Outcome got = fetchThroughService(q("https://b23.tv/xYz12"));
    ASSERT_TRUE(got.info) << got.failure.toStdString();
    ASSERT_EQ(got->formats.size(), 1);
    const VideoFormat &f = got->formats[0];
    EXPECT_EQ(f.formatId, "bili_main");
    EXPECT_EQ(f.ext, "mp4");
    EXPECT_EQ(f.vcodec, q("avc"));
    EXPECT_EQ(f.acodec, q("aac"));
    EXPECT_EQ(f.height, std::nullopt);
    EXPECT_EQ(f.filesize, std::nullopt);
    EXPECT_EQ(f.url, q("https://upos.example.net/video/279786-1-80.mp4?e=1&deadline=2"));
    EXPECT_EQ(f.refererHeader, std::nullopt);
    EXPECT_EQ(got->id, "BV1xx411c7mD");
    EXPECT_EQ(got->platform, q("bilibili"));
    EXPECT_EQ(got->title, "Evening by the river");
    EXPECT_EQ(got->thumbnail, q("https://i0.hdslb.example.net/cover.jpg"));
    EXPECT_EQ(got->duration, 245);
    EXPECT_EQ(got->uploader, q("RiverCam"));
    EXPECT_EQ(got->viewCount, q("1.2M views"));

    const auto resolve = site.requestsTo(kShort);
    ASSERT_EQ(resolve.size(), 1);
    EXPECT_EQ(resolve[0].header("User-Agent"), kUserAgent);
    ASSERT_EQ(views().size(), 1);
    EXPECT_EQ(views()[0].target, "/x/web-interface/view?bvid=BV1xx411c7mD");
    EXPECT_EQ(views()[0].header("Referer"), "https://www.bilibili.com");
    EXPECT_TRUE(inOrder(headerNames(views()[0]), {q("user-agent"), q("referer")}));
    ASSERT_EQ(players().size(), 1);
    EXPECT_EQ(players()[0].target,
              "/x/player/wbi/playurl?bvid=BV1xx411c7mD&cid=279786&qn=80&type=&otype=json&fnver=0&fnval=4048&fourk=1");
    EXPECT_EQ(players()[0].header("Referer"), "https://www.bilibili.com/video/BV1xx411c7mD");
    EXPECT_EQ(players()[0].header("User-Agent"), kUserAgent);
    EXPECT_TRUE(inOrder(headerNames(players()[0]), {q("user-agent"), q("referer")}));
}

TEST_F(Bilibili, WhichIdAsksTheViewApi) {
    const struct {
        const char *link, *view, *player;
    } cases[] = {
        // Both ids: the BV id.
        {"https://www.bilibili.com/video/BV1Q541167Qg/?from=/av170001", "/x/web-interface/view?bvid=BV1Q541167Qg", "bvid=BV1xx411c7mD"},
        // Only the AV id; the record's BV id asks the player.
        {"https://m.bilibili.com/video/av170001", "/x/web-interface/view?aid=170001", "bvid=BV1xx411c7mD"},
    };
    for (const auto &c : cases) {
        site.server.clearRequests();
        const Outcome got = fetchThroughService(q(c.link));
        ASSERT_TRUE(got.info) << c.link << ": " << got.failure.toStdString();
        EXPECT_EQ(got->id, "BV1xx411c7mD") << c.link;
        ASSERT_EQ(views().size(), 1) << c.link;
        EXPECT_EQ(views()[0].target, c.view) << c.link;
        ASSERT_EQ(players().size(), 1) << c.link;
        EXPECT_TRUE(players()[0].target.contains(c.player)) << c.link;
        EXPECT_TRUE(site.requestsTo(kShort).isEmpty());
    }
    // The record's own BV id wins over the link's.
    site.answer(kApi, QStringLiteral("/x/web-interface/view"),
                jsonAnswer(200, R"({"code":0,"data":{"bvid":"BV1Other","cid":5,"title":"t"}})"));
    site.server.clearRequests();
    const Outcome got = fetchThroughService(q("https://www.bilibili.com/video/BV1xx411c7mD"));
    ASSERT_TRUE(got.info) << got.failure.toStdString();
    EXPECT_EQ(got->id, "BV1Other");
    EXPECT_EQ(got->title, "t");
    EXPECT_EQ(got->viewCount, std::nullopt);
    ASSERT_EQ(players().size(), 1);
    EXPECT_TRUE(players()[0].target.startsWith("/x/player/wbi/playurl?bvid=BV1Other&cid=5&"));
    EXPECT_EQ(players()[0].header("Referer"), "https://www.bilibili.com/video/BV1Other");
}

TEST_F(Bilibili, WithoutAStreamThePageIsReadThroughItsTags) {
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
        {"separate audio and video only", nullptr, "/x/player/wbi/playurl", jsonAnswer(200, siteFixture("bilibili", "playurl_dash_only.json"))},
        {"stream without address", nullptr, "/x/player/wbi/playurl", jsonAnswer(200, R"({"code":0,"data":{"durl":[{"order":1}]}})")},
        {"empty stream list", nullptr, "/x/player/wbi/playurl", jsonAnswer(200, R"({"code":0,"data":{"durl":[]}})")},
    };
    for (const auto &c : cases) {
        site.answer(kApi, QStringLiteral("/x/web-interface/view"), jsonAnswer(200, siteFixture("bilibili", "view.json")));
        site.answer(kApi, QStringLiteral("/x/player/wbi/playurl"), jsonAnswer(200, siteFixture("bilibili", "playurl.json")));
        site.answer(kApi, q(c.viewPath ? c.viewPath : c.playerPath), c.answer);
        site.server.clearRequests();
        const Outcome got = fetchThroughService(q("https://b23.tv/xYz12"));
        ASSERT_TRUE(got.info) << c.name << ": " << got.failure.toStdString();
        ASSERT_EQ(got->formats.size(), 1) << c.name;
        EXPECT_EQ(got->formats[0].formatId, "bilibili_video") << c.name;
        EXPECT_EQ(got->formats[0].url, q("https://upos.example.net/og-preview.mp4")) << c.name;
        EXPECT_EQ(got->platform, q("bilibili")) << c.name;
        EXPECT_EQ(got->title, "Evening by the river & more") << c.name;
        EXPECT_EQ(got->id, social::fallbackId(q("https://www.bilibili.com/video/BV1xx411c7mD?share_source=copy"))) << c.name;
        // The tags are read from the page the short link led to.
        const auto pages = site.requestsTo(kWeb, QStringLiteral("/video/BV1xx411c7mD"));
        ASSERT_EQ(pages.size(), 2) << c.name; // the end of the short link's redirect, then the tag reader's
        EXPECT_EQ(pages[1].header("User-Agent"), "facebookexternalhit/1.1") << c.name;
    }
}

TEST_F(Bilibili, Failures) {
    // The page has no tags either: the tag reader's own failure.
    site.answer(kApi, QStringLiteral("/x/web-interface/view"), jsonAnswer(200, R"({"code":-404})"));
    site.answer(kWeb, QStringLiteral("/video/BV1xx411c7mD"), Response::text(200, "<title>gone</title>", "text/html"));
    EXPECT_EQ(fetchThroughService(q("https://www.bilibili.com/video/BV1xx411c7mD")).failure, "Failed to extract video");

    // A record of the wrong kind, and a view request that cannot be sent, leave the reader.
    site.answer(kApi, QStringLiteral("/x/web-interface/view"), jsonAnswer(200, R"({"code":0,"data":"x"})"));
    EXPECT_TRUE(fetchThroughService(q("https://www.bilibili.com/video/BV1xx411c7mD")).failure.startsWith(q("Failed to extract video: ")));

    // No id in the link (nor where the short link leads).
    site.answer(kShort, QStringLiteral("/noid"), Response::text(302, "").header("Location", "https://www.bilibili.com/"));
    site.answer(kWeb, QStringLiteral("/"), Response::text(200, "home", "text/html"));
    EXPECT_EQ(fetchThroughService(q("https://b23.tv/noid")).failure, "Unsupported URL");
    EXPECT_EQ(fetchThroughService(q("https://space.bilibili.com/12345")).failure, "Unsupported URL");

    // The short link cannot be fetched: the link itself is searched, and holds no id.
    HttpClient::setHostOverridesForTesting({{kShort, QStringLiteral("http://127.0.0.1:1")}, {kApi, site.server.url({})}});
    EXPECT_EQ(fetchThroughService(q("https://b23.tv/xYz12")).failure, "Unsupported URL");
    HttpClient::setHostOverridesForTesting({{kApi, QStringLiteral("http://127.0.0.1:1")}});
    EXPECT_TRUE(fetchThroughService(q("https://www.bilibili.com/video/BV1xx411c7mD")).failure.startsWith(q("Failed to extract video: ")));
}
