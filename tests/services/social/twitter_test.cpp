/*
 * Drives whole link fetches through fetchLink against a FakeSite that plays the API host, and
 * checks both what comes out and what was sent. A fetch takes two steps: a POST to the activation
 * path yields a guest token, then a GET for the post carries that token next to the bearer token.
 * Formats and post details are flattened to text lines so that a table row can hold them. The
 * bearer token lives in ReaderSettings, which outlasts a single test, so the fixture resets it on
 * both sides.
 */
#include "services/social/twitter.h"

#include "services/social/json_site_fixture.h"
#include "services/social/reader_settings.h"
#include "support/log_capture.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace zorbel;
using namespace zorbel::test::social;

namespace {

const QString kApi = QStringLiteral("api.twitter.com");
const QString kElsewhere = QStringLiteral("elsewhere.example.net");
const QString kActivate = QStringLiteral("/1.1/guest/activate.json");
const QString kShow = QStringLiteral("/1.1/statuses/show/1735550102147297297.json");
// Has to equal the token inside guest.json: the x-guest-token header is compared with it, and the
// captured log is searched for it.
const QByteArray kGuest = "1736271200485523456";
const QByteArray kDesktopUa =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

// One line per format, its fields parted by "|" and "-" for an absent value. The id keeps the bit
// rate in bits per second while the ninth field has it in thousands: 2176000 gives tw_2176000 and
// 2176. The list is compared in order, so the highest bit rate must come first.
const QStringList kThreeMp4 = {
    "tw_2176000|mp4|-|-|h264|aac|-|-|2176|-|-|-|https://video.twimg.com/ext_tw_video/1735/pu/vid/1280x720/a.mp4?tag=12|-|-",
    "tw_832000|mp4|-|-|h264|aac|-|-|832|-|-|-|https://video.twimg.com/ext_tw_video/1735/pu/vid/640x360/b.mp4?tag=12|-|-",
    "tw_256000|mp4|-|-|h264|aac|-|-|256|-|-|-|https://video.twimg.com/ext_tw_video/1735/pu/vid/320x180/c.mp4?tag=12|-|-"};
// The short link at the end of the post's text stays in the title. The dashes are the length and
// the view count, which this post yields no value for.
const QString kVideoInfo = QStringLiteral(
    "1735550102147297297|Low tide at the old pier, shot this morning https://t.co/AbCdEf|"
    "https://pbs.twimg.com/ext_tw_video_thumb/1735/pu/img/thumb.jpg|-|Ines Harbor|-|twitter|social");

// The two optional answers set up the fake site and also fix how many requests are expected, so a
// row cannot supply an answer that goes unused. formats and info are compared only when error is
// empty.
struct Case {
    const char *name;
    QString link;
    std::optional<Answer> activation; // none: no request may be made
    std::optional<Answer> post;       // none: the post must not be asked
    QStringList formats;
    QString info;
    // The whole expected text, except for the marker "FAILS WITH TEXT", which asks for a
    // comparison of the beginning only.
    QString error;
};

class Twitter : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected error texts are the English ones, so the language must be fixed before a
        // fetch.
        S::setLanguage(AppLang::en);
        // Without this a bearer token set by another test would still be in force here.
        social::ReaderSettings::reset();
    }
    void TearDown() override { social::ReaderSettings::reset(); }
};

