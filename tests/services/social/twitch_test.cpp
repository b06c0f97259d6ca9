/*
 * Twitch links of two kinds, past broadcasts and clips, are read against a fake GraphQL endpoint,
 * and the tests compare the formats, the details and the exact requests sent. A broadcast takes
 * two requests to one path, first for a playback token and then for details; a clip takes a single
 * one that brings everything. The signature and token from the answer end up in the query of each
 * media address, which is only compared as text. The client id is shared state, set before each
 * test and reset after it.
 */
#include "services/social/twitch.h"

#include "services/social/reader_settings.h"
#include "site_test_support.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

// Only the GraphQL host is faked.
const QStringList kHosts = {QStringLiteral("gql.twitch.tv")};

// The client id set here is made up; the tests look for the same text in the request headers,
// which shows that the reader takes it from the settings.
class Twitch : public ::testing::Test {
protected:
    void SetUp() override { social::ReaderSettings::setTwitchClientId(QStringLiteral("testclientid0000000000000000ab")); }
    void TearDown() override { social::ReaderSettings::reset(); }

    // The GraphQL endpoint answers by operation: the token first, then the details.
    void answerVod(Response token, Response metadata) {
        // Both requests of a broadcast go to the same path, so the body decides which answer is
        // sent. The answers are copied into the handler and can be served any number of times.
        site.server.route(QStringLiteral("/gql"), [token, metadata](const Request &r) {
            return r.body.contains("PlaybackAccessToken") ? token : metadata;
        });
    }

    FakeSite site{kHosts};
};

// The token is itself JSON text, so its braces, quotes, colons and commas must be percent-encoded
// to travel as one query value.
const char *kEncodedVodToken = "%7B%22authorization%22%3A%7B%22forbidden%22%3Afalse%7D%2C%22vod_id%22%3A%22123456%22%7D";

} // namespace

TEST_F(Twitch, PastBroadcastIsOneHlsFormatWithItsDetails) {
    answerVod(jsonAnswer(200, siteFixture("twitch", "vod_token.json")), jsonAnswer(200, siteFixture("twitch", "vod_metadata.json")));
    // The start time in the link's query must leave no trace in the id or in the address of the
    // format.
    const Outcome got = fetchThroughService(q("https://www.twitch.tv/videos/123456?t=1h2m"));
    ASSERT_TRUE(got.info) << got.failure.toStdString();
    ASSERT_EQ(got->formats.size(), 1);
    const VideoFormat &f = got->formats[0];
    EXPECT_EQ(f.formatId, "twitch_vod");
    EXPECT_EQ(f.ext, "ts");
    EXPECT_EQ(f.vcodec, q("h264"));
    EXPECT_EQ(f.acodec, q("aac"));
    EXPECT_EQ(f.height, std::nullopt);
    // The address is compared whole, so the order of its parameters counts too. The number from
    // the link names the playlist, and the token comes before its signature.
    EXPECT_EQ(f.url, QStringLiteral("https://usher.ttvnw.net/vod/123456.m3u8?nauth=") + q(kEncodedVodToken) +
                         QStringLiteral("&nauthsig=0a1b2c3d4e5f&allow_source=true&player=twitchweb"));
    EXPECT_EQ(f.refererHeader, std::nullopt);
    EXPECT_EQ(f.cookieHeader, std::nullopt);
    EXPECT_EQ(got->id, "123456");
    EXPECT_EQ(got->platform, q("twitch"));
    EXPECT_EQ(got->title, "Speedrun night, round two");
    EXPECT_EQ(got->thumbnail, q("https://static-cdn.example.net/thumb-640x360.jpg"));
    EXPECT_EQ(got->duration, 7322);
    EXPECT_EQ(got->uploader, q("SomeStreamer"));

    // Two POSTs with the client id, the token request first, bodies as the web player writes them.
    const auto requests = site.requestsTo(QStringLiteral("gql.twitch.tv"), QStringLiteral("/gql"));
    // The count must hold before the bodies are read by index: requests[0] is the token request
    // and requests[1] the one for details.
    ASSERT_EQ(requests.size(), 2);
    for (const Request &r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("Client-Id"), "testclientid0000000000000000ab");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_TRUE(inOrder(headerNames(r), {q("client-id"), q("content-type")}));
    }
    // Compared byte for byte, so the order of the keys and the escaped quotes inside the query
    // count. The adjacent raw strings join into one text without a line break.
    EXPECT_EQ(requests[0].body,
              R"({"operationName":"PlaybackAccessToken","variables":{"isVod":true,"vodID":"123456","playerType":"site"},)"
              R"("query":"query PlaybackAccessToken($vodID: ID!, $isVod: Boolean!, $playerType: String!) { )"
              R"(videoPlaybackAccessToken(id: $vodID, params: {platform: \"web\", playerBackend: \"mediaplayer\", )"
              R"(playerType: $playerType}) @include(if: $isVod) { value signature __typename } }"})");
    // Here the number stands in the query text itself, between escaped quotes, and not in a
    // variables object as in the token request.
    EXPECT_EQ(requests[1].body,
              R"({"query":"query{video(id:\"123456\"){title thumbnailURLs(width:640,height:360) owner{displayName} lengthSeconds}}"})");
}

