/*
 * Follows an odysee.com link to its video: the embed page is asked first, and the link's own page
 * is read when that gives nothing. The fetches go through fetchThroughService, so the choice of
 * reader for the link is covered as well, while the address table calls odyseeEmbedUrl directly
 * and needs no server. FakeSite answers by host and path, and the tests lay a new answer on the
 * same path to move to the next case, so the latest answer has to win.
 */
#include "services/social/odysee.h"

#include "services/social/social_fetch.h"
#include "site_test_support.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

const QString kOdysee = QStringLiteral("odysee.com");
const QString kLbry = QStringLiteral("lbry.tv");
// The two paths below are derived from this link, one with "/$/embed" put in front and one as it
// stands, so the three have to change together.
const char *kLink = "https://odysee.com/@CabinLife:7/building-a-cabin:3";
const char *kEmbedPath = "/$/embed/@CabinLife:7/building-a-cabin:3";
const char *kPagePath = "/@CabinLife:7/building-a-cabin:3";

class Odysee : public ::testing::Test {
protected:
    FakeSite site{{kOdysee, QStringLiteral("www.odysee.com"), kLbry}};
};

} // namespace

TEST(OdyseeEmbed, DollarEmbedAfterTheDomain) {
    const struct {
        const char *link, *embed;
    } cases[] = {
        {"https://odysee.com/@CabinLife:7/building-a-cabin:3", "https://odysee.com/$/embed/@CabinLife:7/building-a-cabin:3"},
        {"https://odysee.com/building-a-cabin:3?t=10", "https://odysee.com/$/embed/building-a-cabin:3?t=10"},
        {"https://www.odysee.com/a:1/odysee.com/b", "https://www.odysee.com/$/embed/a:1/odysee.com/b"}, // the first occurrence only
        {"https://lbry.tv/@a:1/b:2", "https://lbry.tv/@a:1/b:2"}, // another host of the site stays
        {"https://odysee.com", "https://odysee.com"},
    };
    for (const auto &c : cases) EXPECT_EQ(social::odyseeEmbedUrl(q(c.link)), q(c.embed)) << c.link;
}

