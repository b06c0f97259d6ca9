/*
 * Runs links through the social-media service against a fake site and checks what the user would
 * get, the video's info or the text of a failure. Each test first registers a page for a host and
 * path, then fetches a link and compares the outcome field by field. The fake site belongs to the
 * fixture, so its host overrides stand before a test body begins and are cleared after it. The
 * tables reuse one address for their cases, since a newly registered page replaces the one before.
 */
#include "services/social/pinterest.h"

#include "services/social/social_fetch.h"
#include "site_test_support.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

const QString kWeb = QStringLiteral("www.pinterest.com");
const QString kShort = QStringLiteral("pin.it");

class Pinterest : public ::testing::Test {
protected:
    // A host missing from this list is not redirected to the local server, so a test that uses
    // another one must add it here.
    FakeSite site{{kWeb, QStringLiteral("pinterest.com"), kShort}};
};

Response page(QByteArray body) { return Response::text(200, std::move(body), "text/html; charset=utf-8"); }

} // namespace

TEST_F(Pinterest, ThePinsVideoTitleAndImage) {
    site.answer(kWeb, QStringLiteral("/pin/8123/"), page(siteFixture("pinterest", "pin.html")));
    const Outcome got = fetchThroughService(q("https://www.pinterest.com/pin/8123/"));
    ASSERT_TRUE(got.info) << got.failure.toStdString();
    ASSERT_EQ(got->formats.size(), 1);
    const VideoFormat &f = got->formats[0];
    EXPECT_EQ(f.formatId, "pin_video");
    EXPECT_EQ(f.ext, "mp4");
    EXPECT_EQ(f.vcodec, q("h264"));
    EXPECT_EQ(f.acodec, q("aac"));
    EXPECT_EQ(f.url, q("https://v1.pinimg.com/videos/mc/720p/aa/bb/pasta.mp4")); // the playlist before it is no MP4
    EXPECT_EQ(got->id, "8123");
    EXPECT_EQ(got->platform, q("pinterest"));
    EXPECT_EQ(got->title, q("Quick pasta & sauce — 10 min"));
    EXPECT_EQ(got->thumbnail, q("https://i.pinimg.com/736x/aa/bb/pasta.jpg"));
    // Asked without a path, this counts every request to the host, so a second page load of any
    // kind fails the test.
    const auto requests = site.requestsTo(kWeb);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36");
    EXPECT_EQ(requests[0].header("Accept"), "text/html");
    EXPECT_TRUE(inOrder(headerNames(requests[0]), {q("user-agent"), q("accept")}));

    // A short link without a pin number: the fall-back id, the tags' title and image.
    site.answer(kShort, QStringLiteral("/3xQz"), page(siteFixture("pinterest", "pin_og_only.html")));
    // The short host answers with the page itself, not with a redirect, so no pin number ever
    // turns up in an address.
    const Outcome short_ = fetchThroughService(q("https://pin.it/3xQz"));
    ASSERT_TRUE(short_.info) << short_.failure.toStdString();
    EXPECT_EQ(short_->formats[0].url, q("https://v2.pinimg.com/videos/mc/expMp4/cc/dd/wreath_t1.mp4"));
    EXPECT_EQ(short_->id, social::fallbackId(q("https://pin.it/3xQz")));
    EXPECT_EQ(short_->title, q("Autumn wreath ❤"));
    EXPECT_EQ(short_->thumbnail, q("https://i.pinimg.com/wreath.jpg"));
}

TEST_F(Pinterest, TitleAndImageInTheirOrder) {
    // Each case needs a video that is found, or the fetch would fail before its title and image
    // could be compared.
    const QByteArray video = R"(<video src="https://v1.pinimg.com/videos/x.mp4">)";
    const struct {
        const char *name;
        QByteArray extra;
        const char *title;
        // Here nullopt demands that no thumbnail is set at all; an empty string would not compare
        // equal.
        std::optional<QString> thumbnail;
    } cases[] = {
        {"JSON title first", R"({"title":"A\u0026B"} <meta content="Tag" property="og:title">)", "A&B", std::nullopt},
        {"grid title", R"({"grid_title":"Grid"})", "Grid", std::nullopt},
        {"JSON title of marks only", R"({"title":"\u200f "} <meta content="Tag first" property="og:title"> <meta property="og:title" content="Tag second">)",
         "Tag first", std::nullopt},
        {"tag with property first", R"(<meta property="og:title" content="Tag second"><meta property="og:image" content="https://i/2.jpg">)",
         "Tag second", q("https://i/2.jpg")},
        {"image content first", R"(<meta property="og:image" content="https://i/2.jpg"><meta content="https://i/1.jpg" property="og:image">)",
         "Pinterest Pin", q("https://i/1.jpg")},
        {"nothing", "", "Pinterest Pin", std::nullopt},
    };
    for (const auto &c : cases) {
        site.answer(kWeb, QStringLiteral("/pin/1/"), page(video + c.extra));
        const Outcome got = fetchThroughService(q("https://www.pinterest.com/pin/1/"));
        ASSERT_TRUE(got.info) << c.name << ": " << got.failure.toStdString();
        EXPECT_EQ(got->title, q(c.title)) << c.name;
        EXPECT_EQ(got->thumbnail, c.thumbnail) << c.name;
    }
}

TEST_F(Pinterest, Failures) {
    // Each body comes close to a usable address but misses in one point, apart from the first,
    // which has no address.
    const struct {
        const char *name;
        QByteArray body;
    } cases[] = {
        {"no video", R"(<meta property="og:title" content="Pin">)"},
        {"another host", R"("https://v1.pinimg.net/videos/x.mp4")"},
        {"two labels before the domain", R"("https://a.b.pinimg.com/videos/x.mp4")"},
        {"not under /videos/", R"("https://v1.pinimg.com/images/x.mp4")"},
        {"escaped slashes", R"("https:\/\/v1.pinimg.com\/videos\/x.mp4")"},
        {"a playlist only", R"("https://v1.pinimg.com/videos/x.m3u8")"},
    };
    for (const auto &c : cases) {
        site.answer(kWeb, QStringLiteral("/pin/1/"), page(c.body));
        EXPECT_EQ(fetchThroughService(q("https://www.pinterest.com/pin/1/")).failure, "Failed to extract video (Pinterest)") << c.name;
    }
    // This replaces the fixture's overrides, so the request goes to a local port where no server
    // is expected to listen. A failed connection puts its own text after a colon, unlike a page
    // without a video.
    HttpClient::setHostOverridesForTesting({{kWeb, QStringLiteral("http://127.0.0.1:1")}});
    EXPECT_TRUE(fetchThroughService(q("https://www.pinterest.com/pin/1/")).failure.startsWith(q("Failed to extract video: ")));
}
