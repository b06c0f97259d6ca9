/*
 * Telegram post links go through the whole service against a fake site, and the tests compare the
 * details or failure text that come back. Each test first registers the page a path answers with,
 * then fetches, then reads the site's request log to see what was really asked for. GoogleTest
 * builds the fixture anew for each test, so pages and log entries do not carry over; within a test
 * they do.
 */
#include "services/social/telegram.h"

#include "site_test_support.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

const QString kShort = QStringLiteral("t.me");
const QString kLong = QStringLiteral("telegram.me");

class Telegram : public ::testing::Test {
protected:
    // Both domains are handed to the fake site, so a stray request to the long one would show in
    // its log and fail the isEmpty check.
    FakeSite site{{kShort, kLong}};
};

Response page(QByteArray body) { return Response::text(200, std::move(body), "text/html; charset=utf-8"); }

} // namespace

TEST_F(Telegram, TheEmbedPageOfThePost) {
    site.answer(kShort, QStringLiteral("/news_room/4512"), page(siteFixture("telegram", "embed.html")));
    // The long domain's link is read from the short domain's embed page too.
    for (const char *link : {"https://t.me/news_room/4512", "https://telegram.me/news_room/4512?single", "http://www.t.me/news_room/4512"}) {
        // The log grows with each link, and the exact count of one below holds only if it is
        // emptied first.
        site.server.clearRequests();
        const Outcome got = fetchThroughService(q(link));
        ASSERT_TRUE(got.info) << link << ": " << got.failure.toStdString();
        ASSERT_EQ(got->formats.size(), 1);
        const VideoFormat &f = got->formats[0];
        EXPECT_EQ(f.formatId, "telegram_video");
        EXPECT_EQ(f.ext, "mp4");
        EXPECT_EQ(f.vcodec, q("h264"));
        EXPECT_EQ(f.acodec, q("aac"));
        EXPECT_EQ(f.url, q("https://cdn4.telesco.example.net/file/clip.mp4?token=a&hash=b"));
        EXPECT_EQ(got->id, "news_room_4512");
        EXPECT_EQ(got->platform, q("telegram"));
        EXPECT_EQ(got->title, "Storm over the harbour tonight Full story: example.org/storm & more");
        EXPECT_EQ(got->thumbnail, q("https://cdn4.telesco.example.net/file/poster.jpg"));
        const auto requests = site.requestsTo(kShort);
        ASSERT_EQ(requests.size(), 1) << link;
        // The link's own query, such as "?single", is dropped and embed=1 takes its place.
        EXPECT_EQ(requests[0].target, "/news_room/4512?embed=1");
        EXPECT_EQ(requests[0].header("Accept"), "text/html");
        EXPECT_TRUE(inOrder(headerNames(requests[0]), {q("user-agent"), q("accept")}));
        EXPECT_TRUE(site.requestsTo(kLong).isEmpty());
    }
    // No message text, no poster.
    site.answer(kShort, QStringLiteral("/quiet_channel/7"), page(siteFixture("telegram", "no_text.html")));
    const Outcome quiet = fetchThroughService(q("https://t.me/quiet_channel/7"));
    ASSERT_TRUE(quiet.info) << quiet.failure.toStdString();
    // The fallback title is built from the channel part of the link.
    EXPECT_EQ(quiet->title, "Telegram - quiet_channel");
    EXPECT_EQ(quiet->thumbnail, std::nullopt);
    EXPECT_EQ(quiet->formats[0].url, q("https://cdn4.telesco.example.net/file/quiet.mp4"));
}

TEST_F(Telegram, Failures) {
    // None of these has a channel followed by a post number, and each is refused before a request
    // goes out.
    for (const char *link : {"https://t.me/news_room", "https://t.me/joinchat/AAAA", "https://t.me/s/news_room", "https://t.me/"})
        EXPECT_EQ(fetchThroughService(q(link)).failure, "Unsupported URL") << link;
    EXPECT_TRUE(site.server.requests().isEmpty());
    site.answer(kShort, QStringLiteral("/news_room/1"), page(R"(<video class="tgme_widget_message_video" src="https://x/y.mp4">)"));
    EXPECT_EQ(fetchThroughService(q("https://t.me/news_room/1")).failure, "Failed to extract video (Telegram)");
    // From here t.me leads to a closed local port, so this case has to stay last. Only the start
    // of the text is compared because the transport's own words follow it.
    HttpClient::setHostOverridesForTesting({{kShort, QStringLiteral("http://127.0.0.1:1")}});
    EXPECT_TRUE(fetchThroughService(q("https://t.me/news_room/1")).failure.startsWith(q("Failed to extract video: ")));
}
