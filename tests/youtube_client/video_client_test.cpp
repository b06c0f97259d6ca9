/*
 * Looks up videos through a real client against a fake site and checks what is assembled from the
 * two JSON blocks of the watch page and from its HTML. The fixture points the global site origin
 * at the fake before each test and resets it afterwards. A test edits the player response, the
 * initial data or the extra head markup, calls get(), and compares the resulting video or the
 * thrown error. The request count of the fake shows whether a lookup reached the network at all.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "fake_youtube_site.h"
#include "support/event_loop.h"
#include "support/virtual_time.h"
#include "youtube_client/common/errors.h"
#include "youtube_client/exceptions/http_client_closed.h"
#include "youtube_client/reverse_engineering/pages/watch_page.h"
#include "youtube_client/youtube_client_settings.h"
#include "youtube_client/youtube_kavrel_base.h"

using namespace zorbel;
using zorbel::test::FakeYoutubeSite;
using zorbel::test::runSync;

namespace {

// Length and view count are strings here, not numbers. The publish date carries an offset of two
// hours, which lets the first test see that the offset is honoured. Tests edit this text by search
// and replace, so its spacing matters to them.
const char *kPlayerResponse = R"({
  "playabilityStatus": {"status": "OK"},
  "videoDetails": {"videoId": "dQw4w9WgXcQ", "title": "A title", "author": "Someone", "channelId": "UCuAXFkgsw1L7xaCfnd5JJOw",
                   "shortDescription": "Words", "lengthSeconds": "213", "viewCount": "1200", "keywords": ["one", "two"]},
  "microformat": {"playerMicroformatRenderer": {"uploadDate": "2024-01-02T15:00:12Z", "publishDate": "2024-01-01T08:00:00+02:00"}}
})";

// Two like/dislike forms and a music section with a card without a model and a card without image.
const char *kInitialData = R"({
  "contents": {"twoColumnWatchNextResults": {"results": {"results": {"contents": [
    {"videoPrimaryInfoRenderer": {"videoActions": {"menuRenderer": {"topLevelButtons": [
      {"segmentedLikeDislikeButtonViewModel": {"likeButtonViewModel": {"likeButtonViewModel": {"toggleButtonViewModel": {
        "toggleButtonViewModel": {"defaultButtonViewModel": {"buttonViewModel": {"accessibilityText": "like this video along with 1,234 other people"}}}}}}}},
      {"toggleButtonRenderer": {"defaultText": {"accessibility": {"accessibilityData": {"label": "7 likes"}}}}},
      {"toggleButtonRenderer": {"defaultText": {"accessibility": {"accessibilityData": {"label": "56 dislikes"}}}}}
    ]}}}}]}}}},
  "engagementPanels": [
    {"engagementPanelSectionListRenderer": {"panelIdentifier": "comment-item-section"}},
    {"engagementPanelSectionListRenderer": {"panelIdentifier": "engagement-panel-structured-description",
      "content": {"structuredDescriptionContentRenderer": {"items": [
        {"videoDescriptionHeaderRenderer": {}},
        {"horizontalCardListRenderer": {"cards": [
          {"videoAttributeViewModel": {"title": "Song A", "subtitle": "Artist A", "secondarySubtitle": {"content": "Album A"},
                                       "image": {"sources": [{"url": "https://img.test/a.jpg"}]}}},
          {"somethingElse": {}},
          {"videoAttributeViewModel": {"title": "Song B", "subtitle": "Artist B"}}
        ]}}
      ]}}}}
  ]
})";

// Members are destroyed in reverse order, so the client goes before the site it talks to, and the
// virtual time goes last. The client is also built before SetUp runs, so the site origin has to
// take effect on a client that already exists.
class VideoClientTest : public ::testing::Test {
protected:
    // The waits of what runs here are on the test's clock.
    test::VirtualTime time;
    void SetUp() override {
        YoutubeClientSettings::setMainSiteOrigin(site.origin());
        site.embeddedPlayerResponse = QString::fromUtf8(kPlayerResponse);
        site.initialData = QString::fromUtf8(kInitialData);
    }
    // The origin and the clock are global to the process; without these resets the next test would
    // inherit them.
    void TearDown() override {
        YoutubeClientSettings::reset();
        Clock::reset();
    }
    // Runs the asynchronous lookup to its end, so that a failure reaches the caller as an ordinary
    // exception and can be caught around this call.
    Video get(const QString &idOrUrl = QStringLiteral("https://www.youtube.com/watch?v=dQw4w9WgXcQ")) {
        return runSync(yt.videos().get(idOrUrl));
    }
    // Edits the stored response in place, and edits add up until the text is assigned again. A
    // search text that does not occur changes nothing and gives no error, so it has to match the
    // JSON above character for character.
    void replaceInPlayerResponse(const QString &from, const QString &to) { site.embeddedPlayerResponse.replace(from, to); }

    FakeYoutubeSite site;
    YoutubeKavrel yt;
};

TEST_F(VideoClientTest, AVideoFromItsWatchPage) {
    const Video v = get();
    EXPECT_EQ(v.id().value(), "dQw4w9WgXcQ");
    EXPECT_EQ(v.title(), "A title");
    EXPECT_EQ(v.author(), "Someone");
    EXPECT_EQ(v.channelId().value(), "UCuAXFkgsw1L7xaCfnd5JJOw");
    ASSERT_TRUE(v.uploadDate());
    EXPECT_EQ(v.uploadDate()->timeSpec(), Qt::UTC);
    // The raw date is not the source text: 2024-01-02T15:00:12Z comes back reformatted, with a
    // blank for the T and with milliseconds.
    EXPECT_EQ(v.uploadDateRaw(), "2024-01-02 15:00:12.000Z");
    ASSERT_TRUE(v.publishDate());
    // 08:00 at +02:00 is 06:00 in UTC.
    EXPECT_EQ(v.publishDate()->toUTC().toString(Qt::ISODate), "2024-01-01T06:00:00Z");
    EXPECT_EQ(v.description(), "Words");
    EXPECT_EQ(v.duration(), std::chrono::seconds(213));
    EXPECT_EQ(v.thumbnails().maxResUrl(), "https://i.ytimg.com/vi/dQw4w9WgXcQ/maxresdefault.jpg");
    EXPECT_EQ(v.keywords(), QStringList({"one", "two"}));
    // The like count is 1234 and not 7, so the segmented button wins over the older toggle button.
    // The dislikes come from the second toggle button, and the views from the player response.
    EXPECT_EQ(v.engagement(), Engagement(1200, 1234, 56));
    EXPECT_FALSE(v.isLive());
    // Three cards are in the page data, but the one without a model is skipped. The card without
    // album and image stays, with both fields absent.
    ASSERT_EQ(v.musicData().size(), 2);
    EXPECT_EQ(v.musicData()[0], MusicData("Album A", "Artist A", QUrl("https://img.test/a.jpg"), "Song A"));
    EXPECT_EQ(v.musicData()[1], MusicData(std::nullopt, "Artist B", std::nullopt, "Song B"));
    EXPECT_EQ(site.count("/watch"), 1);

    EXPECT_EQ(v.engagement().toString(), "Engagement(viewCount: 1200, likeCount: 1234, dislikeCount: 56)");
    EXPECT_EQ(v.thumbnails().toString(), "ThumbnailSet(videoId: dQw4w9WgXcQ)");
    // The text is checked in two pieces that leave out the printed publish date. In the second
    // piece 213 seconds read as 0:03:33.000000.
    EXPECT_TRUE(v.toString().startsWith("Video._internal(id: dQw4w9WgXcQ, title: A title, author: Someone, channelId: "
                                        "UCuAXFkgsw1L7xaCfnd5JJOw, uploadDate: 2024-01-02 15:00:12.000Z, uploadDateRaw: "
                                        "2024-01-02 15:00:12.000Z, publishDate: "))
        << v.toString().toStdString();
    EXPECT_TRUE(v.toString().contains(", duration: 0:03:33.000000, thumbnails: ThumbnailSet(videoId: dQw4w9WgXcQ), keywords: [one, two], "
                                      "engagement: Engagement(viewCount: 1200, likeCount: 1234, dislikeCount: 56), isLive: false, musicData: "
                                      "[MusicData(album: Album A, artist: Artist A, image: https://img.test/a.jpg, song: Song A), "
                                      "MusicData(album: null, artist: Artist B, image: null, song: Song B)], watchPage: Instance of 'WatchPage')"));

    // Equal field by field with the same page; another fetch gives another page.
    const Video copy = v;
    EXPECT_EQ(copy, v);
    EXPECT_EQ(qHash(copy), qHash(v));
    const Video again = get();
    EXPECT_FALSE(again == v);
}

TEST_F(VideoClientTest, DatesFallBackToThePageMetaElements) {
    // Both dates go at once and a harmless key takes their place, which keeps the JSON object
    // valid.
    replaceInPlayerResponse(R"("uploadDate": "2024-01-02T15:00:12Z", "publishDate": "2024-01-01T08:00:00+02:00")", R"("other": 1)");
    site.extraHead = QStringLiteral(R"(<meta itemprop="uploadDate" content="2023-05-06"><meta itemprop="datePublished" content="2023-05-07T10:00:00Z">)");
    const Video v = get();
    ASSERT_TRUE(v.uploadDate());
    EXPECT_EQ(v.uploadDate()->date(), QDate(2023, 5, 6));
    // The raw text follows the player response alone: it stays "null" even though the upload date
    // itself was found in the meta element.
    EXPECT_EQ(v.uploadDateRaw(), "null");
    ASSERT_TRUE(v.publishDate());
    EXPECT_EQ(dateTimeText(*v.publishDate()), "2023-05-07 10:00:00.000Z");

    // The second lookup has to fetch the page again, as a remembered one would still carry the
    // dates.
    site.extraHead.clear();
    const Video none = get();
    EXPECT_EQ(none.uploadDate(), std::nullopt);
    EXPECT_EQ(none.uploadDateRaw(), "null");
    EXPECT_EQ(none.publishDate(), std::nullopt);
}

// A channel id that is malformed and one that is missing end in the same error. The second case
// removes the trailing comma as well, so that the failure comes from the missing id and not from
// broken JSON.
TEST_F(VideoClientTest, FailuresOfTheDetails) {
    struct Case {
        const char *name;
        QString from, to;
        QString expected;
    };
    const Case cases[] = {
        {"invalid channel", "UCuAXFkgsw1L7xaCfnd5JJOw", "UCshort", "Invalid channel id"},
        {"no channel", R"("channelId": "UCuAXFkgsw1L7xaCfnd5JJOw",)", "", "Invalid channel id"},
    };
    for (const Case &c : cases) {
        // Each round starts from the full response, otherwise the edit of the previous case would
        // still be in it.
        site.embeddedPlayerResponse = QString::fromUtf8(kPlayerResponse);
        replaceInPlayerResponse(c.from, c.to);
        try {
            get();
            // ADD_FAILURE does not return, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const ArgumentError &e) {
            EXPECT_EQ(e.message(), c.expected) << c.name;
        }
    }
    site.embeddedPlayerResponse = QString::fromUtf8(kPlayerResponse);
    // A date that is present but unreadable throws; it is not treated like a missing one.
    replaceInPlayerResponse("2024-01-02T15:00:12Z", "soon");
    EXPECT_THROW(get(), FormatException);

    // The lookups above have fetched pages, so the record is emptied first. The zero below then
    // shows that a bad id is refused before a request is sent.
    site.server.clearRequests();
    try {
        runSync(yt.videos().get(QStringLiteral("https://example.com/nothing")));
        FAIL() << "no failure";
    } catch (const ArgumentError &e) {
        EXPECT_EQ(e.message(), "Invalid YouTube video ID or URL");
    }
    EXPECT_EQ(site.count("/watch"), 0);
}

TEST_F(VideoClientTest, NoMusicSectionGivesAnEmptyListAndCountsFallBack) {
    // One toggle button only and a like text without digits: the page's own counts are read.
    site.initialData = QStringLiteral(R"({"contents": {"twoColumnWatchNextResults": {"results": {"results": {"contents": [
        {"videoPrimaryInfoRenderer": {"videoActions": {"menuRenderer": {"topLevelButtons": [
          {"toggleButtonRenderer": {"defaultText": {"accessibility": {"accessibilityData": {"label": "like this"}}}}}
        ]}}}}]}}}}})");
    site.extraHead = QStringLiteral(R"(<script>var labels = {"label": "3,210 likes"};</script>)");
    const Video v = get();
    EXPECT_TRUE(v.musicData().isEmpty());
    // The comma in "3,210 likes" is dropped when the number is read. With a single toggle button
    // there is no dislike count, and the absent value becomes 0.
    EXPECT_EQ(v.engagement(), Engagement(1200, 3210, 0));

    // The same data is read directly to show the layer below: it reports absence where the
    // finished video holds an empty list or a number from a fallback. An empty object is accepted
    // too and does not throw.
    const WatchPageInitialData data(Json::parse(site.initialData.toStdString()));
    EXPECT_EQ(data.likesCount(), std::nullopt);
    EXPECT_EQ(data.disLikesCount(), std::nullopt);
    EXPECT_EQ(data.getMusicData(), std::nullopt);
    EXPECT_EQ(WatchPageInitialData(Json::object()).likesCount(), std::nullopt);
}

// The closed state is noticed before anything is sent, hence the count of zero.
TEST_F(VideoClientTest, AClosedClientFailsEveryLookup) {
    yt.close();
    EXPECT_THROW(get(), HttpClientClosedException);
    EXPECT_EQ(site.count("/watch"), 0);
}

TEST_F(VideoClientTest, ALengthThatIsNoNumberGivesZero) {
    replaceInPlayerResponse(R"("lengthSeconds": "213")", R"("lengthSeconds": "live")");
    EXPECT_EQ(get().duration(), std::chrono::seconds(0));
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds; minutes and seconds are padded to two
    // digits, the hour is not.
    EXPECT_EQ(durationText(std::chrono::seconds(3725)), "1:02:05.000000");
}

} // namespace
