/*
 * Runs links through fetchLink against fake main and player hosts, with a fake sniffer in place of
 * the hidden page. The metadata comes from the main host; the player configuration is sought in
 * the player page, then at the config endpoint, and last in the hidden page, each tried only when
 * the one before gave none. The tests check the formats and details that result, and also which of
 * these sources were asked. The sniffer is installed for the whole process, so it must be removed
 * after use.
 */
#include "services/social/vimeo.h"

#include "services/social/video_sniffer.h"
#include "services/social/json_site_fixture.h"

#include <gtest/gtest.h>

using namespace zorbel;
using namespace zorbel::test::social;

namespace {

const QString kMain = QStringLiteral("vimeo.com");
const QString kPlayer = QStringLiteral("player.vimeo.com");
const QString kId = QStringLiteral("76979871");
const QString kApiPath = QStringLiteral("/api/v2/video/76979871.json");
const QString kPagePath = QStringLiteral("/video/76979871");
const QString kConfigPath = QStringLiteral("/video/76979871/config");
// The first part is the English failure text; the Arabic part is the same in every language, as
// the last test checks.
const QString kProtected = QStringLiteral("Failed to extract video (Vimeo) — الفيديو محمي أو مقيّد");

// Stands in for the hidden page: answers a page value with a set text and records what it was asked.
class PageValueSniffer : public social::VideoSniffer {
public:
    // An empty value stands for a page that was read but gave nothing.
    explicit PageValueSniffer(std::optional<QString> value) : value(std::move(value)) {}
    QCoro::Task<std::optional<QString>> readPageValue(QUrl pageUrl, QString script, bool useStoredCookies,
                                                      bool allowAutoplay) override {
        // The flags go into the record as 0 or 1, so one string comparison covers the address and
        // both flags.
        asked.append(pageUrl.toString() + QStringLiteral(" cookies=%1 autoplay=%2").arg(useStoredCookies).arg(allowAutoplay));
        scripts.append(script);
        co_return value;
    }
    QCoro::Task<std::optional<QString>> readPageOwnValue(QUrl pageUrl, QString script, bool useStoredCookies,
                                                         bool allowAutoplay) override {
        // The prefix tells this call from readPageValue, which records the same address and flags
        // without it.
        asked.append(QStringLiteral("page's world: ") + pageUrl.toString() +
                     QStringLiteral(" cookies=%1 autoplay=%2").arg(useStoredCookies).arg(allowAutoplay));
        scripts.append(script);
        co_return value;
    }
    QCoro::Task<std::optional<QString>> sniffMatchingRequestUrl(QUrl) override { co_return std::nullopt; }
    QCoro::Task<QStringList> collectMatchingRequestUrls(QUrl, std::function<bool(const QString &)>, std::chrono::milliseconds,
                                                        std::optional<QString>, std::chrono::milliseconds, bool) override {
        co_return QStringList{};
    }
    QCoro::Task<std::optional<QString>> cookieHeaderFor(QUrl) override { co_return std::nullopt; }

