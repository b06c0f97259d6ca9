/*
 * Feeds small JSON texts to PlayerResponse and checks what its accessors give back: values at
 * their nested paths, defaults where a value is absent, and exceptions where it has the wrong type
 * or form. The search for a trailer's video id gets its own table, since the id can sit in a plain
 * field, in a query string or in a base64 text. A last table maps quality labels to VideoQuality.
 * No network or event loop is involved.
 */
#include <gtest/gtest.h>

#include "youtube_client/common/errors.h"
#include "youtube_client/reverse_engineering/heuristics.h"
#include "youtube_client/reverse_engineering/player/player_response.h"

using namespace zorbel;

namespace {

PlayerResponse fromText(const char *text) { return PlayerResponse::parse(QString::fromUtf8(text)); }

TEST(PlayerResponse, ReadsTheValuesAtTheirPaths) {
    const PlayerResponse r = fromText(R"({
      "playabilityStatus": {"status": "OK"},
      "streamingData": {
        "formats": [{"itag": 18, "url": "https://media.test/18", "mimeType": "video/mp4; codecs=\"avc1.42001E, mp4a.40.2\""}],
        "adaptiveFormats": [{"itag": 137, "url": "https://media.test/137", "mimeType": "video/mp4; codecs=\"avc1.640028\""},
                            {"itag": 140, "url": "https://media.test/140", "mimeType": "audio/mp4; codecs=\"mp4a.40.2\""}],
        "dashManifestUrl": "https://media.test/dash", "hlsManifestUrl": "https://media.test/hls"},
      "videoDetails": {"title": "A title", "author": "Someone", "channelId": "UCabcdefghijklmnopqrstuv",
                       "shortDescription": "Words", "lengthSeconds": "213", "viewCount": "1200",
                       "keywords": ["one", "two"], "isLive": true},
      "microformat": {"playerMicroformatRenderer": {"uploadDate": "2024-01-02T15:00:12Z", "publishDate": "2024-01-02"}}
    })");
    EXPECT_EQ(r.playabilityStatus(), "OK");
    EXPECT_TRUE(r.isVideoPlayable());
    EXPECT_EQ(r.videoPlayabilityError(), std::nullopt);
    ASSERT_EQ(r.muxedStreams().size(), 1u);
    EXPECT_EQ(r.muxedStreams()[0]->source(), StreamSource::muxed);
    ASSERT_EQ(r.adaptiveStreams().size(), 2u);
    EXPECT_EQ(r.adaptiveStreams()[1]->source(), StreamSource::adaptive);
    // The combined list puts the muxed formats before the adaptive ones, so the tags run 18, 137,
    // 140.
    ASSERT_EQ(r.streams().size(), 3u);
    EXPECT_EQ(r.streams()[0]->tag(), 18);
    EXPECT_EQ(r.streams()[2]->tag(), 140);
    EXPECT_EQ(r.dashManifestUrl(), "https://media.test/dash");
    EXPECT_EQ(r.hlsManifestUrl(), "https://media.test/hls");
    EXPECT_EQ(r.videoTitle(), "A title");
    EXPECT_EQ(r.videoAuthor(), "Someone");
    EXPECT_EQ(r.videoChannelId(), "UCabcdefghijklmnopqrstuv");
    EXPECT_EQ(r.videoDescription(), "Words");
    // Length and view count arrive as JSON strings, "213" and "1200", and are read as numbers.
    EXPECT_EQ(r.videoDuration(), std::chrono::seconds(213));
    EXPECT_EQ(r.videoViewCount(), 1200);
    EXPECT_EQ(r.videoKeywords(), QStringList({"one", "two"}));
    EXPECT_TRUE(r.isLive());
    ASSERT_TRUE(r.videoUploadDate());
    // The "Z" of the input marks UTC and survives into the text. The publish date below has no
    // time and no zone, so it reads as midnight without a "Z".
    EXPECT_EQ(dateTimeText(*r.videoUploadDate()), "2024-01-02 15:00:12.000Z");
    ASSERT_TRUE(r.videoPublishDate());
    EXPECT_EQ(dateTimeText(*r.videoPublishDate()), "2024-01-02 00:00:00.000");
}

TEST(PlayerResponse, AbsentValuesTakeTheirDefaults) {
    // Both numbers are present but are not numeric text. They fall back to 0 just as absent ones
    // do, in contrast to a malformed date, which throws.
    const PlayerResponse r = fromText(R"({"playabilityStatus": {"status": "ERROR", "reason": "Gone"},
                                          "videoDetails": {"lengthSeconds": "many", "viewCount": "x"}})");
    EXPECT_FALSE(r.isVideoPlayable());
    EXPECT_EQ(r.videoPlayabilityError(), "Gone");
    EXPECT_TRUE(r.muxedStreams().empty());
    EXPECT_TRUE(r.adaptiveStreams().empty());
    EXPECT_TRUE(r.streams().empty());
    EXPECT_EQ(r.dashManifestUrl(), std::nullopt);
    EXPECT_EQ(r.hlsManifestUrl(), std::nullopt);
    EXPECT_EQ(r.videoTitle(), "");
    EXPECT_EQ(r.videoDuration(), std::chrono::seconds(0));
    EXPECT_EQ(r.videoViewCount(), 0);
    EXPECT_TRUE(r.videoKeywords().isEmpty());
    EXPECT_FALSE(r.isLive());
    EXPECT_EQ(r.videoUploadDate(), std::nullopt);
    // With an empty object even the outermost keys are gone, so each accessor must cope with a
    // missing parent and not just with a missing leaf.
    const PlayerResponse empty = fromText("{}");
    EXPECT_EQ(empty.playabilityStatus(), "");
    EXPECT_EQ(empty.videoDuration(), std::chrono::seconds(0));
    EXPECT_EQ(empty.previewVideoId(), std::nullopt);
}

