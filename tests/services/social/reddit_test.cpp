#include "services/social/reddit.h"

#include "services/social/json_site_fixture.h"

#include <gtest/gtest.h>

using namespace zorbel;
using namespace zorbel::test::social;

namespace {

const QString kWww = QStringLiteral("www.reddit.com");
const QString kOld = QStringLiteral("old.reddit.com");
const QString kShort = QStringLiteral("redd.it");
const QString kPostPath = QStringLiteral("/r/aww/comments/1b2c3d/otters_holding_hands");
const QString kJsonPath = kPostPath + QStringLiteral(".json");

QString ladder(int step, const QString &base = QStringLiteral("https://v.redd.it/k9x2m4")) {
    return QStringLiteral("reddit_%1|mp4|%1|-|h264|aac|-|-|-|-|-|-|%2/DASH_%1.mp4?source=fallback|-|-").arg(step).arg(base);
}

const QStringList kVideo720 = {
    "reddit_best|mp4|720|1280|h264|aac|-|-|-|-|Best|-|https://v.redd.it/k9x2m4/DASH_720.mp4?source=fallback|-|-",
    ladder(1080), ladder(480), ladder(360), ladder(240)};
const QString kVideoInfo = QStringLiteral(
    "1b2c3d|Otters holding hands|https://b.thumbs.redditmedia.com/otters.jpg|42|u/riverwatch|-|reddit|social");

struct Case {
    const char *name;
    QString link;
    QString jsonHost;             // where the post's JSON is asked
    QString jsonPath;
    Answer answer;
    std::optional<Answer> resolve; // the short link's answer, when the link is one
    QStringList formats;
    QString info;
    QString error;
};

class Reddit : public ::testing::Test {
protected:
    void SetUp() override { S::setLanguage(AppLang::en); }
};

TEST_F(Reddit, EachLinkFormAndPostGivesItsFormatsOrText) {
    const QString post = QStringLiteral("https://www.reddit.com/r/aww/comments/1b2c3d/otters_holding_hands/");
    const QString odd = QStringLiteral("https://www.reddit.com/r/aww/comments/1b2c3d/odd/");
    const std::vector<Case> cases = {
        {"a hosted video: the best, then the ladder without its height", post + "?utm_source=share&utm_medium=web", kWww,
         kJsonPath, ok("@post_video.json"), {}, kVideo720, kVideoInfo, {}},
        {"the old host", "https://old.reddit.com/r/aww/comments/1b2c3d/otters_holding_hands/", kOld, kJsonPath,
         ok("@post_video.json"), {}, kVideo720, kVideoInfo, {}},
        {"trailing blanks and no final slash", "https://www.reddit.com/r/aww/comments/1b2c3d/otters_holding_hands  ", kWww,
         kJsonPath, ok("@post_video.json"), {}, kVideo720, kVideoInfo, {}},
        {"a short link followed to the post", "https://redd.it/1b2c3d", kWww, kJsonPath, ok("@post_video.json"),
         redirect(post.toUtf8()), kVideo720, kVideoInfo, {}},
        {"a short link that cannot be followed stays the post address", "https://redd.it/1b2c3d", kShort,
         "/1b2c3d.json", ok("@post_video.json"), dropped(), kVideo720, kVideoInfo, {}},
        {"media's video without height: all five steps, no thumbnail word", post, kWww, kJsonPath,
         ok("@post_video_media_only.json"), {},
         {"reddit_best|mp4|-|-|h264|aac|-|-|-|-|Best|-|https://v.redd.it/k9x2m4/DASH_1080.mp4?source=fallback|-|-",
          ladder(1080), ladder(720), ladder(480), ladder(360), ladder(240)},
         "1b2c3d|Otters holding hands|-|7|-|-|reddit|social", {}},
        {"a fallback address without DASH_ is its own base", post, kWww, kJsonPath,
         ok(R"([{"data":{"children":[{"data":{"id":"q","secure_media":{"reddit_video":{"fallback_url":"https://v.redd.it/plain","height":240}}}}]}}])"),
         {},
         {"reddit_best|mp4|240|-|h264|aac|-|-|-|-|Best|-|https://v.redd.it/plain|-|-", ladder(1080, "https://v.redd.it/plain"),
          ladder(720, "https://v.redd.it/plain"), ladder(480, "https://v.redd.it/plain"), ladder(360, "https://v.redd.it/plain")},
         "q|Reddit Video|-|-|-|-|reddit|social", {}},
        {"a link to a .gifv file becomes its .mp4", post, kWww, kJsonPath, ok("@post_gifv.json"), {},
         {"reddit_direct|mp4|-|-|h264|aac|-|-|-|-|-|-|https://i.imgur.com/Qw3rTy.mp4|-|-"},
         "9zz8yy|Spinning top|-|-|-|-|reddit|social", {}},
        {"a link to a .gif file", post, kWww, kJsonPath, ok("@post_gif.json"), {},
         {"reddit_direct|gif|-|-|h264|aac|-|-|-|-|-|-|https://i.redd.it/spin.gif?width=640&s=ab|-|-"},
         "9zz8yy|Reddit Post|-|-|-|-|reddit|social", {}},
        {"an extension that is no extension falls back to mp4", odd, kWww, "/r/aww/comments/1b2c3d/odd.json",
         ok("@post_odd_extension.json"), {},
         {"reddit_direct|mp4|-|-|h264|aac|-|-|-|-|-|-|https://files.example.org/clip.mp4/..%2Fevil name|-|-"},
         social::fallbackId(odd) + "|Odd file|-|-|-|-|reddit|social", {}},
        {"a link to a page", post, kWww, kJsonPath, ok("@post_link.json"), {}, {}, {}, "Unsupported URL"},
        {"a video still without its fallback address", post, kWww, kJsonPath, ok("@post_video_no_fallback.json"), {}, {},
         {}, "Failed to extract video"},
        {"the JSON refused", post, kWww, kJsonPath, status(403), {}, {}, {}, "Failed to extract video"},
        {"the JSON an object", post, kWww, kJsonPath, ok(R"({"kind":"Listing"})"), {}, {}, {}, "Failed to extract video"},
        {"the JSON an empty list", post, kWww, kJsonPath, ok("[]"), {}, {}, {}, "Failed to extract video"},
        {"no JSON at all", post, kWww, kJsonPath, ok("<html>blocked</html>"), {}, {}, {}, "Failed to extract video"},
        {"a listing without children", post, kWww, kJsonPath, ok(R"([{"data":{"children":[]}}])"), {}, {}, {},
         "Failed to extract video: the answer holds no post"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSite site(QStringLiteral("reddit"), {kWww, kOld, kShort});
        site.on(c.jsonHost, c.jsonPath, c.answer);
        if (c.resolve) site.on(kShort, "/1b2c3d", *c.resolve);

        const Outcome got = fetchLink(c.link);

        EXPECT_EQ(got.error, c.error);
        if (c.error.isEmpty()) {
            ASSERT_TRUE(got.info);
            EXPECT_EQ(describe(got.info->formats), c.formats);
            EXPECT_EQ(describeInfo(*got.info), c.info);
        }
        const auto json = site.requests(c.jsonHost, c.jsonPath);
        ASSERT_EQ(json.size(), 1);
        EXPECT_EQ(json[0].target, (c.jsonPath + QStringLiteral("?raw_json=1")).toUtf8());
        EXPECT_EQ(json[0].header("User-Agent"), "AndroidApp/1.0 (by Zorbel)");
        if (c.resolve) {
            const auto resolve = site.requests(kShort, "/1b2c3d");
            ASSERT_EQ(resolve.size(), 1);
            EXPECT_EQ(resolve[0].header("User-Agent"), "AndroidApp/1.0");
        }
    }
}

TEST_F(Reddit, AFailingJsonRequestEndsTheReaderWithItsText) {
    FakeSite site(QStringLiteral("reddit"), {kWww, kOld, kShort});
    site.on(kWww, kJsonPath, dropped());
    const Outcome got = fetchLink(QStringLiteral("https://www.reddit.com/r/aww/comments/1b2c3d/otters_holding_hands/"));
    EXPECT_TRUE(got.error.startsWith(QStringLiteral("Failed to extract video: "))) << got.error.toStdString();
    EXPECT_GT(got.error.size(), QStringLiteral("Failed to extract video: ").size());
}

} // namespace
