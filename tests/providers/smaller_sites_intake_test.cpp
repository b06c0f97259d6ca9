// One link of each of Streamable, Bilibili, Pinterest, Telegram and SoundCloud pasted into the
// provider's link intake, as the URL box does: the fake site gives the preview and its format, and
// the format is downloaded from the fake media host (all behind the real https hosts) into the
// download folder under the title made a safe file name.

#include <gtest/gtest.h>

#include "core/http_client.h"
#include "providers/intake_fixture.h"
#include "services/social/reader_settings.h"
#include "services/social/soundcloud.h"
#include "support/test_http_server.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

class SmallerSitesIntake : public IntakeFixture {
protected:
    TestHttpServer site; // the sites' web and API hosts
    TestHttpServer cdn;  // their media hosts
    QByteArray media = patterned(300000);

    void SetUp() override {
        IntakeFixture::SetUp();
        S::setLanguage(AppLang::en);
        provider->settings->autoCategorize = false;
        social::setRememberedSoundCloudClientIdForTesting(std::nullopt);
        QHash<QString, QString> overrides;
        for (const char *host : {"api.streamable.com", "api.bilibili.com", "www.pinterest.com", "t.me", "api-v2.soundcloud.com"})
            overrides.insert(q(host), site.origin());
        for (const char *host : {"cdn-cf-east.streamable.com", "upos-sz.bilivideo.com", "v1.pinimg.com", "cdn4.telesco.pe",
                                 "cf-media.sndcdn.com"})
            overrides.insert(q(host), cdn.origin());
        HttpClient::setHostOverridesForTesting(overrides);
    }
    void TearDown() override {
        HttpClient::setHostOverridesForTesting({});
        social::setRememberedSoundCloudClientIdForTesting(std::nullopt);
        IntakeFixture::TearDown();
    }

    void answer(const QString &path, QByteArray body, QByteArray type) {
        site.route(path, [body, type](const Request &) { return Response::text(200, body, type); });
    }
};

TEST_F(SmallerSitesIntake, PastedLinkShowsItsFormatAndDownloadsFromTheMediaHost) {
    const QString scId = social::ReaderSettings::soundCloudClientId();
    answer(q("/videos/e2e12"), R"({"title":"Pier jump","files":{"mp4":{"url":"//cdn-cf-east.streamable.com/video/mp4/e2e12.mp4","height":720,"width":1280,"size":300000}}})",
           "application/json");
    answer(q("/x/web-interface/view"), R"({"code":0,"data":{"bvid":"BV1e2e","cid":77,"title":"River: evening","duration":3,"owner":{"name":"Cam"},"stat":{"view":12345}}})",
           "application/json");
    answer(q("/x/player/wbi/playurl"), R"({"code":0,"data":{"durl":[{"url":"https://upos-sz.bilivideo.com/v/77.mp4?e=1"}]}})",
           "application/json");
    answer(q("/pin/4242/"), R"(<html><meta content="Bread | Pinterest" property="og:title"><script>{"title":"Sourdough \u0026 rye","v":"https://v1.pinimg.com/videos/mc/720p/e2e.mp4"}</script></html>)",
           "text/html; charset=utf-8");
    answer(q("/harbour/88"), R"(<div class="tgme_widget_message_text js-message_text" dir="auto">Fog <b>rolls</b> in</div><video src="https://cdn4.telesco.pe/file/e2e.mp4?a=1&amp;b=2" class="tgme_widget_message_video js-message_video">)",
           "text/html; charset=utf-8");
    answer(q("/resolve"), R"({"id":31,"title":"Slow tide","duration":3000,"media":{"transcodings":[{"url":"https://api-v2.soundcloud.com/media/31/stream/progressive","format":{"protocol":"progressive"}}]}})",
           "application/json");
    answer(q("/media/31/stream/progressive"), R"({"url":"https://cf-media.sndcdn.com/e2e.mp3?Policy=p"})", "application/json");
    for (const char *path : {"/video/mp4/e2e12.mp4", "/v/77.mp4", "/videos/mc/720p/e2e.mp4", "/file/e2e.mp4", "/e2e.mp3"})
        cdn.serveBytes(q(path), media, "application/octet-stream");

    const PastedLink rows[] = {
        {"https://streamable.com/e2e12", {q("streamable_mp4")}, 0, "Pier jump", "Pier jump.mp4", "/video/mp4/e2e12.mp4", nullptr},
        // The site's media hosts want the video page as Referer.
        {"https://www.bilibili.com/video/BV1e2e", {q("bili_main")}, 0, "River: evening", "River_ evening.mp4", "/v/77.mp4",
         "https://www.bilibili.com/video/BV1e2e"},
        {"https://www.pinterest.com/pin/4242/", {q("pin_video")}, 0, "Sourdough & rye", "Sourdough & rye.mp4",
         "/videos/mc/720p/e2e.mp4", nullptr},
        {"https://t.me/harbour/88", {q("telegram_video")}, 0, "Fog rolls in", "Fog rolls in.mp4", "/file/e2e.mp4", nullptr},
        {"https://soundcloud.com/tides/slow-tide", {q("sc_audio")}, 0, "Slow tide", "Slow tide.mp3", "/e2e.mp3", nullptr},
    };
    for (const PastedLink &row : rows) pasteAndDownload(row, cdn, media);
    // The SoundCloud fetch asked with the configured client id and remembered it.
    EXPECT_EQ(social::rememberedSoundCloudClientId(), scId);
}

} // namespace