TEST(PlayerResponse, FailuresOfTheReads) {
    // This is valid JSON whose root is an array, hence a type error. The next text is not JSON at
    // all, hence a format error.
    EXPECT_THROW(fromText("[1, 2]"), WrongTypeError);
    EXPECT_THROW(fromText("{not json"), FormatException);
    // One wrong element spoils the list: "a" is a string but 5 is not, and the call throws rather
    // than skipping it.
    EXPECT_THROW(fromText(R"({"videoDetails": {"keywords": ["a", 5]}})").videoKeywords(), WrongTypeError);
    EXPECT_THROW(fromText(R"({"videoDetails": {"title": 5}})").videoTitle(), WrongTypeError);
    EXPECT_THROW(fromText(R"({"microformat": {"playerMicroformatRenderer": {"uploadDate": "yesterday"}}})").videoUploadDate(), FormatException);
    // The distinction matters to retry(), which passes a program error on after one run but
    // repeats a FormatException.
    EXPECT_TRUE(isProgramError(std::make_exception_ptr(WrongTypeError("x"))));
}

TEST(PlayerResponse, PreviewVideoIdFromItsThreePlaces) {
    // "video_id=abcdefghijk&x=1" in URL-safe base64.
    const QString encoded = QString::fromLatin1(QByteArray("xx&video_id=abcdefghijk&x=1").toBase64(QByteArray::Base64UrlEncoding));
    // Bytes whose encoding holds "-" and "_", which read as "+" and "/" of the standard alphabet.
    const QString urlSafe = QString::fromLatin1(QByteArray("\xfb\xef\xff&video_id=trailer0002").toBase64(QByteArray::Base64UrlEncoding));
    // The bytes fb ef ff are the bit groups 62, 62, 63, 63, the two places where the alphabets
    // differ. Without this check the case could pass without touching the URL-safe characters.
    ASSERT_TRUE(urlSafe.startsWith(QStringLiteral("--__"))) << urlSafe.toStdString();
    struct Case {
        QString errorScreen;
        std::optional<QString> expected;
    };
    // The rows go from the direct trailerVideoId to playerVars, a plain query string, and then to
    // playerResponse, a base64 text that holds a query string. A blank video_id counts as no id,
    // and an empty error screen gives none either.
    const Case cases[] = {
        {R"({"playerLegacyDesktopYpcTrailerRenderer": {"trailerVideoId": "trailer0001"}})", "trailer0001"},
        {R"({"ypcTrailerRenderer": {"playerVars": "a=1&video_id=fromVars001"}})", "fromVars001"},
        {R"({"ypcTrailerRenderer": {"playerResponse": ")" + encoded + R"("}})", "abcdefghijk"},
        {R"({"ypcTrailerRenderer": {"playerResponse": ")" + urlSafe + R"("}})", "trailer0002"},
        {R"({"ypcTrailerRenderer": {"playerResponse": ")" +
             QString::fromLatin1(QByteArray("video_id=           ").toBase64()) + R"("}})",
         std::nullopt},
        {"{}", std::nullopt},
    };
    for (const Case &c : cases) {
        // Each row supplies just the errorScreen object, which is spliced in as raw JSON, so a row
        // has to be valid JSON by itself.
        const PlayerResponse r = PlayerResponse::parse(R"({"playabilityStatus": {"errorScreen": )" + c.errorScreen + "}}");
        EXPECT_EQ(r.previewVideoId(), c.expected) << c.errorScreen.toStdString();
    }
    // The text "@@@" lies outside both base64 alphabets. It is reported as a format error and not
    // as an absent id.
    EXPECT_THROW(fromText(R"({"playabilityStatus": {"errorScreen": {"ypcTrailerRenderer": {"playerResponse": "@@@"}}}})").previewVideoId(),
                 FormatException);
}

TEST(VideoQualityUtil, FromLabel) {
    // Labels come as a height or as width x height, so "240p" and "426x240" give the same quality.
    // A frame rate or other suffix ("720p60", "1080p HD") and the case of the "p" make no
    // difference. A label without a known height, or no label, gives unknown.
    const std::pair<std::optional<QString>, VideoQuality> cases[] = {
        {QStringLiteral("240p"), VideoQuality::low240},     {QStringLiteral("426x240"), VideoQuality::low240},
        {QStringLiteral("144p"), VideoQuality::low144},     {QStringLiteral("256x144"), VideoQuality::low144},
        {QStringLiteral("360p"), VideoQuality::medium360},  {QStringLiteral("854x480"), VideoQuality::medium480},
        {QStringLiteral("720p60"), VideoQuality::high720},  {QStringLiteral("1080p60"), VideoQuality::high1080},
        {QStringLiteral("1080p HD"), VideoQuality::high1080}, {QStringLiteral("1440p60"), VideoQuality::high1440},
        {QStringLiteral("1440P"), VideoQuality::high1440},  {QStringLiteral("2160p"), VideoQuality::high2160},
        {QStringLiteral("2880p"), VideoQuality::high2880},  {QStringLiteral("3072p"), VideoQuality::high3072},
        {QStringLiteral("4320p"), VideoQuality::high4320},  {QStringLiteral("DASH"), VideoQuality::unknown},
        {QStringLiteral(""), VideoQuality::unknown},        {std::nullopt, VideoQuality::unknown},
    };
    for (const auto &[label, quality] : cases) EXPECT_EQ(VideoQualityUtil::fromLabel(label), quality) << label.value_or("absent").toStdString();
}

} // namespace
