/*
 * Pins the behaviour of the video description and its formats: how one is built from a plain file
 * or a social media link, what texts it shows for sizes, lengths and qualities, and how it is
 * written to JSON and read back. Most tests walk a table of inputs with the exact text expected,
 * so a changed threshold or rounding shows up as a single failing row. Optional values matter
 * throughout: absent, zero and empty are different inputs with different results. The JSON tests
 * compare whole dumps, which also fixes the order of keys and the way numbers are written. The
 * last tests cover the preset quality choices and their identity.
 */
#include "models/video_info.h"

#include "l10n/strings.h"

#include <QHash>
#include <QSet>
#include <gtest/gtest.h>

#include <unordered_set>

using namespace zorbel;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

// Builds a format in which only the codecs and the extension vary. The fixed id "137" is not just
// filler: the quality label falls back to it when nothing else is known, and the JSON dumps expect
// it.
VideoFormat codecs(std::optional<QString> vcodec, std::optional<QString> acodec, QString ext = q("mp4")) {
    VideoFormat f;
    f.formatId = q("137");
    f.ext = std::move(ext);
    f.vcodec = std::move(vcodec);
    f.acodec = std::move(acodec);
    return f;
}

} // namespace

TEST(VideoInfoDirect, BuildsThePreviewOfAPlainFile) {
    const VideoInfo info = VideoInfo::forDirectDownload(q("Report.PDF"), 1048576, q("https://example.com/files/Report.PDF"));
    EXPECT_EQ(info.id, q("137194709"));
    EXPECT_EQ(info.title, q("Report.PDF"));
    // The size text travels in viewCount for a plain file. 1048576 bytes is exactly 1024 * 1024,
    // and a unit changes only above its limit, so the text stays in KB.
    EXPECT_EQ(info.viewCount, q("1024 KB"));
    EXPECT_TRUE(info.isDirect);
    EXPECT_FALSE(info.isYouTube);
    EXPECT_FALSE(info.isSocialMedia);
    // An optional in a condition tests presence, not value, so this fails if any of them is set,
    // even to 0 or to an empty string.
    EXPECT_FALSE(info.thumbnail || info.duration || info.uploader || info.platform || info.deliverableHeights);
    // Fatal on purpose: front() on an empty list below would be undefined.
    ASSERT_EQ(info.formats.size(), 1);
    const VideoFormat &f = info.formats.front();
    EXPECT_EQ(f.formatId, q("direct"));
    EXPECT_EQ(f.ext, q("pdf"));
    EXPECT_EQ(f.filesize, 1048576);
    EXPECT_EQ(f.formatNote, S::directDownload());
    EXPECT_FALSE(f.height || f.width || f.vcodec || f.acodec || f.filesizeApprox || f.tbr || f.fps || f.quality || f.url);
}

// A missing size stays missing: there is neither a filesize nor a size text. A name without a
// point gives an empty extension rather than the whole name.
TEST(VideoInfoDirect, NameWithoutPointAndNoSize) {
    const VideoInfo info = VideoInfo::forDirectDownload(q("README"), std::nullopt, q("a"));
    EXPECT_EQ(info.formats.front().ext, QString());
    EXPECT_FALSE(info.formats.front().filesize);
    EXPECT_FALSE(info.viewCount);
    // Only the part after the last point counts, in lower case: "archive.tar.GZ" gives "gz", not
    // "tar.gz".
    EXPECT_EQ(VideoInfo::forDirectDownload(q("archive.tar.GZ"), 0, q("a")).formats.front().ext, q("gz"));
}

TEST(VideoInfoDirect, IdIsTheStableOneAtATimeHashOfTheUrl) {
    // Expected values computed independently of this code; they must never change between runs or
    // builds, since stored plain-file ids depend on them.
    const struct {
        const char *url;
        const char *id;
    } cases[] = {
        {"https://example.com/files/Report.PDF", "137194709"},
        {"a", "170824770"},
        {"", "1"},                               // a zero hash becomes 1
        {"https://例え.jp/😀.zip", "541989324"}, // UTF-16 code units, surrogates included
    };
    for (const auto &c : cases) EXPECT_EQ(VideoInfo::forDirectDownload(q("f"), std::nullopt, q(c.url)).id, q(c.id)) << c.url;
    // The hash stays below 2^30 = 1073741824, so an id has at most ten digits and the value fits a
    // signed 32-bit integer.
    for (const auto &c : cases) EXPECT_LT(VideoInfo::urlHash(q(c.url)), 1u << 30);
}

