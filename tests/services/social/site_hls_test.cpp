// The HLS formats of the site readers, downloaded end to end: the reader's playlist address and
// Referer go to the HLS engine, which fetches the master playlist, its best variant and the
// segments from a fake CDN; the file must be the variant's segments, byte for byte. Where the
// variant keeps its sound in an audio rendition of its own (as these sites serve most videos), the
// file must have both, for the length of the source.

#include "services/hls/hls_download_engine.h"
#include "services/hls/hls_fixtures.h"
#include "services/social/json_site_fixture.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zorbel;
using namespace zorbel::test::social;
using zorbel::test::hls::kPresentationSeconds;
using zorbel::test::hls::makeSplitPresentation;
using zorbel::test::hls::probedDuration;
using zorbel::test::hls::readFile;
using zorbel::test::hls::runTool;
using zorbel::test::hls::serveDir;
using zorbel::test::hls::streamKinds;
using zorbel::test::hls::tinyVideoInput;
using zorbel::test::hls::writeFile;

namespace {

// An HLS engine of the test's own (it outlives every run the cases leave winding down).
HlsDownloadEngine &hlsEngine() {
    static HlsDownloadEngine engine;
    return engine;
}

// A master playlist with a small and a big variant; the big one is an MPEG-TS made by ffmpeg.
struct Stream {
    // Removed with this object, so the files last as long as the Stream that made them.
    QTemporaryDir root;
    QByteArray reference; // the big variant's segments, in playlist order

