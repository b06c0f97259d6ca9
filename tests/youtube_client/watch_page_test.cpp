/*
 * Checks how a watch page is fetched, validated and read, using generated HTML instead of real
 * pages. Tests about requests go through a local HTTP server that stands in for the main site, so
 * they can count attempts and inspect headers. Tests about content pass the same generated HTML
 * straight to the parser. The fixture's page, status and cookies are read when a request arrives,
 * so a test sets them first and fetches afterwards. The last test compares a hand-written scanner
 * with a regular expression, on chosen texts and on pseudo-random ones.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "core/clock.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "support/virtual_time.h"
#include "youtube_client/common/errors.h"
#include "youtube_client/exceptions/fatal_failure_exception.h"
#include "youtube_client/exceptions/transient_failure_exception.h"
#include "youtube_client/exceptions/video_unavailable_exception.h"
#include "youtube_client/reverse_engineering/pages/watch_page.h"
#include "youtube_client/youtube_client_settings.h"

using namespace zorbel;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::runSync;
using zorbel::test::TestHttpServer;

namespace {

// The same id is written out in the og:url of the generated page and in the expected request
// target, so all three have to change together.
const QString kId = QStringLiteral("dQw4w9WgXcQ");

// A watch page with the parts a test asks for.
struct Page {
    // Writes the element with id "player" into the body; isOk() is false without it.
    bool player = true;
    // Writes the og:url tag. A page lacking it is reported as an unavailable video, not as a
    // broken page.
    bool ogUrl = true;
    QString head;    // extra head content
    QString scripts; // script elements
    QString body;    // extra body content

    // Extra body content goes before the scripts, and both follow the player element. The strings
    // are inserted as they are, without escaping, so a test can place any markup in them.
    QByteArray html() const {
        QString out = QStringLiteral("<!DOCTYPE html><html><head><title>x</title>");
        if (ogUrl) out += QStringLiteral(R"(<meta property="og:url" content="https://www.youtube.com/watch?v=dQw4w9WgXcQ">)");
        out += head + QStringLiteral("</head><body>");
        if (player) out += QStringLiteral(R"(<div id="player"></div>)");
        out += body + scripts + QStringLiteral("</body></html>");
        return out.toUtf8();
    }
};

// Parses without the server and with an empty cookie set, for tests that look only at the content.
std::shared_ptr<WatchPage> parsed(const Page &page) { return WatchPage::parse(QString::fromUtf8(page.html()), {}); }

class WatchPageTest : public ::testing::Test {
protected:
    // The waits of what runs here are on the test's clock.
    test::VirtualTime time;
    // The handler captures the fixture and builds its answer per request, so a change to page,
    // status or setCookies between two fetches shows in the next answer. Each list entry becomes a
    // Set-Cookie header of its own.
    void SetUp() override {
        YoutubeClientSettings::setMainSiteOrigin(server.origin());
        server.route("/watch", [this](const Request &) {
            Response r = Response::text(status, page.html(), "text/html; charset=utf-8");
            for (const QByteArray &c : setCookies) r.header("Set-Cookie", c);
            return r;
        });
    }
    // The site origin and the clock outlive a single test, so both are put back here; otherwise a
    // later test would still point at this server's address.
    void TearDown() override {
        YoutubeClientSettings::reset();
        Clock::reset();
    }
    // Runs the asynchronous fetch to its end. A failure comes out as a normal C++ exception, which
    // is what the try blocks and EXPECT_THROW rely on.
    std::shared_ptr<WatchPage> fetch() { return runSync(WatchPage::get(client, kId)); }

    TestHttpServer server;
    std::shared_ptr<YoutubeHttpClient> client = std::make_shared<YoutubeHttpClient>();
    Page page;
    int status = 200;
    QList<QByteArray> setCookies = {"YSC=abc; path=/; secure", "VISITOR_INFO1_LIVE=xyz; path=/; HttpOnly"};
};

TEST_F(WatchPageTest, FetchSendsItsOwnHeadersAndReadsTheCookies) {
    const auto watch = fetch();
    // Attributes such as path and secure are dropped, the server's cookies keep their order, and
    // the fixed ones follow.
    EXPECT_EQ(watch->cookieString(), "YSC=abc; VISITOR_INFO1_LIVE=xyz; PREF=hl=en; SOCS=CAI; GPS=1");
    ASSERT_EQ(server.requests().size(), 1);
    const Request &req = server.requests().first();
    EXPECT_EQ(req.target, "/watch?v=dQw4w9WgXcQ&bpctr=9999999999&has_verified=1&hl=en");
    // The Cookie sent with the request differs from the text kept on the page: PREF carries
    // "&tz=UTC" here but is plain "hl=en" in cookieString().
    const std::pair<QByteArray, QByteArray> expected[] = {
        {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/96.0.4664.18 Safari/537.36"},
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
        {"Accept-Language", "en-us,en;q=0.5"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Cookie", "PREF=hl=en&tz=UTC; SOCS=CAI; GPS=1"},
    };
    // Collects the names in the order they arrived, skipping headers outside the expected five. A
    // header sent twice would appear twice and fail the comparison, which the value checks below
    // could miss.
    QList<QByteArray> ours;
    for (const auto &h : req.headers)
        for (const auto &e : expected)
            if (h.first.compare(e.first, Qt::CaseInsensitive) == 0) ours << h.first;
    EXPECT_EQ(ours, QList<QByteArray>({"User-Agent", "Accept", "Accept-Language", "Sec-Fetch-Mode", "Cookie"}));
    for (const auto &e : expected) EXPECT_EQ(req.header(e.first), e.second) << e.first.constData();
}

TEST_F(WatchPageTest, CookieTexts) {
    // A comma separates cookies only where a new one starts: the one inside "Wed, 01 Jan 2025"
    // does not split. A PREF from the server keeps its place at the front but its value becomes
    // hl=en. When a name repeats, the last value wins, so YSC=1 then YSC=2 gives YSC=2. Empty text
    // leaves just the three fixed cookies.
    const std::pair<QString, QString> cases[] = {
        {"YSC=abc; path=/; secure,VISITOR_INFO1_LIVE=xyz; path=/", "YSC=abc; VISITOR_INFO1_LIVE=xyz; PREF=hl=en; SOCS=CAI; GPS=1"},
        {"YSC=abc; expires=Wed, 01 Jan 2025 00:00:00 GMT; path=/", "YSC=abc; PREF=hl=en; SOCS=CAI; GPS=1"},
        {"PREF=f6=8; path=/,YSC=a; path=/", "PREF=hl=en; YSC=a; SOCS=CAI; GPS=1"},
        {"YSC=1; path=/,YSC=2; path=/", "YSC=2; PREF=hl=en; SOCS=CAI; GPS=1"},
        {"", "PREF=hl=en; SOCS=CAI; GPS=1"},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(WatchPage::parse(QString::fromUtf8(Page().html()), WatchPage::parseCookies(text))->cookieString(), expected) << text.toStdString();
}

// A missing player counts as transient, so the fetch is tried again; the failure reaches the
// caller after the fifth request.
TEST_F(WatchPageTest, APageWithoutThePlayerIsFetchedFiveTimesThenBroken) {
    page.player = false;
    try {
        fetch();
        FAIL() << "no failure";
    } catch (const TransientFailureException &e) {
        EXPECT_EQ(e.toString(), "TransientFailureException: Video watch page is broken.");
    }
    EXPECT_EQ(server.requests().size(), 5);
}

TEST_F(WatchPageTest, APlayerOutsideTheBodyDoesNotCount) {
    page.player = false;
    // This player element sits in a template in the head, so a search of the whole document for
    // the id would wrongly accept the page. The head stays in place for the second check, where
    // the real player makes the page valid.
    page.head = QStringLiteral(R"(<template><div id="player"></div></template>)");
    EXPECT_FALSE(parsed(page)->isOk());
    page.player = true;
    EXPECT_TRUE(parsed(page)->isOk());
}

TEST_F(WatchPageTest, FailuresThatAreNotRetried) {
    page.ogUrl = false;
    try {
        fetch();
        FAIL() << "no failure";
    } catch (const VideoUnavailableException &e) {
        EXPECT_EQ(e.message(), VideoUnavailableException::unavailable(VideoId(kId)).message());
    }
    EXPECT_EQ(server.requests().size(), 1);

    // Resets the count so that the second half also expects exactly one request.
    server.clearRequests();
    page.ogUrl = true;
    // With no Set-Cookie header in the answer the fetch ends in MissingValueError, again after one
    // request.
    setCookies.clear();
    EXPECT_THROW(fetch(), MissingValueError);
    EXPECT_EQ(server.requests().size(), 1);
}

TEST_F(WatchPageTest, StatusFailuresGoThroughValidationAndRetry) {
    status = 404;
    EXPECT_THROW(fetch(), FatalFailureException);
    // One retry happens even for a fatal status, fewer than the five attempts a page without a
    // player gets.
    EXPECT_EQ(server.requests().size(), 2);
}

TEST_F(WatchPageTest, PlayerResponseIsTheObjectAfterTheMarker) {
    // The reason text holds a closing brace inside a string, and more code with braces follows the
    // object in the same script. Cutting at the first or at the last brace would both give the
    // wrong text.
    page.scripts = QStringLiteral(
        R"(<script>var other = {"a": 1};</script>)"
        R"(<script>var ytInitialPlayerResponse = {"playabilityStatus": {"status": "OK", "reason": "a } in text"}};)"
        R"(var meta = document.querySelector('meta'); if (meta) { go({x: 1}); }</script>)");
    const auto watch = parsed(page);
    EXPECT_EQ(watch->playerResponse().playabilityStatus(), "OK");
    EXPECT_EQ(watch->playerResponse().videoPlayabilityError(), "a } in text");

    page.scripts = QStringLiteral(R"(<script>var somethingElse = {};</script>)");
    try {
        parsed(page)->playerResponse();
        FAIL() << "no failure";
    } catch (const TransientFailureException &e) {
        EXPECT_EQ(e.message(), "Failed to retrieve initial player response, please report this to the project GitHub page.");
    }
}

TEST_F(WatchPageTest, YtCfgIsTheObjectOfTheSetCall) {
    page.scripts = QStringLiteral(R"(<script>ytcfg.set({"STS": 19876, "INNERTUBE_CONTEXT": {"client": {"visitorData": "Cgt2"}}}); window.x = 1;</script>)");
    const auto watch = parsed(page);
    EXPECT_EQ(watch->ytCfg().at("STS"), 19876);
    EXPECT_EQ(watch->ytCfg().at("INNERTUBE_CONTEXT").at("client").at("visitorData"), "Cgt2");
    page.scripts.clear();
    EXPECT_THROW(parsed(page)->ytCfg(), MissingValueError);
    // The braces are found, but their content is not JSON, so this is a FormatException and not
    // the MissingValueError of an absent call.
    page.scripts = QStringLiteral(R"(<script>ytcfg.set({nope}) ;</script>)");
    EXPECT_THROW(parsed(page)->ytCfg(), FormatException);
}

TEST_F(WatchPageTest, LikeAndDislikeCounts) {
    const QString emptyData = QStringLiteral(R"(<script>var ytInitialData = {"contents": {}};</script>)");
    const QString withButtons = QStringLiteral(R"(<script>var ytInitialData = {"contents": {"twoColumnWatchNextResults": {"results": {"results": {"contents": [
        {"other": 1},
        {"videoPrimaryInfoRenderer": {"videoActions": {"menuRenderer": {"topLevelButtons": [
          {"toggleButtonRenderer": {"defaultText": {"accessibility": {"accessibilityData": {"label": "5,000 likes"}}}}},
          {"toggleButtonRenderer": {"defaultText": {"accessibility": {"accessibilityData": {"label": "12 dislikes"}}}}}
        ]}}}}]}}}}};</script>)");
    struct Case {
        const char *name;
        QString scripts;
        QString body;
        qint64 likes;
        qint64 dislikes;
    };
    // Each case removes the source used by the one before it: button labels in the initial data,
    // then a label anywhere in the page, then the button elements. Thousands separators are
    // dropped, so "5,000 likes" gives 5000. With initial data present but no counts, the result is
    // 0.
    const Case cases[] = {
        {"initial data", withButtons, {}, 5000, 12},
        {"label in the page", emptyData + R"(<script>var x = {"label" : "1,234 likes", "y": {"label":"7 dislikes"}};</script>)", {}, 1234, 7},
        {"button elements", emptyData,
         R"(<span class="a like-button-renderer-like-button">88 likes</span><b class="like-button-renderer-dislike-button">9</b>)", 88, 9},
        {"nothing", emptyData, {}, 0, 0},
    };
    for (const Case &c : cases) {
        page.scripts = c.scripts;
        page.body = c.body;
        const auto watch = parsed(page);
        EXPECT_EQ(watch->videoLikeCount(), c.likes) << c.name;
        EXPECT_EQ(watch->videoDislikeCount(), c.dislikes) << c.name;
    }
    // Without any initial data the count is a failure, not 0.
    page.scripts.clear();
    page.body.clear();
    try {
        parsed(page)->videoLikeCount();
        FAIL() << "no failure";
    } catch (const TransientFailureException &e) {
        EXPECT_EQ(e.message(), "Failed to retrieve initial data from WatchPage, please report this to the project GitHub page.");
    }
    // The second marker is read when the first is missing.
    page.scripts = QStringLiteral(R"(<script>window["ytInitialData"] = {"engagementPanels": []};</script>)");
    EXPECT_EQ(parsed(page)->initialData().root().at("engagementPanels").size(), 0u);
}

} // namespace

namespace {

TEST(WatchPageConfig, FoundInOnePassAsThePatternFindsIt) {
    // The dot does not match a line break and ".+?" needs at least one character. So
    // "ytcfg.set({}); ytcfg.set({x});" yields "{}); ytcfg.set({x}", because the empty braces
    // cannot match alone, while a break inside the first braces moves the match to the next call.
    // ytCfgText has to reproduce these results too.
    const QRegularExpression pattern(QStringLiteral("ytcfg\\.set\\s*\\(\\s*({.+?})\\s*\\)\\s*;"));
    auto byPattern = [&pattern](const QString &text) -> std::optional<QString> {
        const auto m = pattern.match(text);
        if (!m.hasMatch()) return std::nullopt;
        return m.captured(1);
    };
    const QStringList fixed = {
        QStringLiteral("a ytcfg.set({\"a\": 1}); b"),
        QStringLiteral("ytcfg.set ( {\"a\": \"})\"} ) ;"),
        QStringLiteral("ytcfg.set({}); ytcfg.set({x});"),
        QStringLiteral("ytcfg.set({\n}); ytcfg.set({y})\n;"),
        QStringLiteral("ytcfg.set({a} ) x; ytcfg.set(\n{b});"),
    };
    for (const QString &text : fixed) EXPECT_EQ(WatchPage::ytCfgText(text), byPattern(text)) << text.toStdString();
    // Texts made of the tokens that matter.
    const QStringList tokens = {"ytcfg.set", "(", "{", "}", ")", ";", " ", "\n", "a"};
    // A fixed seed makes each run build the same texts, so a mismatch can be repeated. The
    // arithmetic wraps at 32 bits.
    quint32 seed = 7;
    for (int n = 0; n < 4000; ++n) {
        QString text;
        // Between 0 and 15 tokens; the first text has 7.
        for (int k = int(seed % 16); k > 0; --k) {
            seed = seed * 1664525u + 1013904223u;
            // Uses the upper bits, as the low bits of such a generator repeat after short periods.
            text += tokens[int((seed >> 16) % tokens.size())];
        }
        // Steps the seed once more outside the inner loop. Without this, a seed divisible by 16
        // would give an empty text and stay unchanged for all remaining rounds.
        seed = seed * 1664525u + 1013904223u;
        ASSERT_EQ(WatchPage::ytCfgText(text), byPattern(text)) << text.toStdString();
    }
}

} // namespace