TEST(VideoInfoSocial, SetsTheSocialKind) {
    const VideoInfo info = VideoInfo::forSocialMedia({codecs(q("avc1"), q("mp4a"))}, q("xyz"), q("tiktok"), q("Clip"), 42);
    EXPECT_TRUE(info.isSocialMedia);
    EXPECT_FALSE(info.isDirect || info.isYouTube);
    EXPECT_EQ(info.platform, q("tiktok"));
    EXPECT_EQ(info.duration, 42);
    // The arguments left out at the end of the call must come through as absent, not as empty
    // strings.
    EXPECT_FALSE(info.thumbnail || info.uploader || info.viewCount);
    EXPECT_EQ(info.formats.size(), 1);
}

// Each limit belongs to the smaller unit: 1024 is still "1024 B" and 1073741824 still "1024.0 MB",
// while one byte more gives "1.0 GB". B and KB have no decimals, MB and GB have one. Halves go up:
// 1536 / 1024 = 1.5 gives "2 KB", and 1310720 / 1048576 = 1.25 gives "1.3 MB".
TEST(VideoInfoSize, FmtSizeFollowsTheSizeTextRule) {
    const std::pair<qint64, const char *> cases[] = {
        {1024, "1024 B"},        {1536, "2 KB"},          {1048576, "1024 KB"}, {1310720, "1.3 MB"},
        {1073741824, "1024.0 MB"}, {1073741825, "1.0 GB"}, {0, "0 B"},
    };
    for (auto [bytes, text] : cases) EXPECT_EQ(VideoInfo::_fmtSize(bytes), q(text)) << bytes;
}

// The limits are those of _fmtSize, but MB is shown without a decimal here, so the two must not be
// merged: 1073741824 bytes is "1024 MB" in a label and "1024.0 MB" there. An unknown size is "~",
// which keeps it apart from a known size.
TEST(VideoFormatLabels, SizeLabelHasItsOwnRule) {
    const struct {
        std::optional<qint64> filesize, approx;
        const char *label;
    } cases[] = {
        {std::nullopt, std::nullopt, "~"},
        {1073741824, std::nullopt, "1024 MB"}, // no decimal for MB
        {1073741825, std::nullopt, "1.0 GB"},
        {1610612736, std::nullopt, "1.5 GB"},
        {1572864, std::nullopt, "2 MB"},       // 1.5 MB: halves go up
        {1048576, std::nullopt, "1024 KB"},
        {1025, std::nullopt, "1 KB"},
        {1024, std::nullopt, "1024 B"},
        {std::nullopt, 5242880, "5 MB"},       // the approximate size when no exact one
        {2048, 5242880, "2 KB"},               // the exact size wins
    };
    for (const auto &c : cases) {
        VideoFormat f;
        f.filesize = c.filesize;
        f.filesizeApprox = c.approx;
        EXPECT_EQ(f.sizeLabel(), q(c.label)) << c.label;
    }
}