TEST_F(Twitter, EachLinkFormAndApiAnswerGivesItsFormatsOrText) {
    // Two failures are kept apart: a post with no video in it (a photo, or no media list) is
    // "Unsupported URL", while a video that offers only a playlist is "Failed to extract video". A
    // missing bit rate counts as 0, hence tw_0 for the GIF. The token with a line break is valid
    // JSON, but would end the x-guest-token header early, so that row expects the fetch to stop
    // before the post is asked.
    const std::vector<Case> cases = {
        {"the main host: MP4 variants by bit rate, the playlist and a variant without url left out",
         "https://twitter.com/ines_h/status/1735550102147297297", ok("@guest.json"), ok("@post_video.json"), kThreeMp4,
         kVideoInfo, {}},
        {"the other host", "https://x.com/ines_h/status/1735550102147297297?s=20", ok("@guest.json"),
         ok("@post_video.json"), kThreeMp4, kVideoInfo, {}},
        {"the statuses form", "https://mobile.twitter.com/i/web/statuses/1735550102147297297", ok("@guest.json"),
         ok("@post_video.json"), kThreeMp4, kVideoInfo, {}},
        {"an animated GIF without bit rate, titled by its text",
         "https://twitter.com/ines_h/status/1735550102147297297", ok("@guest.json"), ok("@post_gif.json"),
         {"tw_0|mp4|-|-|h264|aac|-|-|0|-|-|-|https://video.twimg.com/tweet_video/Gx1.mp4|-|-"},
         "1735550102147297297|a looping cat|https://pbs.twimg.com/tweet_video_thumb/Gx1.jpg|-|-|-|twitter|social", {}},
        {"no status segment", "https://twitter.com/ines_h", {}, {}, {}, {}, "Unsupported URL"},
        {"activation refused", "https://twitter.com/ines_h/status/1735550102147297297", status(403), {}, {}, {},
         "Failed to extract video"},
        {"activation without a token", "https://twitter.com/ines_h/status/1735550102147297297", ok(R"({"token":"x"})"),
         {}, {}, {}, "Failed to extract video"},
        {"activation with a number for the token", "https://twitter.com/ines_h/status/1735550102147297297",
         ok(R"({"guest_token":1736271200485523456})"), {}, {}, {}, "Failed to extract video"},
        {"a token that would break the header", "https://twitter.com/ines_h/status/1735550102147297297",
         ok("{\"guest_token\":\"17\\r\\nX-Evil: 1\"}"), {}, {}, {}, "Failed to extract video"},
        {"activation answers no JSON", "https://twitter.com/ines_h/status/1735550102147297297", ok("<html>"), {}, {}, {},
         "Failed to extract video"},
        {"post refused", "https://twitter.com/ines_h/status/1735550102147297297", ok("@guest.json"), status(404), {}, {},
         "Failed to extract video"},
        {"a photo only", "https://twitter.com/ines_h/status/1735550102147297297", ok("@guest.json"),
         ok("@post_photo.json"), {}, {}, "Unsupported URL"},
        {"no media list", "https://twitter.com/ines_h/status/1735550102147297297", ok("@guest.json"),
         ok("@post_text.json"), {}, {}, "Unsupported URL"},
        {"a playlist only", "https://twitter.com/ines_h/status/1735550102147297297", ok("@guest.json"),
         ok("@post_hls_only.json"), {}, {}, "Failed to extract video"},
        {"a post of another shape", "https://twitter.com/ines_h/status/1735550102147297297", ok("@guest.json"),
         ok(R"({"extended_entities":{"media":"none"}})"), {}, {},
         "Failed to extract video: \"media\" should be a list, found string"},
        {"a post that is no JSON", "https://twitter.com/ines_h/status/1735550102147297297", ok("@guest.json"),
         ok("<html>"), {}, {}, "FAILS WITH TEXT"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new site for each row, so the request counts below belong to this row alone.
        FakeSite site(QStringLiteral("twitter"), {kApi});
        if (c.activation) site.on(kApi, kActivate, *c.activation);
        if (c.post) site.on(kApi, kShow, *c.post);

        const Outcome got = fetchLink(c.link);

        // What follows this prefix is the parser's own wording, which the row leaves open.
        if (c.error == QLatin1String("FAILS WITH TEXT")) {
            EXPECT_TRUE(got.error.startsWith("Failed to extract video: the post is no JSON")) << got.error.toStdString();
        } else {
            // Rows that succeed have an empty error, so this also checks that a success reports
            // none.
            EXPECT_EQ(got.error, c.error);
        }
        if (c.error.isEmpty()) {
            // Stops the test before the empty optional would be dereferenced; the rows after it
            // are then not run.
            ASSERT_TRUE(got.info);
            EXPECT_EQ(describe(got.info->formats), c.formats);
            EXPECT_EQ(describeInfo(*got.info), c.info);
        }
        if (!c.activation) {
            // A link without a status segment must be turned down from its text alone, before the
            // network is used.
            EXPECT_EQ(site.requestCount(kApi), 0);
            continue;
        }
        // The cookie is listed although no expected list has it: if a request carried one, its
        // name would turn up and the comparison would fail.
        const QStringList names = {"authorization", "x-guest-token", "user-agent", "cookie"};
        const auto activation = site.requests(kApi, kActivate);
        // An assertion and not an expectation, because the lines below index the first request.
        ASSERT_EQ(activation.size(), 1);
        EXPECT_EQ(activation[0].method, "POST");
        EXPECT_TRUE(activation[0].body.isEmpty());
        EXPECT_EQ(headerNames(activation[0], names), QStringList({"authorization", "user-agent"}));
        EXPECT_EQ(activation[0].header("Authorization"), "Bearer " + social::ReaderSettings::twitterBearerToken().toUtf8());
        EXPECT_EQ(activation[0].header("User-Agent"), kDesktopUa);
        const auto show = site.requests(kApi, kShow);
        // After an activation that gave no usable token the post must not be requested at all.
        ASSERT_EQ(show.size(), c.post ? 1 : 0);
        if (!c.post) continue;
        EXPECT_EQ(show[0].method, "GET");
        // The target includes the query, which the route path kShow lacks. The link's own query,
        // such as "?s=20" in the second row, must not be passed on.
        EXPECT_EQ(show[0].target, "/1.1/statuses/show/1735550102147297297.json?tweet_mode=extended");
        EXPECT_EQ(headerNames(show[0], names), QStringList({"authorization", "x-guest-token", "user-agent"}));
        EXPECT_EQ(show[0].header("Authorization"), "Bearer " + social::ReaderSettings::twitterBearerToken().toUtf8());
        EXPECT_EQ(show[0].header("x-guest-token"), kGuest);
    }
}

TEST_F(Twitter, TheBearerTokenIsTheWebClientsOneUnlessSetOtherwise) {
    const QString token = social::ReaderSettings::twitterBearerToken();
    // Checks the built-in token by its shape: 104 characters, exactly one escaped "=" and nothing
    // but letters, digits and "%".
    EXPECT_EQ(token.size(), 104);
    EXPECT_EQ(token.count(QStringLiteral("%3D")), 1);
    // "\z" matches only at the very end; "$" would also accept a newline after the token.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9%]+\\z")).match(token).hasMatch());

    social::ReaderSettings::setTwitterBearerToken(QStringLiteral("OtherToken%3Dabc"));
    FakeSite site(QStringLiteral("twitter"), {kApi});
    // A refusal is enough here, since the activation request already carries the header under
    // test.
    site.on(kApi, kActivate, status(403));
    EXPECT_EQ(fetchLink(QStringLiteral("https://x.com/a/status/1735550102147297297")).error, "Failed to extract video");
    ASSERT_EQ(site.requests(kApi, kActivate).size(), 1);
    // The "%3D" must arrive as it was set, neither decoded to "=" nor escaped again.
    EXPECT_EQ(site.requests(kApi, kActivate)[0].header("Authorization"), "Bearer OtherToken%3Dabc");
}

// The limit counts characters, not UTF-16 units. 120 emoji take 240 units and must stay whole;
// with 121, the first 120 stay and "..." follows, so a cut title has 123 characters and no emoji
// is split in half.
TEST_F(Twitter, ATitleIsCutAfter120Characters) {
    const QString emoji = QString::fromUtf8("\xF0\x9F\x8C\x8A"); // one character, two UTF-16 units
    const std::vector<std::pair<QString, QString>> cases = {
        {QString(120, QLatin1Char('a')), QString(120, QLatin1Char('a'))},
        {QString(121, QLatin1Char('a')), QString(120, QLatin1Char('a')) + QStringLiteral("...")},
        {emoji.repeated(120), emoji.repeated(120)},
        {emoji.repeated(121), emoji.repeated(120) + QStringLiteral("...")},
    };
    for (const auto &[text, title] : cases) {
        FakeSite site(QStringLiteral("twitter"), {kApi});
        site.on(kApi, kActivate, ok("@guest.json"));
        // Takes a post known to succeed and replaces its text alone, so only the title can differ
        // between the cases.
        Json post = json::parse(fixture("twitter", "post_gif.json"));
        post["text"] = text.toStdString();
        site.on(kApi, kShow, ok(json::dump(post)));
        const Outcome got = fetchLink(QStringLiteral("https://twitter.com/a/status/1735550102147297297"));
        ASSERT_TRUE(got.info) << got.error.toStdString();
        EXPECT_EQ(got.info->title, title);
    }
}

TEST_F(Twitter, TheTokensGoToTheApiHostOnlyAndAreNeverLogged) {
    const QByteArray bearer = social::ReaderSettings::twitterBearerToken().toUtf8();
    for (const bool atActivation : {true, false}) {
        SCOPED_TRACE(atActivation ? "activation redirected" : "post redirected");
        // The second host is served too, so that a followed redirect would arrive there and be
        // counted.
        FakeSite site(QStringLiteral("twitter"), {kApi, kElsewhere});
        // Answers with a usable guest token: an activation that followed the redirect would get
        // what it needs, and only the count below would be sure to tell.
        site.on(kElsewhere, "/take", ok("@guest.json"));
        if (atActivation) {
            site.on(kApi, kActivate, redirect("https://elsewhere.example.net/take"));
        } else {
            site.on(kApi, kActivate, ok("@guest.json"));
            site.on(kApi, kShow, redirect("https://elsewhere.example.net/take"));
        }
        // Must exist before the fetch starts, or the lines written by its first request would be
        // missed.
        test::LogCapture log;
        EXPECT_EQ(fetchLink(QStringLiteral("https://twitter.com/a/status/1735550102147297297")).error,
                  "Failed to extract video");
        EXPECT_EQ(site.requestCount(kElsewhere), 0);
        const QString lines = log.lines().join(QLatin1Char('\n'));
        EXPECT_FALSE(lines.contains(QString::fromUtf8(bearer)));
        EXPECT_FALSE(lines.contains(QString::fromUtf8(kGuest)));
    }
    // A fetch that succeeds logs neither token either.
    FakeSite site(QStringLiteral("twitter"), {kApi});
    site.on(kApi, kActivate, ok("@guest.json"));
    site.on(kApi, kShow, ok("@post_video.json"));
    test::LogCapture log;
    // Has to be a success: a fetch that failed early would leave the log lines of the later steps
    // unchecked.
    ASSERT_TRUE(fetchLink(QStringLiteral("https://twitter.com/a/status/1735550102147297297")).info);
    const QString lines = log.lines().join(QLatin1Char('\n'));
    EXPECT_FALSE(lines.contains(QString::fromUtf8(bearer)));
    EXPECT_FALSE(lines.contains(QString::fromUtf8(kGuest)));
}

} // namespace