// The token alone is enough for the format, so bad details never fail the fetch; they only leave
// the fallback title and unset fields.
TEST_F(Twitch, PastBroadcastWithoutDetails) {
    const struct {
        const char *name;
        Response metadata;
    } cases[] = {
        {"status 500", jsonAnswer(500, "{}")},
        {"not JSON", jsonAnswer(200, "<html>")},
        {"no video", jsonAnswer(200, R"({"data":{"video":null}})")},
        {"details of the wrong kind", jsonAnswer(200, R"({"data":{"video":{"title":7}}})")},
        {"empty thumbnail list", jsonAnswer(200, R"({"data":{"video":{"thumbnailURLs":[],"lengthSeconds":12.7}}})")},
    };
    for (const auto &c : cases) {
        answerVod(jsonAnswer(200, siteFixture("twitch", "vod_token.json")), c.metadata);
        const Outcome got = fetchThroughService(q("https://www.twitch.tv/videos/123456"));
        ASSERT_TRUE(got.info) << c.name << ": " << got.failure.toStdString();
        EXPECT_EQ(got->title, "Twitch Video") << c.name;
        EXPECT_EQ(got->thumbnail, std::nullopt) << c.name;
        EXPECT_EQ(got->uploader, std::nullopt) << c.name;
        // Only the last row carries a usable detail: a length of 12.7 seconds, cut to the whole
        // number 12 and not rounded to 13. Its empty thumbnail list gives no thumbnail and no
        // error.
        EXPECT_EQ(got->duration, QByteArray(c.name) == "empty thumbnail list" ? std::optional<qint64>(12) : std::nullopt) << c.name;
        ASSERT_EQ(got->formats.size(), 1) << c.name;
        EXPECT_EQ(got->formats[0].formatId, "twitch_vod");
    }
}