// The label takes the first thing it finds: the height, then the note, then "Audio" for a format
// with sound alone, then the format id. That is why the row with both 720 and "hd" shows "720p
// 31fps" and drops the note.
TEST(VideoFormatLabels, QualityLabelWithTheFrameRateRule) {
    const struct {
        std::optional<qint64> height;
        // The rate is compared before it is cut to a whole number: 31.0 adds nothing, yet 31.5
        // adds "31fps". It is cut, not rounded, so 59.94 shows as 59.
        std::optional<double> fps;
        std::optional<QString> vcodec, acodec, note;
        const char *label;
    } cases[] = {
        {1080, std::nullopt, q("avc1"), q("none"), std::nullopt, "1080p"},
        {1080, 60.0, q("avc1"), q("none"), std::nullopt, "1080p 60fps"},
        {720, 59.94, q("avc1"), q("none"), std::nullopt, "720p 59fps"},
        {720, 31.0, q("avc1"), q("none"), std::nullopt, "720p"},
        {720, 30.0, q("avc1"), q("none"), std::nullopt, "720p"},
        {720, 31.5, q("avc1"), q("none"), q("hd"), "720p 31fps"},
        {std::nullopt, std::nullopt, q("none"), q("opus"), q("medium"), "medium"},
        {std::nullopt, std::nullopt, q("none"), q("opus"), std::nullopt, "Audio"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, q("Direct download"), "Direct download"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "137"},
    };
    for (const auto &c : cases) {
        VideoFormat f = codecs(c.vcodec, c.acodec);
        f.height = c.height;
        f.fps = c.fps;
        f.formatNote = c.note;
        EXPECT_EQ(f.qualityLabel(), q(c.label)) << c.label;
    }
}

// An absent codec and the text "none" both count as no codec, so a format with neither is of no
// kind at all. The codec label prefers the video codec, then the audio codec, each cut at its
// first point ("avc1.640028" gives "avc1"), and ends with the extension in capitals.
TEST(VideoFormatLabels, KindsAndCodecLabel) {
    const struct {
        std::optional<QString> vcodec, acodec;
        bool audioOnly, videoOnly, combined;
        const char *codec;
    } cases[] = {
        {q("none"), q("opus"), true, false, false, "opus"},
        {std::nullopt, q("mp4a.40.2"), true, false, false, "mp4a"},
        {q("avc1.640028"), q("none"), false, true, false, "avc1"},
        {q("vp9"), std::nullopt, false, true, false, "vp9"},
        {q("avc1.4d401f"), q("mp4a.40.2"), false, false, true, "avc1"},
        {q("none"), std::nullopt, false, false, false, "WEBM"},
        {std::nullopt, std::nullopt, false, false, false, "WEBM"},
    };
    for (const auto &c : cases) {
        const VideoFormat f = codecs(c.vcodec, c.acodec, q("webm"));
        EXPECT_EQ(f.isAudioOnly(), c.audioOnly) << c.codec;
        EXPECT_EQ(f.isVideoOnly(), c.videoOnly) << c.codec;
        EXPECT_EQ(f.isCombined(), c.combined) << c.codec;
        EXPECT_EQ(f.codecLabel(), q(c.codec));
    }
}

// Hours appear from 3600 seconds on: 3599 is "59:59" and 3600 is "01:00:00". 3725 = 1 * 3600 + 2 *
// 60 + 5 gives "01:02:05". The hours are padded to two digits but not limited to them, as 360000
// shows. An unknown length is empty text, whereas a length of 0 is "00:00".
TEST(VideoInfoDuration, FormatsMinutesOrHours) {
    const std::pair<std::optional<qint64>, const char *> cases[] = {
        {std::nullopt, ""}, {0, "00:00"}, {7, "00:07"}, {59, "00:59"}, {60, "01:00"}, {3599, "59:59"},
        {3600, "01:00:00"}, {3725, "01:02:05"}, {360000, "100:00:00"},
    };
    for (auto [secs, text] : cases) {
        VideoInfo info;
        info.duration = secs;
        EXPECT_EQ(info.durationFormatted(), q(text)) << text;
    }
}

TEST(VideoInfoDeliver, AbsentListMeansEveryHeight) {
    VideoInfo info;
    EXPECT_TRUE(info.canDeliver(2160));
    info.deliverableHeights = QList<qint64>{360, 720};
    EXPECT_TRUE(info.canDeliver(720));
    EXPECT_FALSE(info.canDeliver(1080));
    // An empty list that is present means that no height can be had, the opposite of an absent
    // list. Code that treats the two alike would offer every height here.
    info.deliverableHeights = QList<qint64>{};
    EXPECT_FALSE(info.canDeliver(360));
}

