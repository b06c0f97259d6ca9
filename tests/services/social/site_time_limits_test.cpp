// The time limit of each request of the JSON-speaking readers, seen through what its expiry gives:
// the limit's own figure in the failure or log line, or the next way the reader takes.

#include "core/clock.h"
#include "services/social/json_site_fixture.h"
#include "support/log_capture.h"
#include "support/virtual_time.h"

#include <gtest/gtest.h>

using namespace zorbel;
using namespace zorbel::test::social;

namespace {

// One scripted reply of the fake site: the answer given when this path is asked of this host.
struct Route {
    QString host;
    QString path;
    Answer answer;
};

struct Case {
    const char *name;
    QString link;
    // The hosts the fake site stands for; a host used in routes is listed here too.
    QStringList hosts;
    // The replies in the order the reader is expected to ask for them, with silent() on the
    // request whose limit the row checks.
    QList<Route> routes;
    QString error;   // the fetch's failure, or empty for a success
    QString logLine; // a line the fetch must write, or empty
};

class SiteTimeLimits : public ::testing::Test {
protected:
    // The waits of what runs here are on the test's clock.
    test::VirtualTime time;
    // The expected failures are English texts, so the language is set before each test and does
    // not depend on what ran earlier.
    void SetUp() override {
        S::setLanguage(AppLang::en);
    }
};

// A silent() request gets no reply, so the fetch goes on only when the request's limit runs out on
// the test's clock. Where the expiry ends the fetch or is logged, the row names the limit in
// milliseconds: 15 s must read as 15000 ms. Where the reader moves on instead, the row expects a
// success, which shows that the expiry was passed over but not after how long.
TEST_F(SiteTimeLimits, EachRequestEndsAtItsOwnLimit) {
    // These three bodies give a later request a usable answer, so that a row whose earlier request
    // ran out can still end in success.
    const QByteArray vimeoConfig = R"({"request":{"files":{"progressive":[{"quality":"360p","height":360,"url":"https://cdn.example.net/360.mp4"}]}}})";
    const QByteArray dmPlayer = R"({"qualities":{"auto":[{"url":"https://cdn.example.net/x.m3u8"}]}})";
    const QByteArray redditPost = R"([{"data":{"children":[{"data":{"id":"p","url":"https://i.redd.it/a.gif"}}]}}])";
    const std::vector<Case> cases = {
        {"Vimeo's player configuration: 15 s", "https://vimeo.com/76979871", {"vimeo.com", "player.vimeo.com"},
         {{"vimeo.com", "/api/v2/video/76979871.json", status(404)},
          {"player.vimeo.com", "/video/76979871", status(403)},
          {"player.vimeo.com", "/video/76979871/config", silent()}},
         "Failed to extract video: TimeoutException after 15000 ms", {}},
        {"Vimeo's simple API and player page give way to the next step", "https://vimeo.com/76979871",
         {"vimeo.com", "player.vimeo.com"},
         {{"vimeo.com", "/api/v2/video/76979871.json", silent()},
          {"player.vimeo.com", "/video/76979871", silent()},
          {"player.vimeo.com", "/video/76979871/config", ok(vimeoConfig)}},
         {}, {}},
        {"Dailymotion's data API: 12 s", "https://www.dailymotion.com/video/x8kq2vz",
         {"api.dailymotion.com", "www.dailymotion.com"},
         {{"api.dailymotion.com", "/video/x8kq2vz", silent()},
          {"www.dailymotion.com", "/player/metadata/video/x8kq2vz", ok(dmPlayer)}},
         {}, "Dailymotion API unreachable: TimeoutException after 12000 ms"},
        {"Dailymotion's player metadata: 15 s", "https://www.dailymotion.com/video/x8kq2vz",
         {"api.dailymotion.com", "www.dailymotion.com"},
         {{"api.dailymotion.com", "/video/x8kq2vz", status(404)},
          {"www.dailymotion.com", "/player/metadata/video/x8kq2vz", silent()}},
         "Failed to extract video: TimeoutException after 15000 ms", {}},
        {"Twitter's guest activation: 15 s", "https://twitter.com/a/status/1", {"api.twitter.com"},
         {{"api.twitter.com", "/1.1/guest/activate.json", silent()}},
         "Failed to extract video: TimeoutException after 15000 ms", {}},
        {"Twitter's post: 15 s", "https://twitter.com/a/status/1", {"api.twitter.com"},
         {{"api.twitter.com", "/1.1/guest/activate.json", ok(R"({"guest_token":"17"})")},
          {"api.twitter.com", "/1.1/statuses/show/1.json", silent()}},
         "Failed to extract video: TimeoutException after 15000 ms", {}},
        {"Reddit's post JSON: 20 s", "https://www.reddit.com/r/a/comments/p/t/", {"www.reddit.com"},
         {{"www.reddit.com", "/r/a/comments/p/t.json", silent()}},
         "Failed to extract video: TimeoutException after 20000 ms", {}},
        {"Reddit's short link gives way to the link itself", "https://redd.it/p", {"redd.it"},
         {{"redd.it", "/p", silent()}, {"redd.it", "/p.json", ok(redditPost)}}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake site per row, since several rows use the same link and path with different
        // answers.
        FakeSite site(QStringLiteral("none"), c.hosts);
        for (const Route &r : c.routes) site.on(r.host, r.path, r.answer);
        // Set up before the fetch so that it sees the lines written during it.
        test::LogCapture log;
        const Outcome got = fetchLink(c.link);
        EXPECT_EQ(got.error, c.error);
        if (c.error.isEmpty()) {
            EXPECT_TRUE(got.info);
        }
        if (!c.logLine.isEmpty()) {
            // Exactly one matching line: none would mean the expiry went unreported, two that it
            // was reported twice.
            EXPECT_EQ(log.matching(c.logLine).size(), 1) << log.lines().join("\n").toStdString();
        }
    }
}

} // namespace