TEST_F(Twitch, PastBroadcastFailures) {
    // An answer that can be read but gives no usable token ends in the bare text, and a token
    // value that is a number counts as none. An answer that is no JSON, or whose data is not an
    // object, has a reason added after the colon.
    const struct {
        const char *name;
        Response token;
        const char *failure; // whole text, or its start when it ends in ": "
    } cases[] = {
        {"refused", jsonAnswer(401, R"({"error":"Unauthorized"})"), "Failed to extract video"},
        {"no token", jsonAnswer(200, R"({"data":{"videoPlaybackAccessToken":null}})"), "Failed to extract video"},
        {"no signature", jsonAnswer(200, R"({"data":{"videoPlaybackAccessToken":{"value":"v"}}})"), "Failed to extract video"},
        {"value not a text", jsonAnswer(200, R"({"data":{"videoPlaybackAccessToken":{"value":1,"signature":"s"}}})"),
         "Failed to extract video"},
        {"not JSON", jsonAnswer(200, "<html>"), "Failed to extract video: "},
        {"data of the wrong kind", jsonAnswer(200, R"({"data":"none"})"), "Failed to extract video: "},
    };
    for (const auto &c : cases) {
        answerVod(c.token, jsonAnswer(200, "{}"));
        const QString failure = fetchThroughService(q("https://www.twitch.tv/videos/42")).failure;
        // The reason after the colon is not pinned down, so such rows compare only the start. The
        // other rows compare the whole text, which also proves that nothing was added.
        if (QByteArray(c.failure).endsWith(": ")) EXPECT_TRUE(failure.startsWith(q(c.failure))) << c.name << ": " << failure.toStdString();
        else EXPECT_EQ(failure, q(c.failure)) << c.name;
    }
    // The endpoint cannot be reached: the transport's text follows.
    HttpClient::setHostOverridesForTesting({{QStringLiteral("gql.twitch.tv"), QStringLiteral("http://127.0.0.1:1")}});
    EXPECT_TRUE(fetchThroughService(q("https://www.twitch.tv/videos/42")).failure.startsWith(q("Failed to extract video: ")));
    // A link without the number (the service never sends one here).
    social::FetchContext ctx(std::nullopt);
    // The reader is called directly here, so its exception arrives as it was thrown. The host
    // still leads to a closed port, so "Unsupported URL" also shows that the link was judged
    // before any request; otherwise the transport's text would come back.
    try {
        runSync(social::fetchTwitchVod(ctx, q("https://www.twitch.tv/videos/latest")));
        ADD_FAILURE() << "no failure";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), "Unsupported URL");
    }
}

