// One link of each of Facebook, TikTok, Instagram and Threads pasted into the provider's link
// intake, as the URL box does: the fake site's page gives the preview and its formats, the chosen
// format is downloaded from the fake media CDN (both behind the real https hosts) into the
// download folder under the title made a safe file name.

#include <gtest/gtest.h>

#include "core/http_client.h"
#include "providers/intake_fixture.h"
#include "support/test_http_server.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

class SocialIntake : public IntakeFixture {
protected:
    TestHttpServer site; // the sites' web hosts
    TestHttpServer cdn;  // their media hosts
    QByteArray media = patterned(300000);

    void SetUp() override {
        IntakeFixture::SetUp();
        S::setLanguage(AppLang::en);
        provider->settings->autoCategorize = false;
        HttpClient::setHostOverridesForTesting({
            {q("www.facebook.com"), site.origin()},
            {q("www.tiktok.com"), site.origin()},
            {q("www.instagram.com"), site.origin()},
            {q("www.threads.net"), site.origin()},
            {q("video-a.xx.fbcdn.net"), cdn.origin()},
            {q("v16-webapp-prime.tiktok.com"), cdn.origin()},
            {q("scontent.cdninstagram.com"), cdn.origin()},
        });
    }
    void TearDown() override {
        HttpClient::setHostOverridesForTesting({});
        IntakeFixture::TearDown();
    }

    void page(const QString &prefix, QByteArray body) {
        site.routePrefix(prefix, [body](const Request &) { return Response::text(200, body, "text/html; charset=utf-8"); });
    }
};

TEST_F(SocialIntake, PastedLinkShowsItsFormatsAndDownloadsFromTheMediaHost) {
    page(q("/watch/"), R"(<html><script>{"story_name":"Harbour / at dawn: part 1","hd_src":"https:\/\/video-a.xx.fbcdn.net\/v\/e2e-hd.mp4","sd_src":"https:\/\/video-a.xx.fbcdn.net\/v\/e2e-sd.mp4"}</script></html>)");
    page(q("/@dune/video/"), R"(<html><script id="__UNIVERSAL_DATA_FOR_REHYDRATION__" type="application/json">{"__DEFAULT_SCOPE__":{"webapp.video-detail":{"itemInfo":{"itemStruct":{"id":"7301","desc":"Dunes at noon","video":{"width":576,"height":1024,"duration":3,"downloadAddr":"https:\u002F\u002Fv16-webapp-prime.tiktok.com\u002Ftt\u002Fdl.mp4","playAddr":"https:\u002F\u002Fv16-webapp-prime.tiktok.com\u002Ftt\u002Fplay.mp4"}}}}}}</script></html>)");
    page(q("/p/Cabc/embed/captioned/"), R"(<html><script>{"video_url":"https://scontent.cdninstagram.com\/v\/ig-reel.mp4","caption":"Lake swim"}</script></html>)");
    page(q("/reel/Cabc/"), "<html></html>");
    page(q("/@harbour/post/"), R"(<html><head><meta property="og:title" content="Pier in fog" /><meta property="og:video:secure_url" content="https://scontent.cdninstagram.com/v/threads.mp4?a=1&amp;b=2" /></head></html>)");
    for (const char *path : {"/v/e2e-hd.mp4", "/v/e2e-sd.mp4", "/tt/dl.mp4", "/tt/play.mp4", "/v/ig-reel.mp4", "/v/threads.mp4"})
        cdn.serveBytes(q(path), media, "video/mp4");

    const PastedLink rows[] = {
        {"https://www.facebook.com/watch/?v=9001", {q("fb_hd"), q("fb_sd")}, 1, "Harbour / at dawn: part 1",
         "Harbour _ at dawn_ part 1.mp4", "/v/e2e-sd.mp4", "https://www.facebook.com/"},
        // The play address, the clean file, before the watermarked download address.
        {"https://www.tiktok.com/@dune/video/7301", {q("tt_play"), q("tt_dl")}, 0, "Dunes at noon", "Dunes at noon.mp4",
         "/tt/play.mp4", "https://www.tiktok.com/"},
        {"https://www.instagram.com/reel/Cabc/", {q("ig_video")}, 0, "Lake swim", "Lake swim.mp4", "/v/ig-reel.mp4", nullptr},
        {"https://www.threads.net/@harbour/post/DXyz", {q("threads_video")}, 0, "Pier in fog", "Pier in fog.mp4",
         "/v/threads.mp4", nullptr},
    };
    for (const PastedLink &row : rows) pasteAndDownload(row, cdn, media);
}

} // namespace
