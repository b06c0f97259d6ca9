/*
 * Runs Reddit links through the reader against fake hosts and compares the formats, the info and
 * the error text as flat strings. One table varies the link and the post's JSON for posts read
 * without a manifest. A second table keeps the link and varies the post and its manifest, and adds
 * to each format the address of its sound. Both build a new fake site for each case, so the
 * requests counted afterwards belong to that case alone. The last two tests check how a file's
 * folder is found and what a broken connection reports.
 */
#include "services/social/reddit.h"
#include "services/social/reddit_renditions.h"

#include "services/social/json_site_fixture.h"

#include <gtest/gtest.h>

using namespace zorbel;
using namespace zorbel::test::social;

namespace {

const QString kWww = QStringLiteral("www.reddit.com");
const QString kOld = QStringLiteral("old.reddit.com");
const QString kShort = QStringLiteral("redd.it");
// It has no final slash, because ".json" is appended straight to it; a link that ends in a slash
// or in blanks must come down to the same path.
const QString kPostPath = QStringLiteral("/r/aww/comments/1b2c3d/otters_holding_hands");
const QString kJsonPath = kPostPath + QStringLiteral(".json");

// A lower step of an older post without a manifest: a file without sound.
QString ladder(int step, const QString &base = QStringLiteral("https://v.redd.it/k9x2m4")) {
    // The step fills three places at once, the id, the height and the file name: ladder(480) gives
    // reddit_480, 480 and DASH_480.mp4. The first arg() replaces every %1 and the second then
    // fills %2, so the order of the two calls matters.
    return QStringLiteral("reddit_%1|mp4|%1|-|h264|none|-|-|-|-|-|-|%2/DASH_%1.mp4?source=fallback|-|-").arg(step).arg(base);
}

// An older post without a manifest: its fallback file and the steps below its height, no sound.
const QStringList kVideo720 = {
    "reddit_best|mp4|720|1280|h264|none|-|-|-|-|Best|-|https://v.redd.it/k9x2m4/DASH_720.mp4?source=fallback|-|-",
    ladder(480), ladder(360), ladder(240)};
const QString kVideoInfo = QStringLiteral(
    "1b2c3d|Otters holding hands|https://b.thumbs.redditmedia.com/otters.jpg|42|u/riverwatch|-|reddit|social");

// One row of the first table. A row with an error leaves formats and info empty, and they are not
// compared then.
struct Case {
    const char *name;
    QString link;
    QString jsonHost;             // where the post's JSON is asked
    QString jsonPath;
    Answer answer;
    std::optional<Answer> resolve; // the short link's answer, when the link is one
    // The order counts: the best format comes first and the lower steps follow.
    QStringList formats;
    QString info;
    // Empty means that the fetch must succeed.
    QString error;
};

class Reddit : public ::testing::Test {
protected:
    // The expected failures are English texts compared word for word, so the language must be
    // fixed before any fetch.
    void SetUp() override { S::setLanguage(AppLang::en); }
};

TEST_F(Reddit, EachLinkFormAndPostGivesItsFormatsOrText) {
    const QString post = QStringLiteral("https://www.reddit.com/r/aww/comments/1b2c3d/otters_holding_hands/");
    // This post's JSON is expected to lead to an id made from the link, so the same string serves
    // as the link and as the input of fallbackId().
    const QString odd = QStringLiteral("https://www.reddit.com/r/aww/comments/1b2c3d/odd/");
    // Lower steps are expected only where the fallback file is named DASH_<height>.mp4.
    // DASH_1080.mp4 without a stated height gives 1080 and then 720, 480, 360 and 240, while
    // DASH_720.mp4 starts its steps at 480. CMAF_720.mp4, DASH_600_K and a plain name give the
    // fallback file alone, even where the post states a height. When a short link cannot be
    // followed, the JSON is asked of the short host itself, at /1b2c3d.json.
    const std::vector<Case> cases = {
        {"a hosted video without a manifest: the best, then the ladder below its height", post + "?utm_source=share&utm_medium=web", kWww,
         kJsonPath, ok("@post_video.json"), {}, kVideo720, kVideoInfo, {}},
        {"the old host", "https://old.reddit.com/r/aww/comments/1b2c3d/otters_holding_hands/", kOld, kJsonPath,
         ok("@post_video.json"), {}, kVideo720, kVideoInfo, {}},
        {"trailing blanks and no final slash", "https://www.reddit.com/r/aww/comments/1b2c3d/otters_holding_hands  ", kWww,
         kJsonPath, ok("@post_video.json"), {}, kVideo720, kVideoInfo, {}},
        {"a short link followed to the post", "https://redd.it/1b2c3d", kWww, kJsonPath, ok("@post_video.json"),
         redirect(post.toUtf8()), kVideo720, kVideoInfo, {}},
        {"a short link that cannot be followed stays the post address", "https://redd.it/1b2c3d", kShort,
         "/1b2c3d.json", ok("@post_video.json"), dropped(), kVideo720, kVideoInfo, {}},
        {"media's video without height: the height its file is named after, no thumbnail word", post, kWww, kJsonPath,
         ok("@post_video_media_only.json"), {},
         {"reddit_best|mp4|1080|-|h264|none|-|-|-|-|Best|-|https://v.redd.it/k9x2m4/DASH_1080.mp4?source=fallback|-|-",
          ladder(720), ladder(480), ladder(360), ladder(240)},
         "1b2c3d|Otters holding hands|-|7|-|-|reddit|social", {}},
        {"a fallback file not named DASH_<height>.mp4 is the only rendition known", post, kWww, kJsonPath,
         ok(R"([{"data":{"children":[{"data":{"id":"q","secure_media":{"reddit_video":{"fallback_url":"https://v.redd.it/plain","height":240}}}}]}}])"),
         {}, {"reddit_best|mp4|240|-|h264|none|-|-|-|-|Best|-|https://v.redd.it/plain|-|-"},
         "q|Reddit Video|-|-|-|-|reddit|social", {}},
        {"today's name without a manifest: only the fallback file", post, kWww, kJsonPath,
         ok(R"([{"data":{"children":[{"data":{"id":"q","secure_media":{"reddit_video":{"fallback_url":"https://v.redd.it/c7mafx/CMAF_720.mp4?source=fallback","height":720,"width":1280,"has_audio":true}}}}]}}])"),
         {}, {"reddit_best|mp4|720|1280|h264|none|-|-|-|-|Best|-|https://v.redd.it/c7mafx/CMAF_720.mp4?source=fallback|-|-"},
         "q|Reddit Video|-|-|-|-|reddit|social", {}},
        {"a 2018 bitrate name without a manifest: only the fallback file", post, kWww, kJsonPath,
         ok(R"([{"data":{"children":[{"data":{"id":"q","secure_media":{"reddit_video":{"fallback_url":"https://v.redd.it/o2018b/DASH_600_K","height":202,"width":358}}}}]}}])"),
         {}, {"reddit_best|mp4|202|358|h264|none|-|-|-|-|Best|-|https://v.redd.it/o2018b/DASH_600_K|-|-"},
         "q|Reddit Video|-|-|-|-|reddit|social", {}},
        // A GIF moves without sound, in either form.
        {"a link to a .gifv file becomes its .mp4", post, kWww, kJsonPath, ok("@post_gifv.json"), {},
         {"reddit_direct|mp4|-|-|h264|none|-|-|-|-|-|-|https://i.imgur.com/Qw3rTy.mp4|-|-"},
         "9zz8yy|Spinning top|-|-|-|-|reddit|social", {}},
        {"a link to a .gif file", post, kWww, kJsonPath, ok("@post_gif.json"), {},
         {"reddit_direct|gif|-|-|h264|none|-|-|-|-|-|-|https://i.redd.it/spin.gif?width=640&s=ab|-|-"},
         "9zz8yy|Reddit Post|-|-|-|-|reddit|social", {}},
        {"an extension that is no extension falls back to mp4", odd, kWww, "/r/aww/comments/1b2c3d/odd.json",
         ok("@post_odd_extension.json"), {},
         {"reddit_direct|mp4|-|-|h264|aac|-|-|-|-|-|-|https://files.example.org/clip.mp4/..%2Fevil name|-|-"},
         social::fallbackId(odd) + "|Odd file|-|-|-|-|reddit|social", {}},
        {"a link to a page", post, kWww, kJsonPath, ok("@post_link.json"), {}, {}, {}, "Unsupported URL"},
        {"a video still without its fallback address", post, kWww, kJsonPath, ok("@post_video_no_fallback.json"), {}, {},
         {}, "Failed to extract video"},
        {"the JSON refused", post, kWww, kJsonPath, status(403), {}, {}, {}, "Failed to extract video"},
        {"the JSON an object", post, kWww, kJsonPath, ok(R"({"kind":"Listing"})"), {}, {}, {}, "Failed to extract video"},
        {"the JSON an empty list", post, kWww, kJsonPath, ok("[]"), {}, {}, {}, "Failed to extract video"},
        {"no JSON at all", post, kWww, kJsonPath, ok("<html>blocked</html>"), {}, {}, {}, "Failed to extract video"},
        {"a listing without children", post, kWww, kJsonPath, ok(R"([{"data":{"children":[]}}])"), {}, {}, {},
         "Failed to extract video: the answer holds no post"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop, so that the request counts below start from nothing for each
        // case.
        FakeSite site(QStringLiteral("reddit"), {kWww, kOld, kShort});
        // The answer is registered only at the address the case expects, so a reader that asks
        // elsewhere does not get it.
        site.on(c.jsonHost, c.jsonPath, c.answer);
        // The short link is asked on the same host that may later be asked for the JSON, but on a
        // path without ".json".
        if (c.resolve) site.on(kShort, "/1b2c3d", *c.resolve);

        const Outcome got = fetchLink(c.link);

        // Compared for successes too, where the text must be empty; an unexpected failure then
        // shows its own text here.
        EXPECT_EQ(got.error, c.error);
        if (c.error.isEmpty()) {
            // Stops the test here, as the next lines read through the optional.
            ASSERT_TRUE(got.info);
            EXPECT_EQ(describe(got.info->formats), c.formats);
            EXPECT_EQ(describeInfo(*got.info), c.info);
        }
        const auto json = site.requests(c.jsonHost, c.jsonPath);
        // Checked for failures as well: a refused or unreadable answer must not make the reader
        // ask a second time.
        ASSERT_EQ(json.size(), 1);
        // The target includes the query, so this also shows that the link's own query is gone:
        // "?utm_source=share&utm_medium=web" from the first case must not reach the JSON request.
        EXPECT_EQ(json[0].target, (c.jsonPath + QStringLiteral("?raw_json=1")).toUtf8());
        EXPECT_EQ(json[0].header("User-Agent"), "AndroidApp/1.0 (by Zorbel)");
        if (c.resolve) {
            const auto resolve = site.requests(kShort, "/1b2c3d");
            ASSERT_EQ(resolve.size(), 1);
            // Following the short link uses the bare agent name, while the JSON request adds "(by
            // Zorbel)" to it.
            EXPECT_EQ(resolve[0].header("User-Agent"), "AndroidApp/1.0");
        }
    }
}

// Each format with the address of the sound it is joined with ("-": none).
QStringList withSound(const QList<VideoFormat> &formats) {
    QStringList out;
    for (const VideoFormat &f : formats) out << describe(f) + QStringLiteral(" + ") + f.audioUrl.value_or(QStringLiteral("-"));
    return out;
}

// One row of the second table. It has no error field, since each of these posts must yield
// formats, even when its manifest fails.
struct PostCase {
    const char *name;
    const char *post;           // the post's JSON fixture
    // Both the path where the fake host answers and the path checked after the fetch are built
    // from it.
    QString folder;             // its files' folder on v.redd.it
    std::optional<Answer> mpd;  // the manifest's answer; none: nobody asks
    QStringList formats;        // withSound
    QString info;
};

// Today's posts: the renditions their manifest lists, each with the best sound; no rendition above
// the video's own; the HLS master where the manifest cannot be had; nothing guessed.
TEST_F(Reddit, HostedVideosOfferTheRenditionsTheirManifestListsWithTheirSound) {
    // All cases use this one link, though their posts have other ids. The expected info starts
    // with the id from the JSON, such as 1hx7q2, and not with the link's 1b2c3d.
    const QString post = QStringLiteral("https://www.reddit.com/r/aww/comments/1b2c3d/otters_holding_hands/");
    const QString c7 = QStringLiteral("https://v.redd.it/c7mafx/");
    const QString sound128 = c7 + QStringLiteral("CMAF_AUDIO_128.mp4");
    const QString seals = QStringLiteral("1hx7q2|Harbour seals at dusk|https://b.thumbs.redditmedia.com/seals.jpg|31|u/tidewatch|-|reddit|social");
    // The codec field says aac, yet the line ends in " + -": the master playlist brings its own
    // sound, so no separate address is given. The escapes %2C and %3D must come through unchanged,
    // as the address is compared as text.
    const QString hls = QStringLiteral(
        "reddit_best|ts|720|1280|h264|aac|-|-|-|-|Best|-|https://v.redd.it/c7mafx/HLSPlaylist.m3u8?a=1737000000%2CZmFrZS1zaWduYXR1cmU%3D&v=1&f=sd|-|- + -");
    const QString gifHls = QStringLiteral("https://v.redd.it/g1fl0p/HLSPlaylist.m3u8?a=1737000000%2CZmFrZS1zaWduYXR1cmU%3D&v=1&f=sd");
    const QString gifInfo = QStringLiteral("1ja9g1|Spinning top|https://b.thumbs.redditmedia.com/g1fl0p.jpg|4|u/loopmaker|-|reddit|social");
    // The GIF case with a manifest reuses the CMAF post's file under another folder. That post is
    // 480 high, so the 720 rendition is left out and 480 becomes reddit_best. The addresses begin
    // with g1fl0p and not c7mafx, because the file names in the manifest are relative to where it
    // was fetched. In the vertical case the height field holds the shorter side, 720, and the
    // width stays unset.
    const std::vector<PostCase> cases = {
        {"today's CMAF post with sound", "@post_cmaf.json", "c7mafx", ok("@c7mafx.mpd"),
         {"reddit_best|mp4|720|1280|avc1.64001f|mp4a.40.2|-|-|-|-|Best|-|" + c7 + "CMAF_720.mp4|-|- + " + sound128,
          "reddit_480|mp4|480|854|avc1.4d401f|mp4a.40.2|-|-|-|-|-|-|" + c7 + "CMAF_480.mp4|-|- + " + sound128,
          "reddit_360|mp4|360|640|avc1.4d401e|mp4a.40.2|-|-|-|-|-|-|" + c7 + "CMAF_360.mp4|-|- + " + sound128,
          "reddit_270|mp4|270|480|avc1.4d4015|mp4a.40.2|-|-|-|-|-|-|" + c7 + "CMAF_270.mp4|-|- + " + sound128,
          "reddit_220|mp4|220|392|avc1.4d400d|mp4a.40.2|-|-|-|-|-|-|" + c7 + "CMAF_220.mp4|-|- + " + sound128},
         seals},
        {"a vertical video: its shorter side, never 1080 or 1280", "@post_vertical.json", "v3rt1c", ok("@v3rt1c.mpd"),
         {"reddit_best|mp4|720|-|avc1.64001f|mp4a.40.2|-|-|-|-|Best|-|https://v.redd.it/v3rt1c/CMAF_720.mp4|-|- + https://v.redd.it/v3rt1c/CMAF_AUDIO_128.mp4",
          "reddit_480|mp4|480|-|avc1.4d401f|mp4a.40.2|-|-|-|-|-|-|https://v.redd.it/v3rt1c/CMAF_480.mp4|-|- + https://v.redd.it/v3rt1c/CMAF_AUDIO_128.mp4",
          "reddit_360|mp4|360|-|avc1.4d401e|mp4a.40.2|-|-|-|-|-|-|https://v.redd.it/v3rt1c/CMAF_360.mp4|-|- + https://v.redd.it/v3rt1c/CMAF_AUDIO_128.mp4"},
         "1hy0v3|Stairwell echo|https://b.thumbs.redditmedia.com/stairs.jpg|12|u/stepcount|-|reddit|social"},
        {"a small 2018 post with bitrate names", "@post_2018.json", "o2018b", ok("@o2018b.mpd"),
         {"reddit_best|mp4|202|358|avc1.4d401e|mp4a.40.2|-|-|-|-|Best|-|https://v.redd.it/o2018b/DASH_600_K|-|- + https://v.redd.it/o2018b/audio"},
         "8k2f1a|Cat meets cucumber|-|9|u/oldtimer|-|reddit|social"},
        {"a post without sound: video only", "@post_silent.json", "s1l3nt", ok("@s1l3nt.mpd"),
         {"reddit_best|mp4|480|854|avc1.4d401f|none|-|-|-|-|Best|-|https://v.redd.it/s1l3nt/CMAF_480.mp4|-|- + -",
          "reddit_360|mp4|360|640|avc1.4d401e|none|-|-|-|-|-|-|https://v.redd.it/s1l3nt/CMAF_360.mp4|-|- + -"},
         "1hz5s9|Timelapse of the bay|https://b.thumbs.redditmedia.com/bay.jpg|20|u/quietlens|-|reddit|social"},
        {"the manifest refused: the HLS master, whose sound the engine joins", "@post_cmaf.json", "c7mafx", status(403), {hls}, seals},
        {"the manifest no manifest: the HLS master", "@post_cmaf.json", "c7mafx", ok("<html>rate limited</html>"), {hls}, seals},
        {"the manifest without a video: the HLS master", "@post_cmaf.json", "c7mafx",
         ok(R"(<MPD><Period><AdaptationSet mimeType="audio/mp4"><Representation id="a"><BaseURL>CMAF_AUDIO_128.mp4</BaseURL></Representation></AdaptationSet></Period></MPD>)"),
         {hls}, seals},
        {"the 2018 post's manifest refused: its HLS master", "@post_2018.json", "o2018b", status(404),
         {"reddit_best|ts|202|358|h264|aac|-|-|-|-|Best|-|https://v.redd.it/o2018b/HLSPlaylist.m3u8|-|- + -"},
         "8k2f1a|Cat meets cucumber|-|9|u/oldtimer|-|reddit|social"},
        // A GIF post without has_audio has no sound, even where its manifest would list one; a
        // post that says neither leaves its sound unsaid.
        {"a GIF post's manifest refused: its HLS master, without sound", "@post_gif_hosted.json", "g1fl0p", status(403),
         {"reddit_best|ts|480|480|h264|none|-|-|-|-|Best|-|" + gifHls + "|-|- + -"}, gifInfo},
        {"a GIF post's manifest with a sound: the pictures alone", "@post_gif_hosted.json", "g1fl0p", ok("@c7mafx.mpd"),
         {"reddit_best|mp4|480|854|avc1.4d401f|none|-|-|-|-|Best|-|https://v.redd.it/g1fl0p/CMAF_480.mp4|-|- + -",
          "reddit_360|mp4|360|640|avc1.4d401e|none|-|-|-|-|-|-|https://v.redd.it/g1fl0p/CMAF_360.mp4|-|- + -",
          "reddit_270|mp4|270|480|avc1.4d4015|none|-|-|-|-|-|-|https://v.redd.it/g1fl0p/CMAF_270.mp4|-|- + -",
          "reddit_220|mp4|220|392|avc1.4d400d|none|-|-|-|-|-|-|https://v.redd.it/g1fl0p/CMAF_220.mp4|-|- + -"},
         gifInfo},
        {"a post silent on its sound: the HLS master says nothing of it", "@post_sound_unsaid.json", "n0s4yd", status(403),
         {"reddit_best|ts|720|1280|h264|-|-|-|-|-|Best|-|https://v.redd.it/n0s4yd/HLSPlaylist.m3u8?a=1737000000%2CZmFrZS1zaWduYXR1cmU%3D&v=1&f=sd|-|- + -"},
         "1jb0n5|Rain on the window|https://b.thumbs.redditmedia.com/n0s4yd.jpg|15|u/dripdrop|-|reddit|social"},
    };
    for (const PostCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The file host is faked too, so that any request for a video file would be seen and
        // counted.
        FakeSite site(QStringLiteral("reddit"), {kWww, QStringLiteral("v.redd.it")});
        // The post is always served at the same path, whatever id its JSON holds.
        site.on(kWww, kJsonPath, ok(c.post));
        if (c.mpd) site.on(QStringLiteral("v.redd.it"), "/" + c.folder + "/DASHPlaylist.mpd", *c.mpd);

        const Outcome got = fetchLink(post);

        // Compared with an empty string rather than tested for success, so that a failure prints
        // its text.
        ASSERT_EQ(got.error, QString());
        ASSERT_TRUE(got.info);
        EXPECT_EQ(withSound(got.info->formats), c.formats);
        EXPECT_EQ(describeInfo(*got.info), c.info);
        // The manifest is asked once, at the address the post gives; nothing else of the video's.
        const auto asked = site.server(QStringLiteral("v.redd.it")).requests();
        // This counts every request to the file host. In the cases that fall back to HLS it also
        // proves that the reader hands out the master playlist's address without fetching it.
        ASSERT_EQ(asked.size(), 1);
        // The path leaves out the query, so a manifest address with parameters matches as well.
        EXPECT_EQ(asked[0].path, "/" + c.folder + "/DASHPlaylist.mpd");
    }
}

// The folder of a video's files, whatever Reddit named the fallback file.
TEST_F(Reddit, TheBaseOfEveryFileNameIsTheVideosFolder) {
    // The folder ends at the last slash of the path, and a slash in the query must not count:
    // "DASH_2_4_M?source=fallback/x" still gives the folder o2018b. An address with a host but no
    // path comes back whole and is not cut at the slashes after "https:".
    const struct {
        const char *fallback, *base;
    } cases[] = {
        {"https://v.redd.it/c7mafx/CMAF_720.mp4?source=fallback", "https://v.redd.it/c7mafx"},
        {"https://v.redd.it/k9x2m4/DASH_1080.mp4?source=fallback", "https://v.redd.it/k9x2m4"},
        {"https://v.redd.it/o2018b/DASH_600_K", "https://v.redd.it/o2018b"},
        {"https://v.redd.it/o2018b/DASH_2_4_M?source=fallback/x", "https://v.redd.it/o2018b"},
        {"https://v.redd.it", "https://v.redd.it"},
    };
    // Calls the helper directly, so no fake site is needed.
    for (const auto &c : cases) EXPECT_EQ(social::reddit::baseOf(QString::fromUtf8(c.fallback)), QString::fromUtf8(c.base)) << c.fallback;
}

TEST_F(Reddit, AFailingJsonRequestEndsTheReaderWithItsText) {
    FakeSite site(QStringLiteral("reddit"), {kWww, kOld, kShort});
    // The connection breaks without any HTTP status. This is a different failure from the refused
    // JSON above, whose text has no detail.
    site.on(kWww, kJsonPath, dropped());
    const Outcome got = fetchLink(QStringLiteral("https://www.reddit.com/r/aww/comments/1b2c3d/otters_holding_hands/"));
    EXPECT_TRUE(got.error.startsWith(QStringLiteral("Failed to extract video: "))) << got.error.toStdString();
    // Matching the prefix is not enough: some text must follow it, but its wording is left open
    // because it comes from the failed request.
    EXPECT_GT(got.error.size(), QStringLiteral("Failed to extract video: ").size());
}

} // namespace
