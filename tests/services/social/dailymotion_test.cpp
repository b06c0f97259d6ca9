/*
 * Fetches Dailymotion links from a fake site and compares formats, details, error text, log lines
 * and requests with what is expected. The id is taken from the link without asking the short-link
 * host; then the data API is asked for the details and the player's metadata for the addresses. A
 * data API that refuses or cannot be reached costs details and leaves a log line, while a player
 * that fails ends the fetch. Most of this is one table, run with a new site per row; two more
 * tests cover a dropped player connection and an id with path characters.
 */
#include "services/social/dailymotion.h"

#include "services/social/json_site_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

using namespace zorbel;
using namespace zorbel::test::social;

namespace {

const QString kShort = QStringLiteral("dai.ly");
const QString kApi = QStringLiteral("api.dailymotion.com");
const QString kWeb = QStringLiteral("www.dailymotion.com");
const QString kId = QStringLiteral("x8kq2vz");
const QString kApiPath = QStringLiteral("/video/x8kq2vz");
const QString kPlayerPath = QStringLiteral("/player/metadata/video/x8kq2vz");

// A format as describe() writes it, with "-" for each value that is absent. The key of the quality
// gives both the id and the number: "144" in the player's answer becomes dm_144 and 144.
const QString kDm720 =
    QStringLiteral("dm_720|mp4|720|-|h264|aac|-|-|-|-|-|-|https://proxy-21.dailymotion.com/sec(abc)/video/720.mp4|-|-");
const QString kDm380 =
    QStringLiteral("dm_380|mp4|380|-|h264|aac|-|-|-|-|-|-|https://proxy-21.dailymotion.com/sec(abc)/video/380.mp4|-|-");
// The HLS entry differs from the files: it has no height, its kind is ts, it carries a note, and
// it names the home page as Referer.
const QString kDmAuto = QStringLiteral(
    "dm_auto|ts|-|-|h264|aac|-|-|-|-|Auto (HLS)|-|https://www.dailymotion.com/cdn/manifest/video/x8kq2vz.m3u8?sec=abc|"
    "https://www.dailymotion.com/|-");
// The picture and the view count appear here and not in the player's line below, so they show that
// the data API was used.
const QString kApiInfo = QStringLiteral(
    "x8kq2vz|Harbour lights|https://s1.dmcdn.net/v/Wb1cD/x720|61|Port Films|1.2M views|dailymotion|social");
// Without the data API: the player's title, length and owner.
const QString kPlayerInfo = QStringLiteral("x8kq2vz|Player title|-|61|Port Films|-|dailymotion|social");

// An empty error means the fetch must succeed, and then formats and info are compared. In a row
// with an error those two are not looked at.
struct Case {
    const char *name;
    QString link;
    Answer api;
    Answer player;
    QStringList formats;
    QString info;
    QString error;
    QString logLine; // a line the fetch must write, or empty
};

class Dailymotion : public ::testing::Test {
protected:
    // The error texts in the table are English and the language is shared by the whole process, so
    // it is set before each test.
    void SetUp() override { S::setLanguage(AppLang::en); }
};

TEST_F(Dailymotion, EachLinkFormAndPlayerAnswerGivesItsFormatsOrText) {
    // The two sources treat a wrong type differently. A duration of "61" as text in the player's
    // answer is left out and the file is kept, whereas a text duration from the data API ends the
    // fetch with an error that names the field.
    const std::vector<Case> cases = {
        {"a watch link: the six keys in order, an empty list skipped, no HLS beside files",
         "https://www.dailymotion.com/video/x8kq2vz", ok("@api.json"), ok("@player_mixed.json"), {kDm720, kDm380},
         kApiInfo, {}, {}},
        {"a short link: its path is the id", "https://dai.ly/x8kq2vz", ok("@api.json"), ok("@player_mixed.json"),
         {kDm720, kDm380}, kApiInfo, {}, {}},
        {"an embed page", "https://www.dailymotion.com/embed/video/x8kq2vz?autoplay=1", ok("@api.json"),
         ok("@player_mixed.json"), {kDm720, kDm380}, kApiInfo, {}, {}},
        {"a slug after the id is cut at the underscore", "https://www.dailymotion.com/video/x8kq2vz_harbour-lights-at-night",
         ok("@api.json"), ok("@player_mixed.json"), {kDm720, kDm380}, kApiInfo, {}, {}},
        {"the query parameter video", "https://www.dailymotion.com/player.html?video=x8kq2vz", ok("@api.json"),
         ok("@player_mixed.json"), {kDm720, kDm380}, kApiInfo, {}, {}},
        {"only auto: one HLS format with the home page as Referer", "https://www.dailymotion.com/video/x8kq2vz",
         ok("@api.json"), ok("@player_auto.json"), {kDmAuto}, kApiInfo, {}, {}},
        {"data API refused: a log line, the player's title", "https://www.dailymotion.com/video/x8kq2vz",
         status(404, R"({"error":"not found"})"), ok("@player_auto.json"), {kDmAuto}, kPlayerInfo, {},
         R"(Dailymotion API 404: {"error":"not found"})"},
        {"data API unreachable: a log line", "https://www.dailymotion.com/video/x8kq2vz", dropped(),
         ok("@player_auto.json"), {kDmAuto}, kPlayerInfo, {}, "Dailymotion API unreachable: "},
        {"data API answers no JSON: a log line", "https://www.dailymotion.com/video/x8kq2vz", ok("<html>"),
         ok("@player_auto.json"), {kDmAuto}, kPlayerInfo, {}, "Dailymotion API unreachable: "},
        {"a failure inside the qualities keeps what came before it", "https://www.dailymotion.com/video/x8kq2vz",
         status(500), ok("@player_broken.json"),
         {"dm_1080|mp4|1080|-|h264|aac|-|-|-|-|-|-|https://proxy-21.dailymotion.com/sec(abc)/video/1080.mp4|-|-"},
         "x8kq2vz|Player title|-|-|-|-|dailymotion|social", {}, "Dailymotion API 500: refused"},
        {"a player length or owner of another kind is left out, its files kept", "https://www.dailymotion.com/video/x8kq2vz",
         status(500),
         ok(R"({"title":"Player title","duration":"61","owner":"Port Films","qualities":{"144":[{"url":"https://proxy-21.dailymotion.com/144.mp4"}]}})"),
         {"dm_144|mp4|144|-|h264|aac|-|-|-|-|-|-|https://proxy-21.dailymotion.com/144.mp4|-|-"},
         "x8kq2vz|Player title|-|-|-|-|dailymotion|social", {}, "Dailymotion API 500: refused"},
        {"no title anywhere", "https://www.dailymotion.com/video/x8kq2vz", status(500),
         ok(R"({"qualities":{"144":[{"url":"https://proxy-21.dailymotion.com/144.mp4"}]}})"),
         {"dm_144|mp4|144|-|h264|aac|-|-|-|-|-|-|https://proxy-21.dailymotion.com/144.mp4|-|-"},
         "x8kq2vz|Dailymotion Video|-|-|-|-|dailymotion|social", {}, "Dailymotion API 500: refused"},
        {"no address at all", "https://www.dailymotion.com/video/x8kq2vz", ok("@api.json"), ok("@player_none.json"), {},
         {}, "Failed to extract video", {}},
        {"player refused", "https://www.dailymotion.com/video/x8kq2vz", ok("@api.json"), status(403), {}, {},
         "Failed to extract video", {}},
        {"player answers no JSON", "https://www.dailymotion.com/video/x8kq2vz", ok("@api.json"), ok("<html></html>"), {},
         {}, "Failed to extract video", {}},
        {"a metadata field of another type", "https://www.dailymotion.com/video/x8kq2vz", ok("@api_duration_text.json"),
         ok("@player_auto.json"), {}, {}, "Failed to extract video: \"duration\" should be a number, found string", {}},
        {"no id", "https://www.dailymotion.com/us", ok("@api.json"), ok("@player_auto.json"), {}, {}, "Unsupported URL",
         {}},
        {"an id of capitals is not read from the path", "https://www.dailymotion.com/video/X8KQ", ok("@api.json"),
         ok("@player_auto.json"), {}, {}, "Unsupported URL", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new site for each row starts with no requests, so the counts below belong to this row.
        FakeSite site(QStringLiteral("dailymotion"), {kShort, kApi, kWeb});
        site.on(kApi, kApiPath, c.api);
        site.on(kWeb, kPlayerPath, c.player);
        // Has to exist before the fetch, whose log lines it collects.
        test::LogCapture log;

        const Outcome got = fetchLink(c.link);

        EXPECT_EQ(got.error, c.error);
        if (c.error.isEmpty()) {
            ASSERT_TRUE(got.info);
            EXPECT_EQ(describe(got.info->formats), c.formats);
            EXPECT_EQ(describeInfo(*got.info), c.info);
        }
        // A row without a log line must not mention the API at all, so a needless warning fails it
        // too.
        if (!c.logLine.isEmpty()) EXPECT_EQ(log.matching(c.logLine).size(), 1) << log.lines().join("\n").toStdString();
        else EXPECT_TRUE(log.matching("Dailymotion API").isEmpty());
        // Holds for the dai.ly row as well: its path is already the id, so nothing has to be
        // resolved.
        EXPECT_EQ(site.requestCount(kShort), 0);
        // Without an id there is nothing to ask for. The request checks below would find no
        // requests, so the row ends here.
        if (c.error == QLatin1String("Unsupported URL")) {
            EXPECT_EQ(site.requestCount(kApi) + site.requestCount(kWeb), 0);
            continue;
        }
        const auto api = site.requests(kApi, kApiPath);
        // Both requests are expected whatever the other one answers: a refused API does not keep
        // the player from being asked.
        ASSERT_EQ(api.size(), 1);
        EXPECT_EQ(api[0].target, "/video/x8kq2vz?fields=title,thumbnail_url,duration,owner.screenname,views_total");
        // Of the four names looked for, the data API may get the agent alone; the player below
        // gets Referer and Origin too.
        EXPECT_EQ(headerNames(api[0], {"user-agent", "referer", "origin", "cookie"}), QStringList{"user-agent"});
        const auto player = site.requests(kWeb, kPlayerPath);
        ASSERT_EQ(player.size(), 1);
        EXPECT_EQ(player[0].target, "/player/metadata/video/x8kq2vz?embedder=https://www.dailymotion.com");
        EXPECT_EQ(headerNames(player[0], {"user-agent", "referer", "origin", "cookie"}),
                  QStringList({"user-agent", "referer", "origin"}));
        EXPECT_EQ(player[0].header("User-Agent"),
                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
                  "Safari/537.36");
        // The Referer ends in a slash and the Origin does not.
        EXPECT_EQ(player[0].header("Referer"), "https://www.dailymotion.com/");
        EXPECT_EQ(player[0].header("Origin"), "https://www.dailymotion.com");
    }
}

// A refused player gives the bare text, but a connection that breaks adds its own error after the
// colon. The size check makes sure that something does follow it.
TEST_F(Dailymotion, AFailingPlayerRequestEndsTheReaderWithItsText) {
    FakeSite site(QStringLiteral("dailymotion"), {kShort, kApi, kWeb});
    site.on(kApi, kApiPath, ok("@api.json"));
    site.on(kWeb, kPlayerPath, dropped());
    const Outcome got = fetchLink(QStringLiteral("https://www.dailymotion.com/video/x8kq2vz"));
    EXPECT_TRUE(got.error.startsWith(QStringLiteral("Failed to extract video: "))) << got.error.toStdString();
    EXPECT_GT(got.error.size(), QStringLiteral("Failed to extract video: ").size());
}

// The query value decodes to ../../user?x. Put into the path as it is, its slashes and question
// mark would lead the request to another address, so they have to be escaped again.
TEST_F(Dailymotion, AnIdFromAQueryStaysOnePathSegment) {
    FakeSite site(QStringLiteral("dailymotion"), {kShort, kApi, kWeb});
    // Both servers answer under any path, so a request that strayed would still be recorded and
    // fail the check of the target.
    site.server(kWeb).routePrefix("/", [](const test::Request &) { return test::Response::text(404, "no"); });
    site.server(kApi).routePrefix("/", [](const test::Request &) { return test::Response::text(404, "no"); });
    const Outcome got = fetchLink(QStringLiteral("https://www.dailymotion.com/player.html?video=..%2F..%2Fuser%3Fx"));
    EXPECT_EQ(got.error, QStringLiteral("Failed to extract video"));
    ASSERT_EQ(site.server(kWeb).requests().size(), 1);
    EXPECT_EQ(site.server(kWeb).requests()[0].target,
              "/player/metadata/video/..%2F..%2Fuser%3Fx?embedder=https://www.dailymotion.com");
}

} // namespace
