/*
 * Runs imgur links through the service-level fetch against local servers standing in for the imgur
 * hosts, so results and outgoing requests can both be checked. A HEAD probe of the media host for
 * the id's mp4 decides the path: a 200 yields that direct link without loading the page, while
 * another status or a failed connection falls back to the video, title and thumbnail in the page's
 * tags. Links with no id, and pages with no video, end in a failure text.
 */
#include "services/social/imgur.h"

#include "site_test_support.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

const QString kImgur = QStringLiteral("imgur.com");
const QString kMedia = QStringLiteral("i.imgur.com");

class Imgur : public ::testing::Test {
protected:
    FakeSite site{{kImgur, kMedia, QStringLiteral("m.imgur.com")}};
};

} // namespace

TEST_F(Imgur, TheDirectMp4OfTheMediaId) {
    const struct {
        const char *link, *id;
    } cases[] = {
        {"https://imgur.com/gallery/AbC12", "AbC12"},
        {"https://imgur.com/AbC12?ref=share", "AbC12"},
        {"https://i.imgur.com/AbC12.gifv", "AbC12"},
        {"https://m.imgur.com/t/funny/AbC12.name.gif/", "AbC12"}, // up to the first point
    };
    // One answer serves all four links, since each must reduce to the same id:
    // "/t/funny/AbC12.name.gif/" also has to probe "/AbC12.mp4". The body can stay empty because
    // the probe is a HEAD.
    site.answer(kMedia, QStringLiteral("/AbC12.mp4"), Response::text(200, "", "video/mp4"));
    for (const auto &c : cases) {
        // Requests add up across the loop, so without this the count of one probe below would fail
        // from the second link on.
        site.server.clearRequests();
        const Outcome got = fetchThroughService(q(c.link));
        ASSERT_TRUE(got.info) << c.link << ": " << got.failure.toStdString();
        ASSERT_EQ(got->formats.size(), 1);
        const VideoFormat &f = got->formats[0];
        EXPECT_EQ(f.formatId, "imgur_video");
        EXPECT_EQ(f.ext, "mp4");
        EXPECT_EQ(f.vcodec, q("h264"));
        EXPECT_EQ(f.acodec, q("aac"));
        EXPECT_EQ(f.url, QStringLiteral("https://i.imgur.com/%1.mp4").arg(q(c.id)));
        EXPECT_EQ(got->id, q(c.id));
        EXPECT_EQ(got->platform, q("imgur"));
        EXPECT_EQ(got->title, QStringLiteral("Imgur - ") + q(c.id));
        EXPECT_EQ(got->thumbnail, std::nullopt);
        const auto probes = site.requestsTo(kMedia);
        ASSERT_EQ(probes.size(), 1) << c.link;
        EXPECT_EQ(probes[0].method, "HEAD");
        EXPECT_EQ(probes[0].header("User-Agent"),
                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36");
        EXPECT_TRUE(site.requestsTo(kImgur).isEmpty());
    }
}

TEST_F(Imgur, OtherwiseThePagesTags) {
    site.answer(kImgur, QStringLiteral("/gallery/Pic99"), Response::text(200, siteFixture("imgur", "gallery.html"), "text/html"));
    // A redirect counts as a miss just like 404 and 500, so the 302 must not produce the direct
    // link.
    for (const int status : {404, 302, 500}) {
        site.answer(kMedia, QStringLiteral("/Pic99.mp4"), Response::text(status, ""));
        const Outcome got = fetchThroughService(q("https://imgur.com/gallery/Pic99"));
        ASSERT_TRUE(got.info) << status << ": " << got.failure.toStdString();
        EXPECT_EQ(got->formats[0].formatId, "imgur_video");
        EXPECT_EQ(got->formats[0].url, q("https://i.imgur.example.net/og-cat.mp4"));
        EXPECT_EQ(got->title, "A cat on a keyboard");
        EXPECT_EQ(got->thumbnail, q("https://i.imgur.example.net/cat.jpg"));
    }
    // The media host cannot be reached: the same.
    HttpClient::setHostOverridesForTesting({{kImgur, site.server.url({})}, {kMedia, QStringLiteral("http://127.0.0.1:1")}});
    // The new map replaces the fixture's, so the page host has to be listed again or the fallback
    // could not reach the local server.
    const Outcome unreachable = fetchThroughService(q("https://imgur.com/gallery/Pic99"));
    ASSERT_TRUE(unreachable.info) << unreachable.failure.toStdString();
    EXPECT_EQ(unreachable->formats[0].url, q("https://i.imgur.example.net/og-cat.mp4"));
}

TEST_F(Imgur, Failures) {
    EXPECT_EQ(fetchThroughService(q("https://imgur.com/")).failure, "Unsupported URL");
    EXPECT_EQ(fetchThroughService(q("https://imgur.com")).failure, "Unsupported URL");
    // Both links are refused before any network traffic.
    EXPECT_TRUE(site.server.requests().isEmpty());
    site.answer(kImgur, QStringLiteral("/a/Empty1"), Response::text(200, "<title>Imgur</title>", "text/html"));
    EXPECT_EQ(fetchThroughService(q("https://imgur.com/a/Empty1")).failure, "Failed to extract video");
}
