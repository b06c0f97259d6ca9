/*
 * Checks how video and channel ids are taken from a bare id or a URL, and how the value types
 * built on that behave. Two tables feed the parsers, which report bad text as an absent value,
 * while the constructors throw for it. The accepted hosts come from global settings that one test
 * replaces and puts back.
 */
#include <gtest/gtest.h>

#include <QSet>

#include "youtube_client/channels/channel_id.h"
#include "youtube_client/common/errors.h"
#include "youtube_client/videos/video_id.h"
#include "youtube_client/youtube_client_settings.h"

using namespace zorbel;

namespace {

// Both tables share this row type. The pointers refer to string literals, so rows can be copied
// freely.
struct IdCase {
    const char *text;
    const char *expected; // nullptr: absent
};

// The class is empty because it just ties the row type to a suite name; the channel table has a
// class of its own so that its rows run against the other parser.
class VideoIdParse : public ::testing::TestWithParam<IdCase> {};

TEST_P(VideoIdParse, GivesTheIdOrNothing) {
    const IdCase c = GetParam();
    const auto id = VideoId::parseVideoId(QString::fromUtf8(c.text));
    if (c.expected) {
        ASSERT_TRUE(id.has_value()) << c.text;
        EXPECT_EQ(*id, QString::fromUtf8(c.expected)) << c.text;
    } else {
        // The streamed part is evaluated only when the check fails, which means that an id is
        // present, so reading it here is valid.
        EXPECT_FALSE(id.has_value()) << c.text << " gave " << id->toStdString();
    }
}

// A candidate has to be exactly 11 characters from the id alphabet; a longer text is not searched
// for an id inside it. On a watch URL the v parameter may stand anywhere in the query, and & ends
// it. Short, embed and live links may carry a query after the id, but a shorts link may not: with
// ?feature=share it gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, VideoIdParse,
    ::testing::Values(IdCase{"dQw4w9WgXcQ", "dQw4w9WgXcQ"},        // bare id
                      IdCase{"dQw4w9WgXc", nullptr},               // 10 characters
                      IdCase{"dQw4w9WgXcQQ", nullptr},             // 12 characters
                      IdCase{"dQw4w 9WgXc", nullptr},              // a blank inside
                      IdCase{"dQw4w.9WgXc", nullptr},              // a dot inside
                      IdCase{"", nullptr}, IdCase{"   ", nullptr},
                      IdCase{"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
                      IdCase{"https://www.youtube.com/watch?app=desktop&v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
                      IdCase{"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42s", "dQw4w9WgXcQ"},
                      IdCase{"https://www.youtube.com/watch?v=dQw4w9WgXcQ#t=42", nullptr}, // the fragment joins the candidate
                      IdCase{"https://youtu.be/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
                      IdCase{"https://youtu.be/dQw4w9WgXcQ?si=x", "dQw4w9WgXcQ"},
                      IdCase{"https://www.youtube.com/embed/dQw4w9WgXcQ?autoplay=1", "dQw4w9WgXcQ"},
                      IdCase{"https://www.youtube.com/shorts/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
                      IdCase{"https://www.youtube.com/shorts/dQw4w9WgXcQ?feature=share", nullptr},
                      IdCase{"https://www.youtube.com/live/dQw4w9WgXcQ?feature=share", "dQw4w9WgXcQ"},
                      IdCase{"https://example.com/watch?v=dQw4w9WgXcQ", nullptr}));

TEST(VideoIdEnd, ShortsIdMustEndTheTextNotALine) {
    // "\z" is the end of the text: an id followed by a final newline is not at the end.
    EXPECT_FALSE(VideoId::parseVideoId(QStringLiteral("https://www.youtube.com/shorts/dQw4w9WgXcQ\n")).has_value());
    // A short link behaves the same way here: a query may follow the id, a newline may not.
    EXPECT_FALSE(VideoId::parseVideoId(QStringLiteral("https://youtu.be/dQw4w9WgXcQ\n")).has_value());
}

// One object comes from a URL and the other from the bare id. Both store just the id, which is why
// they are equal and hash alike.
TEST(VideoIdValue, ConstructorFromStringEqualityHashJson) {
    const VideoId a(QStringLiteral("https://youtu.be/dQw4w9WgXcQ"));
    const VideoId b = VideoId::fromString(QStringLiteral("dQw4w9WgXcQ"));
    EXPECT_EQ(a.value(), QStringLiteral("dQw4w9WgXcQ"));
    EXPECT_EQ(a.toString(), QStringLiteral("dQw4w9WgXcQ"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    // The set drops the second element only if equality and hash agree, so this covers both
    // together.
    EXPECT_EQ(QSet<VideoId>({a, b}).size(), 1);
    EXPECT_EQ(VideoId::fromString(a), a);
    const Json j = a.toJson();
    EXPECT_EQ(j.size(), 1u);
    EXPECT_EQ(j.at("value"), "dQw4w9WgXcQ");
    // These are 11 characters including a hyphen and an underscore, the two signs allowed besides
    // letters and digits.
    EXPECT_TRUE(VideoId::validateVideoId(QStringLiteral("a-b_c123XYZ")));
    EXPECT_FALSE(VideoId::validateVideoId(std::nullopt));
}

TEST(VideoIdValue, InvalidTextFailsAsProgramError) {
    try {
        VideoId id(QStringLiteral("https://example.com/nothing"));
        FAIL() << "no failure";
    } catch (const ArgumentError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Invalid YouTube video ID or URL"));
        EXPECT_EQ(e.name(), QStringLiteral("idOrUrl"));
        // The error carries the text as it was passed in, so a caller can report what was
        // rejected.
        EXPECT_EQ(e.invalidValue(), QStringLiteral("https://example.com/nothing"));
        EXPECT_TRUE(isProgramError(e));
    }
}

// The patterns are regular expressions, hence the escaped dots. The main one ends in a dot and
// leaves the rest of the host open, so tube.local.test matches. New patterns replace the old hosts
// and do not add to them, and the channel parser uses the same main pattern.
TEST(VideoIdSettings, HostPatternsAreSettings) {
    YoutubeClientSettings::setMainHostPattern(QStringLiteral("tube\\.local\\."));
    YoutubeClientSettings::setShortHostPattern(QStringLiteral("t\\.local"));
    EXPECT_EQ(VideoId::parseVideoId(QStringLiteral("http://tube.local.test/watch?v=dQw4w9WgXcQ")), QStringLiteral("dQw4w9WgXcQ"));
    EXPECT_EQ(VideoId::parseVideoId(QStringLiteral("http://t.local/dQw4w9WgXcQ")), QStringLiteral("dQw4w9WgXcQ"));
    EXPECT_FALSE(VideoId::parseVideoId(QStringLiteral("https://www.youtube.com/watch?v=dQw4w9WgXcQ")).has_value());
    EXPECT_EQ(ChannelId::parseChannelId(QStringLiteral("http://tube.local.test/channel/UCuAXFkgsw1L7xaCfnd5JJOw")),
              QStringLiteral("UCuAXFkgsw1L7xaCfnd5JJOw"));
    // The settings outlive this test, so they have to be put back for the others. The checks above
    // are EXPECT and not ASSERT, so a failed one does not return before this line.
    YoutubeClientSettings::reset();
    EXPECT_EQ(VideoId::parseVideoId(QStringLiteral("https://www.youtube.com/watch?v=dQw4w9WgXcQ")), QStringLiteral("dQw4w9WgXcQ"));
}

class ChannelIdParse : public ::testing::TestWithParam<IdCase> {};

TEST_P(ChannelIdParse, GivesTheIdOrNothing) {
    const IdCase c = GetParam();
    const auto id = ChannelId::parseChannelId(QString::fromUtf8(c.text));
    if (c.expected) {
        ASSERT_TRUE(id.has_value()) << c.text;
        EXPECT_EQ(*id, QString::fromUtf8(c.expected));
    } else {
        EXPECT_FALSE(id.has_value()) << c.text;
    }
}

// A channel id is "UC" followed by 22 characters, 24 in all. The rejected rows break one rule
// each: the prefix, the length, and the alphabet with a dot in an otherwise fitting text. In a
// URL, a further path part such as /videos is cut off.
INSTANTIATE_TEST_SUITE_P(Table, ChannelIdParse,
                         ::testing::Values(IdCase{"UCuAXFkgsw1L7xaCfnd5JJOw", "UCuAXFkgsw1L7xaCfnd5JJOw"},
                                           IdCase{"https://www.youtube.com/channel/UCuAXFkgsw1L7xaCfnd5JJOw", "UCuAXFkgsw1L7xaCfnd5JJOw"},
                                           IdCase{"https://www.youtube.com/channel/UCuAXFkgsw1L7xaCfnd5JJOw/videos", "UCuAXFkgsw1L7xaCfnd5JJOw"},
                                           IdCase{"XXuAXFkgsw1L7xaCfnd5JJOw", nullptr}, // 24 characters, not "UC"
                                           IdCase{"UCuAXFkgsw1L7xaCfnd5JJO", nullptr},  // 23
                                           IdCase{"UCuAXFkgsw1L7xaCfnd5JJ.w", nullptr}, IdCase{"", nullptr}));

// The URL form and the bare id end in the same stored value.
TEST(ChannelIdValue, ConstructorEqualityJsonAndError) {
    const ChannelId a(QStringLiteral("https://www.youtube.com/channel/UCuAXFkgsw1L7xaCfnd5JJOw/videos"));
    const ChannelId b(QStringLiteral("UCuAXFkgsw1L7xaCfnd5JJOw"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_EQ(a.toString(), QStringLiteral("UCuAXFkgsw1L7xaCfnd5JJOw"));
    EXPECT_EQ(json::dump(a.toJson()), QByteArray(R"({"value":"UCuAXFkgsw1L7xaCfnd5JJOw"})"));
    try {
        ChannelId bad(QStringLiteral("nope"));
        FAIL() << "no failure";
    } catch (const ArgumentError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Invalid channel id"));
        // The argument is reported as "value" here, while the video id reports "idOrUrl"; code
        // that looks at the name has to tell the two apart.
        EXPECT_EQ(e.name(), QStringLiteral("value"));
    }
}

} // namespace
