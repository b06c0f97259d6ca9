/*
 * Fetches Streamable links through the service with the API host faked, and checks the formats,
 * the fall-back values and the failure texts. The id comes from the link's path and leads to one
 * request for the video's record. Each file in the record that has an address becomes a format,
 * and taller ones come first.
 */
#include "services/social/streamable.h"

#include "site_test_support.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

const QString kApi = QStringLiteral("api.streamable.com");

class Streamable : public ::testing::Test {
protected:
    FakeSite site{{kApi}};
};

} // namespace

TEST_F(Streamable, EveryRenditionTallestFirst) {
    site.answer(kApi, QStringLiteral("/videos/abc12"), jsonAnswer(200, siteFixture("streamable", "video.json")));
    // The query is not part of the id: `abc12?src=player` must give the id `abc12` and a request
    // for `/videos/abc12`.
    const Outcome got = fetchThroughService(q("https://streamable.com/abc12?src=player"));
    ASSERT_TRUE(got.info) << got.failure.toStdString();
    EXPECT_EQ(got->id, "abc12");
    EXPECT_EQ(got->platform, q("streamable"));
    EXPECT_EQ(got->title, "Backflip off the pier");
    EXPECT_EQ(got->thumbnail, q("//cdn-cf-east.streamable.example.net/image/abc12.jpg")); // as found
    // In the expected order, 720 before 360. A format's id is `streamable_` followed by the file's
    // key in the record, so `mp4-mobile` becomes `streamable_mp4-mobile`.
    const struct {
        const char *id;
        qint64 height, width, size;
        const char *url;
    } want[] = {
        {"streamable_mp4", 720, 1280, 4194304, "https://cdn-cf-east.streamable.example.net/video/mp4/abc12.mp4?token=y"},
        {"streamable_mp4-mobile", 360, 640, 1048576, "https://cdn-cf-east.streamable.example.net/video/mp4-mobile/abc12.mp4?token=x"},
    };
    // An assertion, because the loop below indexes both entries.
    ASSERT_EQ(got->formats.size(), 2); // the rendition without an address is left out
    for (int i = 0; i < 2; ++i) {
        const VideoFormat &f = got->formats[i];
        EXPECT_EQ(f.formatId, q(want[i].id));
        EXPECT_EQ(f.ext, "mp4");
        EXPECT_EQ(f.height, want[i].height);
        EXPECT_EQ(f.width, want[i].width);
        EXPECT_EQ(f.filesize, want[i].size);
        EXPECT_EQ(f.vcodec, q("h264"));
        EXPECT_EQ(f.acodec, q("aac"));
        EXPECT_EQ(f.url, q(want[i].url));
    }
    const auto requests = site.requestsTo(kApi);
    // The record already holds the address of each rendition, so one request is enough for the
    // whole list.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].target, "/videos/abc12");
    EXPECT_EQ(requests[0].header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36");

    // Without title and heights: the fall-back title, the files in the record's order.
    site.answer(kApi, QStringLiteral("/videos/plain"),
                jsonAnswer(200, R"({"files":{"b":{"url":"https://x/b.mp4"},"a":{"url":"https://x/a.mp4","height":240}}})"));
    const Outcome plain = fetchThroughService(q("https://www.streamable.com/plain"));
    ASSERT_TRUE(plain.info) << plain.failure.toStdString();
    EXPECT_EQ(plain->title, "Streamable Video");
    EXPECT_EQ(plain->thumbnail, std::nullopt);
    ASSERT_EQ(plain->formats.size(), 2);
    // `a` comes first although `b` is written first in the JSON. Only `a` has a height, and the
    // alphabetical order of the keys would give the same result.
    EXPECT_EQ(plain->formats[0].formatId, "streamable_a");
    EXPECT_EQ(plain->formats[1].formatId, "streamable_b");
    // A missing height stays unset and does not become 0.
    EXPECT_EQ(plain->formats[1].height, std::nullopt);
}

// A record that cannot be had or has no usable file gives the plain text; one of the wrong shape,
// or a transport failure, gives the text with a detail after the colon.
TEST_F(Streamable, Failures) {
    const struct {
        const char *name;
        Response answer;
        const char *failure;
    } cases[] = {
        {"not found", jsonAnswer(404, R"({"error":"not found"})"), "Failed to extract video"},
        {"no files", jsonAnswer(200, R"({"title":"x"})"), "Failed to extract video"},
        {"no rendition with an address", jsonAnswer(200, R"({"files":{"mp4":{"height":720}}})"), "Failed to extract video"},
        {"not an object", jsonAnswer(200, R"(["x"])"), "Failed to extract video: "},
        {"files of the wrong kind", jsonAnswer(200, R"({"files":[1]})"), "Failed to extract video: "},
        {"not JSON", jsonAnswer(200, "<html>"), "Failed to extract video: "},
    };
    for (const auto &c : cases) {
        // Replaces the answer of the row before, as all rows use the same path.
        site.answer(kApi, QStringLiteral("/videos/abc12"), c.answer);
        const QString failure = fetchThroughService(q("https://streamable.com/abc12")).failure;
        // A text that ends in a colon and a space is compared as a prefix only, because the detail
        // after it varies.
        if (QByteArray(c.failure).endsWith(": ")) EXPECT_TRUE(failure.startsWith(q(c.failure))) << c.name << ": " << failure.toStdString();
        else EXPECT_EQ(failure, q(c.failure)) << c.name;
    }
    // With no id in the path the link is turned down as unsupported, with or without the trailing
    // slash, and not reported as a failed extraction.
    EXPECT_EQ(fetchThroughService(q("https://streamable.com/")).failure, "Unsupported URL");
    EXPECT_EQ(fetchThroughService(q("https://streamable.com")).failure, "Unsupported URL");
    // Kept to the end, since from here on the API host leads to port 1 on the loopback address and
    // no longer to the fake site.
    HttpClient::setHostOverridesForTesting({{kApi, QStringLiteral("http://127.0.0.1:1")}});
    EXPECT_TRUE(fetchThroughService(q("https://streamable.com/abc12")).failure.startsWith(q("Failed to extract video: ")));
}