TEST_F(Odysee, TheEmbedPageNamesTheVideo) {
    site.answer(kOdysee, q(kEmbedPath), Response::text(200, siteFixture("odysee", "embed.html"), "text/html"));
    const Outcome got = fetchThroughService(q(kLink));
    ASSERT_TRUE(got.info) << got.failure.toStdString();
    ASSERT_EQ(got->formats.size(), 1);
    const VideoFormat &f = got->formats[0];
    EXPECT_EQ(f.formatId, "odysee_video");
    EXPECT_EQ(f.ext, "mp4");
    EXPECT_EQ(f.vcodec, q("h264"));
    EXPECT_EQ(f.acodec, q("aac"));
    EXPECT_EQ(f.url, q("https://player.odycdn.example.net/api/v3/streams/free/cabin/abc123/def.mp4")); // og:video:url
    EXPECT_EQ(f.height, std::nullopt);
    EXPECT_EQ(got->id, social::fallbackId(q(kLink)));
    EXPECT_EQ(got->platform, q("odysee"));
    EXPECT_EQ(got->title, q("Building a cabin & a stove – day one"));
    EXPECT_EQ(got->thumbnail, q("https://thumbs.odycdn.example.net/cabin.jpg"));
    EXPECT_EQ(got->duration, std::nullopt);
    EXPECT_EQ(got->uploader, std::nullopt);
    const auto requests = site.requestsTo(kOdysee);
    // One request in all: once the embed page names a video, the link's own page is not fetched.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].path, q(kEmbedPath));
    EXPECT_EQ(requests[0].header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36");

    // og:video goes before og:video:url; no title gives the fall-back.
    site.answer(kOdysee, q(kEmbedPath), Response::text(200, siteFixture("odysee", "embed_both.html"), "text/html"));
    const Outcome both = fetchThroughService(q(kLink));
    ASSERT_TRUE(both.info) << both.failure.toStdString();
    EXPECT_EQ(both->formats[0].url, q("https://player.odycdn.example.net/first.mp4"));
    EXPECT_EQ(both->title, "Odysee Video");
    EXPECT_EQ(both->thumbnail, std::nullopt);

    // An address with a query, written in the attribute as HTML writes "&".
    site.answer(kOdysee, q(kEmbedPath),
                Response::text(200, R"(<meta property="og:video" content="https://player.odycdn.example.net/v.mp4?a=1&amp;b=2">)", "text/html"));
    const Outcome query = fetchThroughService(q(kLink));
    ASSERT_TRUE(query.info) << query.failure.toStdString();
    EXPECT_EQ(query->formats[0].url, q("https://player.odycdn.example.net/v.mp4?a=1&b=2"));

    // A link of the other host is fetched as it is.
    site.answer(kLbry, QStringLiteral("/@a:1/b:2"), Response::text(200, siteFixture("odysee", "embed_both.html"), "text/html"));
    const Outcome lbry = fetchThroughService(q("https://lbry.tv/@a:1/b:2"));
    ASSERT_TRUE(lbry.info) << lbry.failure.toStdString();
    EXPECT_EQ(lbry->formats[0].url, q("https://player.odycdn.example.net/first.mp4"));
}

TEST_F(Odysee, OtherwiseTheLinksOwnTags) {
    // Laid once, before the loop, because the rows differ only in what the embed page answers.
    site.answer(kOdysee, q(kPagePath), Response::text(200, siteFixture("odysee", "channel_page.html"), "text/html"));
    Response cut = Response::text(200, QByteArray(100, 'x'), "text/html");
    // The connection ends after 10 of the 100 bytes, so this is a failed transfer and not merely a
    // short page.
    cut.dropAfter = 10;
    // Each row makes the embed step fail in another way. The second does hold an og:video tag, but
    // with content before property, an order the embed reading does not accept.
    const struct {
        const char *name;
        Response embed;
    } cases[] = {
        {"no video tag", Response::text(200, "<meta property=\"og:title\" content=\"x\">", "text/html")},
        {"tag with content first", Response::text(200, "<meta content=\"https://v/x.mp4\" property=\"og:video\">", "text/html")},
        {"embed missing", Response::text(404, "", "text/html")},
        {"embed cut short", cut},
    };
    for (const auto &c : cases) {
        site.answer(kOdysee, q(kEmbedPath), c.embed);
        // Requests pile up on the server, so without this the second row would count two page
        // requests where one is expected.
        site.server.clearRequests();
        const Outcome got = fetchThroughService(q(kLink));
        ASSERT_TRUE(got.info) << c.name << ": " << got.failure.toStdString();
        EXPECT_EQ(got->formats[0].formatId, "odysee_video") << c.name;
        // This address comes from the channel page, which proves that the fall-back supplied the
        // video.
        EXPECT_EQ(got->formats[0].url, q("https://player.odycdn.example.net/og-secure.mp4")) << c.name;
        EXPECT_EQ(got->title, "Cabin channel") << c.name;
        const auto pages = site.requestsTo(kOdysee, q(kPagePath));
        ASSERT_EQ(pages.size(), 1) << c.name;
        // The link's own page is asked for as a crawler, while the embed page was asked for as a
        // desktop browser.
        EXPECT_EQ(pages[0].header("User-Agent"), "facebookexternalhit/1.1") << c.name;
    }
    // Neither page names a video: the tag reader's failure.
    site.answer(kOdysee, q(kPagePath), Response::text(200, "<title>x</title>", "text/html"));
    // The embed path still has the cut answer of the last row, so both steps come up empty.
    EXPECT_EQ(fetchThroughService(q(kLink)).failure, "Failed to extract video");
}