TEST_F(Twitch, ClipFormatsTallestFirstEachSigned) {
    // A single answer is enough for every request, because a clip's token, details and qualities
    // come together.
    site.server.route(QStringLiteral("/gql"), [](const Request &) { return jsonAnswer(200, siteFixture("twitch", "clip_token.json")); });
    // The same signature and token are expected on every format, since they belong to the clip and
    // not to one quality.
    const char *kSigning = "?sig=feedbeef&token=%7B%22clip_uri%22%3A%22x%22%2C%22exp%22%3A1%7D";
    // A channel's clip link, a clip link without the channel and a link of the clips host: one slug.
    for (const char *link : {"https://www.twitch.tv/keeper/clip/Brave-Save_42?filter=clips", "https://twitch.tv/clip/Brave-Save_42",
                             "https://clips.twitch.tv/Brave-Save_42", "https://m.twitch.tv/keeper/clip/Brave-Save_42"}) {
        // Each link must cause exactly one request, so the log is emptied before the next one.
        site.server.clearRequests();
        const Outcome got = fetchThroughService(q(link));
        ASSERT_TRUE(got.info) << link << ": " << got.failure.toStdString();
        EXPECT_EQ(got->id, "Brave-Save_42") << link;
        EXPECT_EQ(got->platform, q("twitch"));
        EXPECT_EQ(got->title, "What a save");
        EXPECT_EQ(got->thumbnail, q("https://clips-media.example.net/preview.jpg"));
        EXPECT_EQ(got->duration, 29);
        EXPECT_EQ(got->uploader, q("Keeper"));
        // The expected formats in order. The last has no height: a quality that is not a number is
        // still offered, after the numbered ones and under the id twitch_q.
        const struct {
            const char *id;
            std::optional<qint64> height;
            const char *file;
        } want[] = {{"twitch_1080", 1080, "1080"}, {"twitch_720", 720, "720"}, {"twitch_360", 360, "360"}, {"twitch_q", std::nullopt, "unknown"}};
        // The loop below reads four entries by index, so a shorter list has to stop the test here.
        ASSERT_EQ(got->formats.size(), 4) << link;
        for (int i = 0; i < 4; ++i) {
            const VideoFormat &f = got->formats[i];
            EXPECT_EQ(f.formatId, q(want[i].id));
            EXPECT_EQ(f.height, want[i].height);
            EXPECT_EQ(f.ext, "mp4");
            EXPECT_EQ(f.vcodec, q("h264"));
            EXPECT_EQ(f.acodec, q("aac"));
            EXPECT_EQ(f.url, QStringLiteral("https://clips-media.example.net/AT-cm-%1.mp4").arg(q(want[i].file)) + q(kSigning));
        }
        const auto requests = site.requestsTo(QStringLiteral("gql.twitch.tv"), QStringLiteral("/gql"));
        ASSERT_EQ(requests.size(), 1);
        const Request &r = requests[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("Client-ID"), "testclientid0000000000000000ab");
        // The clip request also names a browser, and the next check places that header between the
        // client id and the content type.
        EXPECT_EQ(r.header("User-Agent"),
                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36");
        EXPECT_TRUE(inOrder(headerNames(r), {q("client-id"), q("user-agent"), q("content-type")}));
        // The body is a list holding one operation, and the answer is expected as a list too,
        // which is why a bare object counts as a failure in ClipFailures.
        EXPECT_EQ(r.body, R"([{"operationName":"VideoAccessToken_Clip","variables":{"slug":"Brave-Save_42"},"extensions":{"persistedQuery":)"
                          R"({"version":1,"sha256Hash":"36b89d2507fce29e5ca551df756d27c1cfe079e2609642b4390aa4c35796eb11"}}}])");
    }
}

TEST_F(Twitch, ClipFailures) {
    const QString clipOnly = QStringLiteral("Unsupported URL (Twitch: Clips فقط)");
    // Links that name no clip never reach the endpoint.
    for (const char *link : {"https://www.twitch.tv/keeper", "https://www.twitch.tv/keeper/videos", "https://clips.twitch.tv/",
                             "https://clips.twitch.tv/bad.slug", "https://www.twitch.tv/videos/abc"}) {
        EXPECT_EQ(fetchThroughService(q(link)).failure, clipOnly) << link;
    }
    EXPECT_TRUE(site.server.requests().isEmpty());

    // Answers that are no JSON or not a list of objects fail with a reason after the colon.
    // Well-formed answers that lack the clip, its token or any quality with an address fail with
    // the bare text, so one quality without a sourceURL yields no format at all.
    const struct {
        const char *name;
        QByteArray answer;
        const char *failure;
    } cases[] = {
        {"not a list", R"({"data":{"clip":null}})", "Failed to extract video: "},
        {"list of a text", R"(["x"])", "Failed to extract video: "},
        {"not JSON", "<html>", "Failed to extract video: "},
        {"no clip", R"([{"data":{"clip":null}}])", "Failed to extract video"},
        {"no token", R"([{"data":{"clip":{"videoQualities":[{"quality":"720","sourceURL":"https://a/b.mp4"}]}}}])", "Failed to extract video"},
        {"no qualities", R"([{"data":{"clip":{"playbackAccessToken":{"signature":"s","value":"v"},"videoQualities":[]}}}])",
         "Failed to extract video"},
        {"no quality with an address",
         R"([{"data":{"clip":{"playbackAccessToken":{"signature":"s","value":"v"},"videoQualities":[{"quality":"720"}]}}}])",
         "Failed to extract video"},
    };
    for (const auto &c : cases) {
        // A copy of its own for the handler, which is called later, during the fetch.
        const QByteArray answer = c.answer;
        site.server.route(QStringLiteral("/gql"), [answer](const Request &) { return jsonAnswer(200, answer); });
        const QString failure = fetchThroughService(q("https://clips.twitch.tv/Slug")).failure;
        if (QByteArray(c.failure).endsWith(": ")) EXPECT_TRUE(failure.startsWith(q(c.failure))) << c.name << ": " << failure.toStdString();
        else EXPECT_EQ(failure, q(c.failure)) << c.name;
    }
}
