/*
 * Checks that MediaType splits a text such as "video/mp4; codecs=..." into type, subtype and
 * parameters, and that toString builds such a text again. Parsing and printing are tested apart
 * and then joined in a round trip, while malformed texts must end in a FormatException that quotes
 * them.
 */
#include <gtest/gtest.h>

#include "youtube_client/common/errors.h"
#include "youtube_client/common/media_type.h"

using namespace zorbel;

namespace {

TEST(MediaType, ParsesTypeSubtypeAndParameters) {
    // Case and spacing are mixed here: type and subtype come back in lower case, and a parameter
    // is found whatever the case of its name, but its value keeps its case.
    const MediaType m = MediaType::parse(QStringLiteral(R"(Video/MP4; codecs="avc1.42001E, mp4a.40.2" ;Rate=2)"));
    EXPECT_EQ(m.type(), QStringLiteral("video"));
    EXPECT_EQ(m.subtype(), QStringLiteral("mp4"));
    EXPECT_EQ(m.parameter(QStringLiteral("CODECS")), QStringLiteral("avc1.42001E, mp4a.40.2"));
    EXPECT_EQ(m.parameter(QStringLiteral("rate")), QStringLiteral("2"));
    EXPECT_FALSE(m.parameter(QStringLiteral("other")).has_value());
    EXPECT_EQ(MediaType::parse(QStringLiteral(R"(text/plain; a="x\"y")")).parameter(QStringLiteral("a")), QStringLiteral("x\"y"));
}

TEST(MediaType, Prints) {
    EXPECT_EQ(MediaType::parse(QStringLiteral(R"(video/mp4; codecs="avc1.42001E, mp4a.40.2")")).toString(),
              QStringLiteral(R"(video/mp4; codecs="avc1.42001E, mp4a.40.2")"));
    EXPECT_EQ(MediaType::parse(QStringLiteral("audio/webm;codecs=opus")).toString(), QStringLiteral("audio/webm; codecs=opus"));
    // The value holds a quote and a tab, so it is printed inside quotes with a backslash before
    // each of the two.
    EXPECT_EQ(MediaType(QStringLiteral("a"), QStringLiteral("b"), {{QStringLiteral("q"), QStringLiteral("x\"y\tz")}}).toString(),
              QStringLiteral("a/b; q=\"x\\\"y\\\tz\""));
    const MediaType hls(QStringLiteral("application"), QStringLiteral("vnd.apple.mpegurl"), {{QStringLiteral("codecs"), QStringLiteral("mp4a.40.5,avc1.42c00b")}});
    EXPECT_EQ(hls.toString(), QStringLiteral(R"(application/vnd.apple.mpegurl; codecs="mp4a.40.5,avc1.42c00b")"));
    EXPECT_EQ(MediaType::parse(hls.toString()), hls);
}

TEST(MediaType, RejectsWhatIsNoMediaType) {
    for (const char *text : {"", "video", "video/", "/mp4", "video/mp4; codecs", "video/mp4; codecs=\"open", "video/mp4 x", "vi deo/mp4"}) {
        try {
            MediaType::parse(QString::fromUtf8(text));
            ADD_FAILURE() << "accepted " << text;
        } catch (const FormatException &e) {
            EXPECT_TRUE(e.message().contains(QString::fromUtf8(text))) << e.message().toStdString();
        }
    }
}

} // namespace
