/*
 * Checks how a Snapchat page becomes a video: the fake site serves a page for a path, the link
 * goes through the service, and the outcome holds either the video's data or a failure text. The
 * first test follows successful reads, from a full page down to one with little more than an
 * address. The second goes through pages that must fail and ends with a host that cannot be
 * reached. A route has to be set before the fetch that needs it.
 */
#include "services/social/snapchat.h"

#include "services/social/social_fetch.h"
#include "site_test_support.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

const QString kWeb = QStringLiteral("www.snapchat.com");
const QString kStory = QStringLiteral("story.snapchat.com");

class Snapchat : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture per test, so the routes of one test do not reach the other.
    FakeSite site{{kWeb, kStory}};
};

Response page(QByteArray body) { return Response::text(200, std::move(body), "text/html"); }

} // namespace

TEST_F(Snapchat, TheVideoObjectOfTheLdJson) {
    const char *link = "https://www.snapchat.com/spotlight/W7_EDlXWTBiXAEEniNoMPwAAYYWR0?locale=en";
    site.answer(kWeb, QStringLiteral("/spotlight/W7_EDlXWTBiXAEEniNoMPwAAYYWR0"), page(siteFixture("snapchat", "spotlight.html")));
    const Outcome got = fetchThroughService(q(link));
    ASSERT_TRUE(got.info) << got.failure.toStdString();
    ASSERT_EQ(got->formats.size(), 1);
    const VideoFormat &f = got->formats[0];
    EXPECT_EQ(f.formatId, "snap_video");
    EXPECT_EQ(f.ext, "mp4");
    EXPECT_EQ(f.vcodec, q("h264"));
    EXPECT_EQ(f.acodec, q("aac"));
    // The first script does not decode; the second's "@graph" holds the object; the third is not read.
    EXPECT_EQ(f.url, q("https://cf-st.sc-cdn.example.net/d/spot.mp4?mo=1"));
    // The id is the last part of the path; the link's locale query is not in it.
    EXPECT_EQ(got->id, "W7_EDlXWTBiXAEEniNoMPwAAYYWR0");
    EXPECT_EQ(got->platform, q("snapchat"));
    EXPECT_EQ(got->title, "Sunset skate session");
    EXPECT_EQ(got->thumbnail, q("https://cf-st.sc-cdn.example.net/i/first.jpg")); // the first of the list
    const auto requests = site.requestsTo(kWeb);
    // One request is enough: the values come from the page itself, with no second call for the
    // video.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].header("Accept"), "text/html");
    EXPECT_TRUE(inOrder(headerNames(requests[0]), {q("user-agent"), q("accept")}));
    EXPECT_EQ(requests[0].header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36");

    // A list of values; the description stands for a missing name; the fall-back id.
    site.answer(kStory, QStringLiteral("/s/abc"), page(siteFixture("snapchat", "list.html")));
    const Outcome listed = fetchThroughService(q("https://story.snapchat.com/s/abc"));
    ASSERT_TRUE(listed.info) << listed.failure.toStdString();
    EXPECT_EQ(listed->formats[0].url, q("https://cf-st.sc-cdn.example.net/d/list.mp4"));
    EXPECT_EQ(listed->title, "Only a description");
    EXPECT_EQ(listed->thumbnail, q("https://cf-st.sc-cdn.example.net/i/list.jpg"));
    EXPECT_EQ(listed->id, social::fallbackId(q("https://story.snapchat.com/s/abc")));

    // Neither name nor description, an empty image list.
    site.answer(kWeb, QStringLiteral("/spotlight/x"),
                page(R"(<script type="application/ld+json">{"@type":"VideoObject","name":" ","contentUrl":"https://v/x.mp4","thumbnailUrl":[]}</script>)"));
    // The name is a single blank, not absent, and must still lead to the stock title; an address
    // alone is enough for success.
    const Outcome bare = fetchThroughService(q("https://www.snapchat.com/spotlight/x"));
    ASSERT_TRUE(bare.info) << bare.failure.toStdString();
    EXPECT_EQ(bare->title, "Snapchat Spotlight");
    EXPECT_EQ(bare->thumbnail, std::nullopt);
}

// There are two kinds of failure: the text with the site's name when no usable video object is
// found, and the text with a colon and a detail when the object is there but a value has the wrong
// kind, such as the number 5 as address.
TEST_F(Snapchat, Failures) {
    const struct {
        const char *name;
        QByteArray body;
        const char *failure;
    } cases[] = {
        {"first video object has no address", siteFixture("snapchat", "no_video.html"), "Failed to extract video (Snapchat)"},
        {"no ld+json", "<html></html>", "Failed to extract video (Snapchat)"},
        {"a type list is not the type", R"(<script type="application/ld+json">{"@type":["VideoObject"],"contentUrl":"https://v/x.mp4"}</script>)",
         "Failed to extract video (Snapchat)"},
        {"address of the wrong kind", R"(<script type="application/ld+json">{"@type":"VideoObject","contentUrl":5}</script>)",
         "Failed to extract video: "},
        {"image list of the wrong kind",
         R"(<script type="application/ld+json">{"@type":"VideoObject","contentUrl":"https://v/x.mp4","thumbnailUrl":[1]}</script>)",
         "Failed to extract video: "},
    };
    // A value nested a hundred thousand lists deep is looked through without a copy.
    const QByteArray deep = "<script type=\"application/ld+json\">" + QByteArray(100000, '[') + QByteArray(100000, ']') + "</script>";
    // A search that called itself for each nested list could run out of stack at this depth; the
    // page must instead end as one without a video.
    site.answer(kWeb, QStringLiteral("/spotlight/deep"), page(deep));
    EXPECT_EQ(fetchThroughService(q("https://www.snapchat.com/spotlight/deep")).failure, "Failed to extract video (Snapchat)");
    for (const auto &c : cases) {
        site.answer(kWeb, QStringLiteral("/spotlight/x"), page(c.body));
        const QString failure = fetchThroughService(q("https://www.snapchat.com/spotlight/x")).failure;
        // An expected text ending in a colon and a blank is only a beginning: the detail after it
        // is not fixed here, so just the start is compared.
        if (QByteArray(c.failure).endsWith(": ")) EXPECT_TRUE(failure.startsWith(q(c.failure))) << c.name << ": " << failure.toStdString();
        else EXPECT_EQ(failure, q(c.failure)) << c.name;
    }
    // No server is expected on port 1, so the connection itself fails. This comes last because the
    // host no longer leads to the fake site afterwards.
    HttpClient::setHostOverridesForTesting({{kWeb, QStringLiteral("http://127.0.0.1:1")}});
    EXPECT_TRUE(fetchThroughService(q("https://www.snapchat.com/spotlight/x")).failure.startsWith(q("Failed to extract video: ")));
}