    std::optional<QString> value;
    QStringList asked;
    QStringList scripts;
};

// After the container come the height and then the width, 1080 before 1920. The frame rate is kept
// as given, 29.97 here and 25 for the others.
const QString kMp4_1080 = QStringLiteral(
    "vimeo_1080p|mp4|1080|1920|h264|aac|-|-|-|29.97|-|-|https://vod-progressive.akamaized.net/exp=1/76979871/1080.mp4|-|-");
const QString kMp4_720 = QStringLiteral(
    "vimeo_720p|mp4|720|1280|h264|aac|-|-|-|25|-|-|https://vod-progressive.akamaized.net/exp=1/76979871/720.mp4|-|-");
const QString kMp4_360 = QStringLiteral(
    "vimeo_360p|mp4|360|640|h264|aac|-|-|-|25|-|-|https://vod-progressive.akamaized.net/exp=1/76979871/360.mp4|-|-");
// Differs from kConfigInfo in title, picture, length (95 against 94) and owner, so a comparison
// shows which source filled the fields. Only the metadata yields a view count.
const QString kMetaInfo = QStringLiteral(
    "76979871|Tide pools at dawn|https://i.vimeocdn.com/video/452001751_640.jpg|95|Marta Quill|12K views|vimeo|social");
const QString kConfigInfo =
    QStringLiteral("76979871|Config title|https://i.vimeocdn.com/video/452001751|94|Config Owner|-|vimeo|social");

// The api and page answers are required, as both are requested for each link that is accepted. The
// optional ones tell how far down the chain of sources the fetch may go.
struct Case {
    const char *name;
    QString link;
    Answer api;
    Answer page;
    std::optional<Answer> config;     // none: the endpoint must not be asked
    // Two levels: an empty outer optional means the sniffer must stay unasked, while a full outer
    // one with an empty inner one means it is asked and reads nothing.
    std::optional<std::optional<QString>> pageValue; // what the hidden page reads; none: it must not be asked
    QStringList formats;
    QString info;
    QString error;
};

class Vimeo : public ::testing::Test {
protected:
    void SetUp() override { S::setLanguage(AppLang::en); }
    // Needed for tests that install a sniffer and do not remove it themselves; it also runs when
    // an assertion ends a test early.
    void TearDown() override { social::VideoSniffer::install(nullptr); }
};

TEST_F(Vimeo, EachWayToTheConfigurationAndEachFailureGiveTheirFormatsOrText) {
    // The same configuration the endpoint serves, as text, so the hidden page's value must lead to
    // the same format as the endpoint's answer.
    const QString hlsConfig = QString::fromUtf8(fixture("vimeo", "config_hls.json"));
    // The metadata is optional: refused, unreachable or not a list, the configuration's own fields
    // take its place. A field of the wrong type inside it, though, fails the whole fetch.
    // "Protected" is the answer only when the hidden page was reached and gave no object; a
    // configuration that was read but holds nothing playable gives the plain failure, and one that
    // is a list gets its own text.
    const std::vector<Case> cases = {
        {"page config, metadata, renditions tallest first, one without url left out",
         "https://vimeo.com/76979871", ok("@api.json"), ok("@player_page.html"), {}, {},
         {kMp4_1080, kMp4_720, kMp4_360}, kMetaInfo, {}},
        {"the last all-digit segment is the id", "https://vimeo.com/showcase/5512/video/76979871",
         ok("@api.json"), ok("@player_page.html"), {}, {}, {kMp4_1080, kMp4_720, kMp4_360}, kMetaInfo, {}},
        {"a link of the player host", "https://player.vimeo.com/video/76979871?h=ab12", ok("@api.json"),
         ok("@player_page.html"), {}, {}, {kMp4_1080, kMp4_720, kMp4_360}, kMetaInfo, {}},
        // Without the metadata the configuration's own title, picture, length and owner.
        {"metadata 404: fields of the page's configuration", "https://vimeo.com/76979871", status(404),
         ok("@player_page.html"), {}, {}, {kMp4_1080, kMp4_720, kMp4_360},
         "76979871|Config title {braces} kept|https://i.vimeocdn.com/video/452001751|94|Config Owner|-|vimeo|social", {}},
        {"metadata not a list: an empty record", "https://vimeo.com/76979871", ok(R"({"title":"x"})"),
         ok("@player_page.html"), {}, {}, {kMp4_1080, kMp4_720, kMp4_360},
         "76979871|Config title {braces} kept|https://i.vimeocdn.com/video/452001751|94|Config Owner|-|vimeo|social", {}},
        {"metadata unreachable", "https://vimeo.com/76979871", dropped(), ok("@player_page.html"), {}, {},
         {kMp4_1080, kMp4_720, kMp4_360},
         "76979871|Config title {braces} kept|https://i.vimeocdn.com/video/452001751|94|Config Owner|-|vimeo|social", {}},
        {"page refused: the endpoint's HLS, first delivery entry", "https://vimeo.com/76979871", status(404),
         status(403), ok("@config_hls.json"), {},
         {"vimeo_hls|ts|-|-|h264|aac|-|-|-|-|Auto (HLS)|-|https://skyfire.vimeocdn.com/1/76979871/playlist.m3u8|"
          "https://player.vimeo.com/|-"},
         kConfigInfo, {}},
        {"page without configuration: the endpoint's HLS, the preferred entry", "https://vimeo.com/76979871",
         ok("@api.json"), ok("@player_page_without_config.html"), ok("@config_akfire.json"), {},
         {"vimeo_hls|ts|-|-|h264|aac|-|-|-|-|Auto (HLS)|-|https://vod-adaptive-ak.vimeocdn.com/1/76979871/akfire/"
          "playlist.m3u8|https://player.vimeo.com/|-"},
         kMetaInfo, {}},
        {"page and endpoint refused: the hidden page's value", "https://vimeo.com/76979871", status(404), status(403),
         status(403), hlsConfig,
         {"vimeo_hls|ts|-|-|h264|aac|-|-|-|-|Auto (HLS)|-|https://skyfire.vimeocdn.com/1/76979871/playlist.m3u8|"
          "https://player.vimeo.com/|-"},
         kConfigInfo, {}},
        {"the hidden page reads nothing: protected or restricted", "https://vimeo.com/76979871", ok("@api.json"),
         status(403), status(403), std::optional<QString>(std::nullopt), {}, {}, kProtected},
        {"the hidden page reads no object", "https://vimeo.com/76979871", ok("@api.json"), status(403), status(403),
         QStringLiteral("[1,2]"), {}, {}, kProtected},
        {"a configuration without renditions or playlist", "https://vimeo.com/76979871", ok("@api.json"), status(403),
         ok("@config_nothing.json"), {}, {}, {}, "Failed to extract video"},
        {"the endpoint answers a list", "https://vimeo.com/76979871", ok("@api.json"), status(403), ok("[1]"), {}, {}, {},
         "Failed to extract video: the player configuration is not an object"},
        {"a metadata field of another type", "https://vimeo.com/76979871", ok("@api_duration_text.json"),
         ok("@player_page.html"), {}, {}, {}, {},
         "Failed to extract video: \"duration\" should be a number, found string"},
        {"no all-digit segment", "https://vimeo.com/channels/staffpicks", ok("@api.json"), ok("@player_page.html"), {},
         {}, {}, {}, "Unsupported URL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSite site(QStringLiteral("vimeo"), {kMain, kPlayer});
        site.on(kMain, kApiPath, c.api);
        site.on(kPlayer, kPagePath, c.page);
        // The endpoint gets a route only in rows that expect it to be asked; the count further
        // down checks both cases.
        if (c.config) site.on(kPlayer, kConfigPath, *c.config);
        // Folds the two levels into one. A sniffer is installed even where it must not be asked,
        // so that an unexpected call is recorded.
        auto sniffer = std::make_shared<PageValueSniffer>(c.pageValue.value_or(std::nullopt));
        social::VideoSniffer::install(sniffer);

        const Outcome got = fetchLink(c.link);
        // Taken out before the checks, so an assertion that ends the test cannot leave it
        // installed. The local pointer keeps its records readable.
        social::VideoSniffer::install(nullptr);

        // For rows that succeed this compares with an empty text, so an unexpected failure shows
        // its message.
        EXPECT_EQ(got.error, c.error);
        if (c.error.isEmpty()) {
            ASSERT_TRUE(got.info);
            EXPECT_EQ(describe(got.info->formats), c.formats);
            EXPECT_EQ(describeInfo(*got.info), c.info);
        }
        if (c.error == QLatin1String("Unsupported URL")) {
            // Both routes have answers ready, so a count of zero shows that the link was refused
            // by its form and not by a failed request.
            EXPECT_EQ(site.requestCount(kMain) + site.requestCount(kPlayer), 0);
            continue;
        }
        // The requests, one after the other in their order, with their headers in order.
        const auto api = site.requests(kMain, kApiPath);
        // Holds for failures as well: a metadata request that was refused or dropped is not
        // repeated.
        ASSERT_EQ(api.size(), 1);
        // The metadata request must go without a Referer, unlike the player page below. Neither
        // may carry a cookie.
        EXPECT_EQ(headerNames(api[0], {"user-agent", "referer", "cookie"}), QStringList{"user-agent"});
        EXPECT_TRUE(api[0].header("User-Agent").startsWith("Mozilla/5.0 (Windows NT 10.0; Win64; x64)"));
        const auto page = site.requests(kPlayer, kPagePath);
        ASSERT_EQ(page.size(), 1);
        EXPECT_EQ(headerNames(page[0], {"user-agent", "referer", "cookie"}), QStringList({"user-agent", "referer"}));
        EXPECT_EQ(page[0].header("Referer"), "https://vimeo.com/");
        // Zero when the page already had the configuration, otherwise exactly one request.
        EXPECT_EQ(site.requests(kPlayer, kConfigPath).size(), c.config ? 1 : 0);
        if (c.pageValue)
        {
            // The list must match as a whole, so a second read, or one through readPageValue,
            // fails too. The page's own world is asked for because window.playerConfig is set by
            // the page's scripts.
            EXPECT_EQ(sniffer->asked,
                      QStringList{"page's world: https://player.vimeo.com/video/76979871 cookies=0 autoplay=0"});
            EXPECT_EQ(sniffer->scripts, QStringList{"JSON.stringify(window.playerConfig)"});
        }
        else
            EXPECT_TRUE(sniffer->asked.isEmpty());
    }
}

// Separates a refusal from a broken connection. A 403 from the endpoint lets the fetch go on to
// the hidden page, but a dropped connection ends it with that failure's own text.
TEST_F(Vimeo, AFailingConfigurationRequestEndsTheReaderBeforeTheHiddenPage) {
    FakeSite site(QStringLiteral("vimeo"), {kMain, kPlayer});
    site.on(kMain, kApiPath, ok("@api.json"));
    site.on(kPlayer, kPagePath, status(403));
    site.on(kPlayer, kConfigPath, dropped());
    // Holds a configuration that would work, so a fetch that wrongly went on would succeed and
    // show up in the error checks.
    auto sniffer = std::make_shared<PageValueSniffer>(QString::fromUtf8(fixture("vimeo", "config_hls.json")));
    social::VideoSniffer::install(sniffer);
    const Outcome got = fetchLink(QStringLiteral("https://vimeo.com/76979871"));
    EXPECT_TRUE(got.error.startsWith(QStringLiteral("Failed to extract video: "))) << got.error.toStdString();
    // Some reason must follow the prefix; its wording is left open.
    EXPECT_NE(got.error, QStringLiteral("Failed to extract video: "));
    EXPECT_TRUE(sniffer->asked.isEmpty());
}

// No sniffer is installed, so the hidden page gives nothing and each fetch ends with the protected
// text.
TEST_F(Vimeo, TheProtectedTextKeepsItsArabicPartInEveryLanguage) {
    for (AppLang lang : {AppLang::fr, AppLang::ar}) {
        // Set before the fetch, and still in force when the expected text is built. SetUp returns
        // to English for the next test.
        S::setLanguage(lang);
        FakeSite site(QStringLiteral("vimeo"), {kMain, kPlayer});
        site.on(kMain, kApiPath, status(404));
        site.on(kPlayer, kPagePath, status(403));
        site.on(kPlayer, kConfigPath, status(403));
        EXPECT_EQ(fetchLink(QStringLiteral("https://vimeo.com/76979871")).error,
                  S::errExtractionFailed() + QStringLiteral(" (Vimeo) — الفيديو محمي أو مقيّد"));
    }
}

} // namespace
