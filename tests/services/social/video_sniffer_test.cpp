/*
 * Checks the VideoSniffer interface without a browser: the rule that tells video addresses by
 * their text, the answers given while no sniffer is installed, and the base class's fallback from
 * one page read to the other. The installed sniffer is shared by the whole process, so a test that
 * installs one has to take it out again.
 */
#include "services/social/video_sniffer.h"

#include "support/event_loop.h"

#include <gtest/gtest.h>

using namespace zorbel;
using namespace zorbel::social;
using namespace std::chrono_literals;
using zorbel::test::runSync;

// Both the host and the rest of the address count. An fbcdn.net address on a "video" host passes
// without ".mp4", a photo on the same domain does not, and an ".mp4" on a foreign host fails.
// Upper case makes no difference.
TEST(VideoSnifferRule, LooksLikeVideo) {
    const struct {
        const char *url;
        bool video;
    } cases[] = {
        {"https://video.xx.fbcdn.net/o1/v/t2/f2/m69/abc?efg=1", true}, // no ".mp4"
        {"https://scontent.cdninstagram.com/v/t50/clip.mp4?x=1", true},
        {"https://VIDEO-FRA.FBCDN.NET/v/t42/file.MP4", true},
        {"https://scontent.xx.fbcdn.net/v/t39/a.mp4?bytestart=0&byteend=9", true},
        {"https://scontent.xx.fbcdn.net/v/t39/photo.jpg", false},
        {"https://media.example.com/video/clip.mp4", false}, // a video on any other host
        {"https://v16.tiktokcdn.com/video/tos/a.mp4", false},
    };
    for (const auto &c : cases) EXPECT_EQ(VideoSniffer::looksLikeVideo(QString::fromLatin1(c.url)), c.video) << c.url;
}

// Each read must finish with an empty answer, not hang or throw, so callers can treat a missing
// web library like a page that gave nothing.
TEST(VideoSnifferRule, WithoutTheWebLibraryNothingIsFound) {
    VideoSniffer &none = VideoSniffer::instance();
    const QUrl page(QStringLiteral("http://127.0.0.1:1/page"));
    EXPECT_EQ(runSync(none.readPageValue(page, QStringLiteral("1"))), std::nullopt);
    EXPECT_EQ(runSync(none.readPageOwnValue(page, QStringLiteral("1"))), std::nullopt);
    EXPECT_EQ(runSync(none.sniffMatchingRequestUrl(page)), std::nullopt);
    EXPECT_TRUE(runSync(none.collectMatchingRequestUrls(page, [](const QString &) { return true; }, 1s)).isEmpty());
    EXPECT_EQ(runSync(none.cookieHeaderFor(page)), std::nullopt);
}

namespace {

// A sniffer that knows no worlds: it answers only readPageValue.
class OneWorld : public VideoSniffer {
public:
    // Writes all its arguments into the answer, so the test can see whether the fallback passed
    // each of them on.
    QCoro::Task<std::optional<QString>> readPageValue(QUrl url, QString script, bool cookies, bool autoplay) override {
        co_return url.path() + QLatin1Char(' ') + script + (cookies ? QStringLiteral(" cookies") : QString()) +
            (autoplay ? QStringLiteral(" autoplay") : QString());
    }
    QCoro::Task<std::optional<QString>> sniffMatchingRequestUrl(QUrl) override { co_return std::nullopt; }
    QCoro::Task<QStringList> collectMatchingRequestUrls(QUrl, std::function<bool(const QString &)>, std::chrono::milliseconds,
                                                        std::optional<QString>, std::chrono::milliseconds, bool) override {
        co_return QStringList();
    }
    QCoro::Task<std::optional<QString>> cookieHeaderFor(QUrl) override { co_return std::nullopt; }
};

} // namespace

TEST(VideoSnifferRule, InstalledSnifferAndThePageWorldFallBack) {
    VideoSniffer::install(std::make_shared<OneWorld>());
    // OneWorld does not override readPageOwnValue, so the base class answers by calling
    // readPageValue. Path "/v", script "s" and both flags set give "/v s cookies autoplay"; a
    // dropped flag would shorten the text.
    EXPECT_EQ(runSync(VideoSniffer::instance().readPageOwnValue(QUrl(QStringLiteral("http://127.0.0.1:1/v")), QStringLiteral("s"), true, true)),
              QStringLiteral("/v s cookies autoplay"));
    // Installing null brings back the sniffer that finds nothing, which the next line confirms.
    VideoSniffer::install(nullptr);
    EXPECT_EQ(runSync(VideoSniffer::instance().readPageValue(QUrl(QStringLiteral("http://127.0.0.1:1/v")), QStringLiteral("s"))), std::nullopt);
}