TEST(VideoInfoJson, WritesKeysInOrderAndOnlyPresentOptionals) {
    VideoFormat f = codecs(q("avc1"), q("mp4a.40.2"));
    f.height = 1080;
    f.width = 1920;
    f.filesize = 1000;
    f.filesizeApprox = 2000;
    f.tbr = 2500;
    f.fps = 30;
    f.formatNote = q("1080p");
    f.quality = 7;
    // The stream address, both headers and the list of heights are filled in so that the exact
    // comparison below fails if any of them gets into the output.
    f.url = q("https://cdn.example/v");
    f.refererHeader = q("https://site.example/");
    f.cookieHeader = q("sid=secret");
    VideoInfo info = VideoInfo::forSocialMedia({f, codecs(std::nullopt, std::nullopt)}, q("v1"), q("vimeo"), q("Talk"),
                                               75, q("https://img.example/t.jpg"), q("Ann"), q("1.2K views"));
    info.deliverableHeights = QList<qint64>{1080};
    // Whole numbers and reals are told apart in the text: duration, height and sizes have no
    // point, while tbr, fps and quality are written as 2500.0, 30.0 and 7.0 even when whole. The
    // second format shows that its absent codecs leave no key behind, not even null.
    EXPECT_EQ(json::dump(info.toJson()),
              QByteArray(R"({"id":"v1","title":"Talk","thumbnail":"https://img.example/t.jpg","duration":75,)"
                         R"("uploader":"Ann","viewCount":"1.2K views","isDirect":false,"isYouTube":false,)"
                         R"("isSocialMedia":true,"platform":"vimeo","formats":[)"
                         R"({"format_id":"137","ext":"mp4","height":1080,"width":1920,"vcodec":"avc1",)"
                         R"("acodec":"mp4a.40.2","filesize":1000,"filesize_approx":2000,"tbr":2500.0,"fps":30.0,)"
                         R"("format_note":"1080p","quality":7.0},{"format_id":"137","ext":"mp4"}]})"));

    const VideoInfo bare = VideoInfo::forDirectDownload(q("README"), std::nullopt, q("a"));
    // The extension is not optional, so it is written even when empty, while the missing size
    // leaves out both filesize and viewCount.
    EXPECT_EQ(json::dump(bare.toJson()),
              QByteArray(R"({"id":"170824770","title":"README","isDirect":true,"isYouTube":false,"isSocialMedia":false,)"
                         R"("formats":[{"format_id":"direct","ext":"","format_note":"Direct download"}]})"));
}

TEST(VideoInfoJson, RoundTripsWithoutTheStreamUrlAndHeights) {
    VideoFormat f = codecs(q("avc1"), q("none"));
    f.height = 720;
    f.fps = 59.94;
    f.url = q("https://cdn.example/v");
    VideoInfo info = VideoInfo::forSocialMedia({f}, q("v1"), q("x"), q("T"), 10);
    info.deliverableHeights = QList<qint64>{720};
    const VideoInfo back = VideoInfo::fromStoredJson(info.toJson());
    // Equal dumps only prove that the written keys survive. What toJson leaves out cannot show
    // here and is checked separately below.
    EXPECT_EQ(json::dump(back.toJson()), json::dump(info.toJson()));
    EXPECT_FALSE(back.deliverableHeights);
    ASSERT_EQ(back.formats.size(), 1);
    EXPECT_FALSE(back.formats.front().url);
    // Compared exactly, so the number must be written with enough digits to read back as the same
    // double.
    EXPECT_EQ(back.formats.front().fps, 59.94);
}