    // Builds the folder that the fake CDN serves as it stands: playlist.m3u8 at the top and one
    // folder for each variant, with relative addresses between them.
    Stream() {
        QDir().mkpath(root.path() + "/high");
        QDir().mkpath(root.path() + "/low");
        // A list size of 0 keeps every segment in the playlist. By default ffmpeg keeps only the
        // last few, and the reference would then lack the beginning.
        runTool("ffmpeg", tinyVideoInput() + QStringList{"-c:v", "mpeg2video", "-f", "hls", "-hls_time", "1",
                                                          "-hls_list_size", "0", "-hls_segment_filename", "seg%d.ts",
                                                          "index.m3u8"},
                root.path() + "/high");
        // The playlist gives the order, not the folder: sorted by name, seg10.ts would come before
        // seg2.ts.
        for (const QString &line : QString::fromLatin1(readFile(root.path() + "/high/index.m3u8")).split('\n'))
            if (line.endsWith(".ts")) reference += readFile(root.path() + "/high/" + line.trimmed());
        // Without this check, a failed ffmpeg run could leave an almost empty reference and a
        // comparison that proves little. It throws because gtest's ASSERT macros cannot be used in
        // a constructor.
        if (reference.size() < 1000) throw std::runtime_error("ffmpeg made no segments");
        // These 752 bytes are filler the length of four transport stream packets, not a video. If
        // the engine took this variant, the result could not match the reference.
        writeFile(root.path() + "/low/seg0.ts", QByteArray(188 * 4, 'L'));
        writeFile(root.path() + "/low/index.m3u8",
                  "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3,\nseg0.ts\n#EXT-X-ENDLIST\n");
        // The small variant stands first, so an engine that simply takes the first entry is
        // caught.
        writeFile(root.path() + "/playlist.m3u8",
                  "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=120000,RESOLUTION=32x24\nlow/index.m3u8\n"
                  "#EXT-X-STREAM-INF:BANDWIDTH=640000,RESOLUTION=64x48\nhigh/index.m3u8\n");
    }
};

// How a download ended: ok is set only once the progress stream has run out without an exception.
struct Downloaded {
    bool ok = false;
    QString error;
};

// The stream is taken by value, so the coroutine owns it while suspended. The zorbel:: is needed
// because the plain name would find the struct above.
QCoro::Task<Downloaded> drain(zorbel::Stream<DownloadProgress> progress) {
    Downloaded o;
    try {
        // The progress values are dropped; reading to the end is what carries the download through
        // to its finish or its error.
        while (co_await progress.next()) {
        }
        o.ok = true;
    } catch (...) {
        o.error = errorText(std::current_exception());
    }
    co_return o;
}

// Blocks until the download is over. The format must have an address, as url is read without a
// check, while a missing cookie or Referer is passed on as an empty string. Each test gives its
// own task id, since they all share one engine.
Downloaded downloadFormat(const VideoFormat &f, const QString &output, const QString &taskId) {
    return test::runSync(drain(hlsEngine().download(*f.url, output, taskId, f.cookieHeader.value_or(QString()),
                                                                      f.refererHeader.value_or(QString()))));
}

// Presentations with a separate audio rendition: fragmented MP4 as Vimeo serves it, MPEG-TS as
// Dailymotion does.
struct SplitStreams {
    // Declared before the constructor body runs, so the folder exists when fmp4() and ts() build
    // paths in it.
    QTemporaryDir root;
    QString fmp4() const { return root.path() + "/fmp4"; }
    QString ts() const { return root.path() + "/ts"; }
    SplitStreams() {
        makeSplitPresentation(fmp4(), "fmp4");
        makeSplitPresentation(ts(), "mpegts");
    }
};

class SiteHls : public ::testing::Test {
protected:
    void SetUp() override { S::setLanguage(AppLang::en); }
    // Made on first use and then kept for the whole run, so ffmpeg encodes it once. Tests share
    // the files and must only read them.
    static Stream &stream() {
        static Stream s;
        return s;
    }
    static SplitStreams &split() {
        static SplitStreams s;
        return s;
    }
    // New for each test, so the checks that list this folder see only that test's files.
    QTemporaryDir out;
};

TEST_F(SiteHls, VimeoPlaylistDownloadsWholeFromTheCdn) {
    const QString cdn = QStringLiteral("vod-adaptive-ak.vimeocdn.com");
    FakeSite site(QStringLiteral("vimeo"), {"vimeo.com", "player.vimeo.com", cdn});
    // With this address and the player page both failing, the config answer below is the only
    // source left for the video.
    site.on("vimeo.com", "/api/v2/video/76979871.json", status(404));
    site.on("player.vimeo.com", "/video/76979871", status(403));
    site.on("player.vimeo.com", "/video/76979871/config",
            ok(R"({"request":{"files":{"hls":{"cdns":{"akfire_interconnect_quic":{"url":"https://vod-adaptive-ak.vimeocdn.com/exp=1/76979871/playlist.m3u8?omit=av1"}}}}},"video":{"title":"Tide pools"}})"));
    // The prefix is the folder of the playlist's address, so /exp=1/76979871/playlist.m3u8 is read
    // from playlist.m3u8 in the stream's folder, and the variants resolve below it.
    serveDir(site.server(cdn), "/exp=1/76979871/", stream().root.path());

    const Outcome fetched = fetchLink(QStringLiteral("https://vimeo.com/76979871"));
    ASSERT_TRUE(fetched.info) << fetched.error.toStdString();
    ASSERT_EQ(fetched.info->formats.size(), 1);
    // Refers into fetched, which must stay alive until the download has been started with it.
    const VideoFormat &f = fetched.info->formats[0];
    ASSERT_EQ(f.formatId, "vimeo_hls");
    ASSERT_EQ(f.ext, "ts");

    const QString file = out.path() + "/Tide pools.ts";
    const Downloaded got = downloadFormat(f, file, "task_vimeo_hls");
    ASSERT_TRUE(got.ok) << got.error.toStdString();
    // Equal bytes prove three things at once: the big variant was chosen, no segment is missing or
    // repeated, and their order is kept.
    EXPECT_EQ(readFile(file), stream().reference);
    // Every request to the CDN carried the player's Referer; the small variant was never fetched.
    ASSERT_FALSE(site.server(cdn).requests().isEmpty());
    // The loop covers the playlists as well as the segments, so the Referer must be passed on at
    // every step and not only for the first request.
    for (const auto &r : site.server(cdn).requests()) {
        EXPECT_EQ(r.header("Referer"), "https://player.vimeo.com/") << r.target.toStdString();
        EXPECT_FALSE(r.path.contains("/low/")) << r.target.toStdString();
    }
}

TEST_F(SiteHls, DailymotionAutoPlaylistDownloadsWholeFromTheCdn) {
    const QString cdn = QStringLiteral("cdndirector.dmcdn.net");
    FakeSite site(QStringLiteral("dailymotion"), {"api.dailymotion.com", "www.dailymotion.com", cdn});
    // The API knows nothing of the video, so the format has to come from the player's metadata,
    // whose "auto" entry becomes dm_auto.
    site.on("api.dailymotion.com", "/video/x8kq2vz", status(404));
    site.on("www.dailymotion.com", "/player/metadata/video/x8kq2vz",
            ok(R"({"title":"Harbour lights","qualities":{"auto":[{"type":"application/x-mpegURL","url":"https://cdndirector.dmcdn.net/cdn/manifest/video/x8kq2vz/playlist.m3u8?sec=abc"}]}})"));
    serveDir(site.server(cdn), "/cdn/manifest/video/x8kq2vz/", stream().root.path());

    const Outcome fetched = fetchLink(QStringLiteral("https://www.dailymotion.com/video/x8kq2vz"));
    ASSERT_TRUE(fetched.info) << fetched.error.toStdString();
    ASSERT_EQ(fetched.info->formats.size(), 1);
    const VideoFormat &f = fetched.info->formats[0];
    ASSERT_EQ(f.formatId, "dm_auto");

    const QString file = out.path() + "/Harbour lights.ts";
    const Downloaded got = downloadFormat(f, file, "task_dm_auto");
    ASSERT_TRUE(got.ok) << got.error.toStdString();
    // The sound is not separate here, so the result can be compared byte for byte; the split cases
    // below have to probe the file instead.
    EXPECT_EQ(readFile(file), stream().reference);
    for (const auto &r : site.server(cdn).requests())
        EXPECT_EQ(r.header("Referer"), "https://www.dailymotion.com/") << r.target.toStdString();
}

TEST_F(SiteHls, VimeoPlaylistWithSeparateSoundGivesOneMp4WithBoth) {
    const QString cdn = QStringLiteral("vod-adaptive-ak.vimeocdn.com");
    FakeSite site(QStringLiteral("vimeo"), {"vimeo.com", "player.vimeo.com", cdn});
    site.on("vimeo.com", "/api/v2/video/76979871.json", status(404));
    site.on("player.vimeo.com", "/video/76979871", status(403));
    site.on("player.vimeo.com", "/video/76979871/config",
            ok(R"({"request":{"files":{"hls":{"cdns":{"akfire_interconnect_quic":{"url":"https://vod-adaptive-ak.vimeocdn.com/exp=1/76979871/master.m3u8?omit=av1"}}}}},"video":{"title":"Tide pools"}})"));
    serveDir(site.server(cdn), "/exp=1/76979871/", split().fmp4());

    const Outcome fetched = fetchLink(QStringLiteral("https://vimeo.com/76979871"));
    ASSERT_TRUE(fetched.info) << fetched.error.toStdString();
    ASSERT_EQ(fetched.info->formats.size(), 1);
    const VideoFormat &f = fetched.info->formats[0];
    ASSERT_EQ(f.formatId, "vimeo_hls");

    // The file is asked for as .ts, but the result is expected under .mp4: with fragmented MP4
    // sources the engine changes the extension.
    const Downloaded got = downloadFormat(f, out.path() + "/Tide pools.ts", "task_vimeo_split");
    ASSERT_TRUE(got.ok) << got.error.toStdString();
    const QString file = out.path() + "/Tide pools.mp4";
    // Hidden files are listed too, so a leftover part file or a second output under the .ts name
    // fails the test.
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Tide pools.mp4"});
    EXPECT_EQ(streamKinds(file), QStringList({"video", "audio"}));
    // Half a second of slack allows for rounding at the ends of the streams, yet a result cut well
    // short still fails.
    EXPECT_NEAR(probedDuration(file), kPresentationSeconds, 0.5);
    bool soundFetched = false;
    for (const auto &r : site.server(cdn).requests()) {
        EXPECT_EQ(r.header("Referer"), "https://player.vimeo.com/") << r.target.toStdString();
        // One segment of the audio rendition is enough to show that the sound came from its own
        // playlist.
        soundFetched = soundFetched || r.path.endsWith("/s1_0.m4s");
    }
    EXPECT_TRUE(soundFetched);
}

TEST_F(SiteHls, DailymotionPlaylistWithSeparateSoundGivesOneTransportStreamWithBoth) {
    const QString cdn = QStringLiteral("cdndirector.dmcdn.net");
    FakeSite site(QStringLiteral("dailymotion"), {"api.dailymotion.com", "www.dailymotion.com", cdn});
    site.on("api.dailymotion.com", "/video/x8kq2vz", status(404));
    site.on("www.dailymotion.com", "/player/metadata/video/x8kq2vz",
            ok(R"({"title":"Harbour lights","qualities":{"auto":[{"type":"application/x-mpegURL","url":"https://cdndirector.dmcdn.net/cdn/manifest/video/x8kq2vz/master.m3u8?sec=abc"}]}})"));
    // The same kind of presentation, but with transport stream segments, which decides the
    // container of the result.
    serveDir(site.server(cdn), "/cdn/manifest/video/x8kq2vz/", split().ts());

    const Outcome fetched = fetchLink(QStringLiteral("https://www.dailymotion.com/video/x8kq2vz"));
    ASSERT_TRUE(fetched.info) << fetched.error.toStdString();
    ASSERT_EQ(fetched.info->formats.size(), 1);
    const VideoFormat &f = fetched.info->formats[0];
    ASSERT_EQ(f.formatId, "dm_auto");

    const QString file = out.path() + "/Harbour lights.ts";
    const Downloaded got = downloadFormat(f, file, "task_dm_split");
    ASSERT_TRUE(got.ok) << got.error.toStdString();
    // Unlike the fragmented MP4 case, the requested .ts name is kept, and nothing else may remain
    // beside the file.
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"Harbour lights.ts"});
    // Joining the two renditions rewrites the file, so its streams and length are probed and no
    // reference bytes are compared.
    EXPECT_EQ(streamKinds(file), QStringList({"video", "audio"}));
    EXPECT_NEAR(probedDuration(file), kPresentationSeconds, 0.5);
    for (const auto &r : site.server(cdn).requests())
        EXPECT_EQ(r.header("Referer"), "https://www.dailymotion.com/") << r.target.toStdString();
}

} // namespace
