// Vimeo's last way to its player configuration: the player page, refused to the engine's own
// client, loads in the real hidden page (QtWebEngine) and its configuration is read out of it.

#include "services/social/video_sniffer.h"
#include "services/social/social_media_service.h"
#include "support/event_loop.h"
#include "support/test_http_server.h"
#include "support/web_hosts.h"
#include "web/web_engine.h"
#include "core/http_client.h"
#include "l10n/strings.h"
#include "core/app_error.h"

#include <gtest/gtest.h>

using namespace zorbel;
using namespace std::chrono_literals;
using zorbel::test::Request;
using zorbel::test::Response;
using zorbel::test::TestHttpServer;
using zorbel::test::WebHosts;

namespace {

// The player page as only a browser gets it: the configuration written in the page, or built by its
// script at run time.
QByteArray playerPage(bool builtAtRunTime) {
    const QByteArray config =
        R"({"request":{"files":{"progressive":[{"quality":"720p","height":720,"width":1280,"fps":25,"url":"https://vod-progressive.akamaized.net/720.mp4"}]}},"video":{"title":"Read in the page"}})";
    const QByteArray assignment =
        builtAtRunTime ? "window.playerConfig = JSON.parse(atob('" + config.toBase64() + "'));" : "window.playerConfig = " + config;
    return "<html><body><div id=\"player\"></div><script>\n" + assignment +
           "\n</script><script>document.getElementById('player').textContent = window.playerConfig.video.title;</script>"
           "</body></html>";
}

void readOnce(bool builtAtRunTime) {
    ASSERT_TRUE(WebHosts::prepare());
    web::install();
    S::setLanguage(AppLang::en);
    TestHttpServer api;    // vimeo.com, as the engine's client sees it
    TestHttpServer player; // player.vimeo.com: refuses the engine's client, serves the hidden page
    api.route("/api/v2/video/76979871.json", [](const Request &) { return Response::text(404, "no"); });
    player.route("/video/76979871", [builtAtRunTime](const Request &r) {
        // Only a browser gets the page (the hidden page poses as mobile Chrome).
        if (!r.header("User-Agent").contains("Android")) return Response::text(403, "no");
        return Response::text(200, playerPage(builtAtRunTime), "text/html");
    });
    player.route("/video/76979871/config", [](const Request &) { return Response::text(403, "no"); });
    HttpClient::setHostOverridesForTesting({{"vimeo.com", api.origin()}, {"player.vimeo.com", player.origin()}});
    WebHosts::map({QStringLiteral("player.vimeo.com")}, player.port());
    // On the real clock: the hidden page's read must finish before its limit on a busy machine too.

    VideoInfo info;
    QString error;
    try {
        info = test::runSync(SocialMediaService::instance().fetchInfo(QStringLiteral("https://vimeo.com/76979871")), 30s);
    } catch (const AppError &e) {
        error = e.message();
    }
    WebHosts::clear();
    HttpClient::setHostOverridesForTesting({});

    EXPECT_EQ(error.toStdString(), "");
    ASSERT_EQ(info.formats.size(), 1);
    EXPECT_EQ(info.formats[0].formatId, "vimeo_720p");
    EXPECT_EQ(info.formats[0].url, QStringLiteral("https://vod-progressive.akamaized.net/720.mp4"));
    EXPECT_EQ(info.title, "Read in the page");
    EXPECT_EQ(player.requestsFor("/video/76979871").size(), 2); // the engine's GET, then the hidden page
}

TEST(VimeoHiddenPage, ReadsTheConfigurationOfAPageOnlyABrowserGets) {
    for (const bool builtAtRunTime : {false, true}) {
        SCOPED_TRACE(builtAtRunTime ? "built by the page's script" : "written in the page");
        readOnce(builtAtRunTime);
    }
}

} // namespace