// Entries of the list that are not objects (3, "x" and null) are skipped, so five entries give two
// formats in their old order. Missing ids and extensions become empty text, a missing title
// becomes "Unknown", and null counts as absent. stream_url is read although toJson does not write
// it.
TEST(VideoInfoJson, ReadsStoredObjectsTolerantly) {
    const Json stored = json::parse(R"({"formats":[3,"x",{"format_id":"a","stream_url":"https://s/1","tbr":5,"fps":null},)"
                                    R"(null,{"ext":"m4a"}]})");
    const VideoInfo info = VideoInfo::fromStoredJson(stored);
    EXPECT_EQ(info.id, QString());
    EXPECT_EQ(info.title, q("Unknown"));
    EXPECT_FALSE(info.isDirect || info.isYouTube || info.isSocialMedia);
    ASSERT_EQ(info.formats.size(), 2);
    EXPECT_EQ(info.formats[0].formatId, q("a"));
    EXPECT_EQ(info.formats[0].ext, QString());
    EXPECT_EQ(info.formats[0].url, q("https://s/1"));
    EXPECT_EQ(info.formats[0].tbr, 5.0); // an integer counts as a real
    EXPECT_FALSE(info.formats[0].fps);
    EXPECT_EQ(info.formats[1].ext, q("m4a"));
    EXPECT_EQ(info.formats[1].formatId, QString());
    EXPECT_TRUE(VideoInfo::fromStoredJson(json::parse("{}")).formats.isEmpty());
}

// A field that is present with the wrong kind fails the whole read, inside a format as well as at
// the top. Whole-number fields refuse 12.0 and 720.0, although a real field such as tbr accepts
// the integer 5. So tolerance covers what is missing or null and list entries that are no objects,
// not mistyped fields.
TEST(VideoInfoJson, WrongKindsFail) {
    const char *cases[] = {
        R"({"title":5})",
        R"({"duration":12.0})",
        R"({"duration":"12"})",
        R"({"isDirect":"true"})",
        R"({"formats":{}})",
        R"({"platform":1})",
        R"({"formats":[{"height":720.0}]})",
        R"({"formats":[{"vcodec":1}]})",
        R"({"formats":[{"fps":"60"}]})",
        R"({"formats":[{"stream_url":false}]})",
        R"([])",
    };
    for (const char *text : cases) EXPECT_THROW(VideoInfo::fromStoredJson(json::parse(text)), JsonTypeError) << text;
}

TEST(QualityOptions, PresetsInOrderWithLocalisedLabels) {
    const QList<QualityOption> presets = QualityOption::presets();
    const struct {
        QString label;
        const char *id;
        bool audio;
        std::optional<int> height;
    } expected[] = {
        {S::bestQuality4K(), "best_4k", false, 2160}, {q("1080p HD"), "best_1080", false, 1080},
        {q("720p HD"), "best_720", false, 720},       {q("480p"), "best_480", false, 480},
        {q("360p"), "best_360", false, 360},          {S::audioOnlyM4A(), "audio_only", true, std::nullopt},
    };
    // Fatal, because the loop below indexes presets by the length of the expected table.
    ASSERT_EQ(presets.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(presets[qsizetype(i)].label, expected[i].label);
        EXPECT_EQ(presets[qsizetype(i)].id, q(expected[i].id));
        EXPECT_EQ(presets[qsizetype(i)].isAudioOnly, expected[i].audio);
        EXPECT_EQ(presets[qsizetype(i)].height, expected[i].height);
    }
    EXPECT_EQ(S::bestQuality4K(), q("Best Quality (4K)"));

    // A new list on every call: changing one leaves the next untouched.
    QList<QualityOption> mine = QualityOption::presets();
    mine[0].label = q("changed");
    EXPECT_EQ(QualityOption::presets()[0].label, S::bestQuality4K());
}

// a and b share an id and differ in everything else; c shares all but the id with a. Equal options
// must have equal hashes in both qHash and std::hash, or the Qt and standard sets would keep a and
// b as two entries. With three options put in, each set must hold two.
TEST(QualityOptions, EqualAndHashedByIdAlone) {
    const QualityOption a{q("One"), q("best_720"), false, 720};
    const QualityOption b{q("Other"), q("best_720"), true, std::nullopt};
    const QualityOption c{q("One"), q("best_480"), false, 720};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_EQ(std::hash<QualityOption>()(a), std::hash<QualityOption>()(b));
    EXPECT_EQ(QSet<QualityOption>({a, b, c}).size(), 2);
    EXPECT_EQ((std::unordered_set<QualityOption>{a, b, c}.size()), 2u);
}
