/*
 * Pins the printed text, JSON form, ordering and error texts of the stream value types, then the
 * reading of a player format from JSON, the stream records and the table printed for a list of
 * them. The format tests go through one helper that parses a JSON literal and hands back a
 * provider whose fields are read on demand. The record tests share four small builders with fixed
 * tags, sizes and bitrates, so the expected lines further down depend on the numbers in those
 * builders. Changing a builder therefore means reworking the text, JSON, table and manifest
 * expectations together.
 */
#include <gtest/gtest.h>

#include "youtube_client/common/errors.h"
#include "youtube_client/videos/streams/hls_stream_info.h"
#include "youtube_client/videos/streams/stream_info_provider.h"
#include "youtube_client/videos/streams/stream_manifest.h"

using namespace zorbel;

namespace {

const VideoId kId(QStringLiteral("dQw4w9WgXcQ"));

// Units step by 1024, and the unit is chosen before rounding to two decimals: 1048575 bytes is
// still below one MB, so it prints as 1024.00 KB and not as 1.00 MB. The pair 1152 and -1152 pins
// the half case. 1152 / 1024 is exactly 1.125 and gives 1.13, while the negative gives -1.12, so a
// half goes towards the larger number and not away from zero.
TEST(StreamValues, UnitTexts) {
    const std::pair<qint64, const char *> sizes[] = {{0, "0.00 B"},           {500, "500.00 B"},        {1023, "1023.00 B"},
                                                     {1024, "1.00 KB"},       {1152, "1.13 KB"},        {1536, "1.50 KB"},
                                                     {1048576, "1.00 MB"},    {1073741824, "1.00 GB"},  {1048575, "1024.00 KB"},
                                                     {-1152, "-1.12 KB"}};
    for (const auto &[bytes, text] : sizes) EXPECT_EQ(FileSize(bytes).toString(), QString::fromUtf8(text)) << bytes;
    // 3000000 / 1048576 is about 2.861, which shows that bitrates divide by 1024 steps as sizes
    // do, not by 1000.
    EXPECT_EQ(Bitrate(3000000).toString(), QStringLiteral("2.86 Mbit/s"));
    EXPECT_EQ(Bitrate(1023).toString(), QStringLiteral("1023.00 Bit/s"));
    // The cast comes before the shift because 5 << 30 does not fit a 32-bit int.
    EXPECT_EQ(Bitrate(qint64(5) << 30).toString(), QStringLiteral("5.00 Gbit/s"));
    EXPECT_DOUBLE_EQ(FileSize(1572864).totalMegaBytes(), 1.5);
    EXPECT_EQ(Framerate(30).toString(), QStringLiteral("30fps"));
}

TEST(StreamValues, OrderEqualityAndJson) {
    EXPECT_LT(VideoResolution(1280, 720), VideoResolution(1920, 1080));
    // Both have the width 1920, so the height has to take part in the comparison; an order by
    // width alone would call them equal.
    EXPECT_LT(VideoResolution(1920, 800), VideoResolution(1920, 1080));
    EXPECT_EQ(VideoResolution(1920, 1080), VideoResolution(1920, 1080));
    EXPECT_EQ(VideoResolution(1920, 1080).compareTo(VideoResolution(1920, 1080)), 0);
    EXPECT_EQ(qHash(VideoResolution(1920, 1080)), qHash(VideoResolution(1920, 1080)));
    // The dumps are compared byte for byte, so the order of the keys counts too. "width" before
    // "height" is not alphabetical, which means that the JSON type has to keep the order of
    // insertion.
    EXPECT_EQ(json::dump(VideoResolution(1920, 1080).toJson()), QByteArray(R"({"width":1920,"height":1080})"));
    EXPECT_EQ(json::dump(FileSize(5).toJson()), QByteArray(R"({"totalBytes":5})"));
    EXPECT_EQ(json::dump(Bitrate(5).toJson()), QByteArray(R"({"bitsPerSecond":5})"));
    const AudioTrack track(QStringLiteral("English"), QStringLiteral("en.4"), true);
    EXPECT_EQ(track.toString(), QStringLiteral("AudioTrack(displayName: English, id: en.4, audioIsDefault: true)"));
    EXPECT_EQ(json::dump(track.toJson()), QByteArray(R"({"displayName":"English","id":"en.4","audioIsDefault":true})"));
    EXPECT_EQ(track, AudioTrack(QStringLiteral("English"), QStringLiteral("en.4"), true));
}

TEST(StreamValues, ContainerParse) {
    // Upper case is accepted and leads to the same value as the lower case name.
    EXPECT_EQ(StreamContainer::parse(QStringLiteral("MP4")), StreamContainer::mp4);
    EXPECT_EQ(StreamContainer::parse(QStringLiteral("m3u8")).name(), QStringLiteral("m3u8"));
    try {
        StreamContainer::parse(QStringLiteral("ts"));
        // FAIL records the failure and returns from the test. It is needed because a parse that
        // does not throw would otherwise skip the catch block and pass unnoticed.
        FAIL() << "ts accepted";
    } catch (const ArgumentError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Valid values: mp4, webm, 3gpp"));
        EXPECT_EQ(e.name(), QStringLiteral("name"));
        EXPECT_EQ(e.invalidValue(), QStringLiteral("ts"));
    }
}

TEST(StreamValues, VideoQualityTable) {
    EXPECT_EQ(VideoQualityUtil::label(VideoQuality::high1080), QStringLiteral("1080p"));
    EXPECT_EQ(VideoQualityUtil::label(VideoQuality::unknown), QStringLiteral("Unknown"));
    EXPECT_EQ(VideoQualityUtil::toVideoResolution(VideoQuality::low240), VideoResolution(426, 240));
    EXPECT_EQ(VideoQualityUtil::toVideoResolution(VideoQuality::high3072), VideoResolution(4096, 3072));
    EXPECT_EQ(videoQualityText(VideoQuality::high1440), QStringLiteral("VideoQuality.high1440"));
    EXPECT_EQ(videoQualityFromString(QStringLiteral("medium480")), VideoQuality::medium480);
    // 99 is cast into the enum to get a value without a row in the resolution table; the lookup
    // has to throw instead of returning some default size.
    EXPECT_THROW(VideoQualityUtil::toVideoResolution(VideoQuality(99)), ArgumentError);
    EXPECT_EQ(streamSourceText(StreamSource::adaptive), QStringLiteral("StreamSource.adaptive"));
}

// The document is held by a shared pointer and passed together with a reference to its root node.
// The local pointer ends with this function while the tests read fields afterwards, so the
// provider itself has to keep alive whatever it still needs from the document.
std::shared_ptr<StreamInfoProvider> format(const char *json, StreamSource source = StreamSource::adaptive) {
    auto document = std::make_shared<const ParsedJson>(ParsedJson::parse(json));
    return playerFormatStreamInfo(document, *document, source);
}

// The codecs parameter is split at the comma into video and audio, and the result is lower case:
// 42001E becomes 42001e. A single codec goes to the side named by the main type, so audio/webm
// with opus has no video codec. Without the parameter both are absent. A trailing comma, as in
// "avc1.4d401f, ", gives an audio codec that is present but empty, which is not the same as
// absent.
TEST(PlayerFormat, CodecSplit) {
    struct Case {
        const char *mime;
        const char *container;
        std::optional<QString> videoCodec, audioCodec;
    };
    // Inside a raw literal the backslash stays in the text. It is wanted here, because the text is
    // pasted into a JSON string, where \" stands for a quote.
    const Case cases[] = {
        {R"(video/mp4; codecs=\"avc1.42001E, mp4a.40.2\")", "mp4", QStringLiteral("avc1.42001e"), QStringLiteral("mp4a.40.2")},
        {R"(audio/webm; codecs=\"opus\")", "webm", std::nullopt, QStringLiteral("opus")},
        {R"(video/webm; codecs=\"vp9\")", "webm", QStringLiteral("vp9"), std::nullopt},
        {R"(video/mp4; codecs=\"avc1.4d401f, \")", "mp4", QStringLiteral("avc1.4d401f"), QString()},
        {R"(video/3gpp)", "3gpp", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        // The temporary byte array lives until the end of this full expression, so the pointer
        // taken from it is valid for as long as the format call parses it.
        const auto p = format(QStringLiteral(R"({"mimeType":"%1"})").arg(QString::fromUtf8(c.mime)).toUtf8().constData());
        EXPECT_EQ(p->container(), QString::fromUtf8(c.container)) << c.mime;
        EXPECT_EQ(p->videoCodec(), c.videoCodec) << c.mime;
        EXPECT_EQ(p->audioCodec(), c.audioCodec) << c.mime;
    }
    // A missing mimeType falls back to a generic type whose subtype serves as the container name,
    // while a text that is present but malformed throws.
    EXPECT_EQ(format("{}")->container(), QStringLiteral("octet-stream"));
    EXPECT_THROW(format(R"({"mimeType":"not a type"})")->container(), FormatException);
}

TEST(PlayerFormat, TagUrlAndLength) {
    const auto bare = format("{}", StreamSource::muxed);
    EXPECT_EQ(bare->tag(), 0);
    // Qt compares a null and an empty QString as equal, so this accepts either of them.
    EXPECT_EQ(bare->url(), QString());
    EXPECT_FALSE(bare->contentLength().has_value());
    EXPECT_EQ(bare->source(), StreamSource::muxed);
    EXPECT_EQ(bare->qualityLabel(), QString());

    EXPECT_EQ(format(R"({"cipher":"s=x&url=https%3A%2F%2Fa.test%2Fv%3Fclen%3D5"})")->url(), QStringLiteral("https://a.test/v?clen=5"));
    EXPECT_EQ(format(R"({"signatureCipher":"url=https%3A%2F%2Fb.test%2Fv&sp=sig"})")->url(), QStringLiteral("https://b.test/v"));
    // Without a contentLength field the length comes from the clen parameter of the URL, also when
    // that URL was taken out of a cipher. The parameter name has to match in full, so xclen=999
    // gives nothing, and a contentLength field wins over clen: 1234 and not 999.
    EXPECT_EQ(format(R"({"url":"https://a.test/v?x=1&clen=999"})")->contentLength(), 999);
    EXPECT_EQ(format(R"({"cipher":"url=https%3A%2F%2Fa.test%2Fv%3Fclen%3D5"})")->contentLength(), 5);
    EXPECT_FALSE(format(R"({"url":"https://a.test/v?xclen=999"})")->contentLength().has_value());
    EXPECT_EQ(format(R"({"contentLength":"1234","url":"https://a.test/v?clen=999"})")->contentLength(), 1234);

    // Building the provider from a contentLength of the wrong type does not fail; the error comes
    // with the first read of that field. That is why this line stands outside the try block.
    const auto numeric = format(R"({"contentLength":1234})");
    try {
        numeric->contentLength();
        FAIL() << "a number accepted";
    } catch (const GeneralException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Invalid type: int should be String"));
    }
    EXPECT_THROW(numeric->contentLength(), GeneralException); // computed again, fails again

    const auto full = format(R"({"itag":137,"bitrate":4000000,"width":1920,"height":1080,"fps":30,"qualityLabel":"1080p"})");
    EXPECT_EQ(full->tag(), 137);
    EXPECT_EQ(full->bitrate(), 4000000);
    EXPECT_EQ(full->videoWidth(), 1920);
    EXPECT_EQ(full->videoHeight(), 1080);
    EXPECT_EQ(full->framerate(), 30);
    EXPECT_EQ(full->qualityLabel(), QStringLiteral("1080p"));
    EXPECT_FALSE(full->fragments().has_value());
    EXPECT_FALSE(full->isHlsAudioOnly());
}

TEST(PlayerFormat, AudioTrack) {
    const auto track = format(R"({"audioTrack":{"displayName":"English original","id":"en.4","audioIsDefault":true}})")->audioTrack();
    ASSERT_TRUE(track.has_value());
    EXPECT_EQ(*track, AudioTrack(QStringLiteral("English original"), QStringLiteral("en.4"), true));
    // A null id makes the whole track absent, just like a missing audioTrack object, whereas a
    // displayName of the wrong type throws.
    EXPECT_FALSE(format(R"({"audioTrack":{"displayName":"English","id":null,"audioIsDefault":true}})")->audioTrack().has_value());
    EXPECT_FALSE(format("{}")->audioTrack().has_value());
    EXPECT_THROW(format(R"({"audioTrack":{"displayName":1,"id":"x","audioIsDefault":true}})")->audioTrack(), WrongTypeError);
}

// The literals passed here hold plain quotes, without the backslashes of the codec cases, because
// this text goes straight to the media type parser and not through JSON.
MediaType mime(const char *text) { return MediaType::parse(QString::fromUtf8(text)); }

// The video codec is given in lower case while the media type keeps 42001E, so the JSON test can
// tell that the media type is written out with its own spelling.
std::shared_ptr<MuxedStreamInfo> muxed18() {
    return std::make_shared<MuxedStreamInfo>(kId, 18, QUrl(QStringLiteral("https://r.test/videoplayback?itag=18")), StreamContainer::mp4,
                                             FileSize(1000), Bitrate(500000), QStringLiteral("mp4a.40.2"), QStringLiteral("avc1.42001e"),
                                             VideoQuality::medium360, VideoResolution(640, 360), Framerate(30),
                                             mime(R"(video/mp4; codecs="avc1.42001E, mp4a.40.2")"), QStringLiteral("360p"));
}

// Just the tag, bitrate and track vary. The fixed 2048 bytes are what appears as 2.00 KB in the
// table test.
std::shared_ptr<AudioOnlyStreamInfo> audio(int tag, qint64 bitrate, std::optional<AudioTrack> track = std::nullopt) {
    return std::make_shared<AudioOnlyStreamInfo>(kId, tag, QUrl(QStringLiteral("https://r.test/a")), StreamContainer::mp4, FileSize(2048),
                                                 Bitrate(bitrate), QStringLiteral("mp4a.40.2"), mime(R"(audio/mp4; codecs="mp4a.40.2")"),
                                                 QList<Fragment>{}, QString(), std::move(track));
}

std::shared_ptr<VideoOnlyStreamInfo> video137() {
    return std::make_shared<VideoOnlyStreamInfo>(kId, 137, QUrl(QStringLiteral("https://r.test/v")), StreamContainer::mp4,
                                                 FileSize(1048576), Bitrate(4000000), QStringLiteral("avc1.640028"), QStringLiteral("1080p"),
                                                 VideoQuality::high1080, VideoResolution(1920, 1080), Framerate(60),
                                                 QList<Fragment>{Fragment(QStringLiteral("sq/0"))}, mime(R"(video/mp4; codecs="avc1.640028")"));
}

// The 48000 bits and 100 bytes show up in the table as ~46.88 Kbit/s and ~100.00 B. The media type
// is put together from its parts and not parsed.
std::shared_ptr<HlsAudioStreamInfo> hlsAudio() {
    return std::make_shared<HlsAudioStreamInfo>(kId, 233, QUrl(QStringLiteral("https://m.test/233")), StreamContainer::m3u8, FileSize(100),
                                                Bitrate(48000), QStringLiteral("mp4a.40.5"),
                                                MediaType(QStringLiteral("application"), QStringLiteral("vnd.apple.mpegurl"),
                                                          {{QStringLiteral("codecs"), QStringLiteral("mp4a.40.5")}}),
                                                QString());
}

TEST(StreamRecords, TextForms) {
    EXPECT_EQ(muxed18()->toString(), QStringLiteral("Muxed (18 | 640x360p30 | mp4)"));
    // A stream without a track prints the word null in the place of the track name; the field is
    // not dropped.
    EXPECT_EQ(audio(140, 128000)->toString(), QStringLiteral("Audio-only (140 | mp4 | null)"));
    EXPECT_EQ(audio(140, 128000, AudioTrack(QStringLiteral("English"), QStringLiteral("en"), true))->toString(),
              QStringLiteral("Audio-only (140 | mp4 | English)"));
    EXPECT_EQ(video137()->toString(), QStringLiteral("Video-only (137 | 1920x1080p60 | mp4)"));
    EXPECT_EQ(hlsAudio()->toString(), QStringLiteral("[HLS] Audio-only (233 | m3u8)"));
    const HlsVideoStreamInfo hv(kId, 270, QUrl(QStringLiteral("https://m.test/270")), StreamContainer::m3u8, FileSize(1), Bitrate(1),
                                QStringLiteral("avc1"), VideoQuality::high1080, VideoResolution(1920, 1080), Framerate(30),
                                MediaType(QStringLiteral("application"), QStringLiteral("vnd.apple.mpegurl")), QStringLiteral("1080p"), 233);
    EXPECT_EQ(hv.toString(), QStringLiteral("[HLS] Video-only (270 | 1920x1080p30 | m3u8)"));
    // The last constructor argument, 233, is the tag of the audio stream that goes with this
    // video, and it comes out under audioItag.
    EXPECT_EQ(hv.toJson().at("audioItag"), 233);
}

// The key lists are joined into one string, so a key that is added, lost or moved fails the
// comparison. The order differs by type: qualityLabel is last for a muxed stream but comes before
// videoQuality for a video-only one.
TEST(StreamRecords, JsonKeysInFieldOrder) {
    auto keys = [](const Json &j) {
        QStringList out;
        for (auto it = j.begin(); it != j.end(); ++it) out << QString::fromStdString(it.key());
        return out.join(QLatin1Char(','));
    };
    EXPECT_EQ(keys(muxed18()->toJson()), QStringLiteral("videoId,tag,url,container,size,bitrate,audioCodec,videoCodec,videoQuality,"
                                                        "videoResolution,framerate,codec,qualityLabel"));
    EXPECT_EQ(keys(video137()->toJson()), QStringLiteral("videoId,tag,url,container,size,bitrate,videoCodec,qualityLabel,videoQuality,"
                                                         "videoResolution,framerate,fragments,codec"));
    EXPECT_EQ(keys(audio(140, 1)->toJson()),
              QStringLiteral("videoId,tag,url,container,size,bitrate,audioCodec,codec,fragments,qualityLabel,audioTrack"));
    EXPECT_EQ(keys(hlsAudio()->toJson()), QStringLiteral("videoId,tag,url,container,size,bitrate,audioCodec,codec,qualityLabel"));

    const Json m = muxed18()->toJson();
    EXPECT_EQ(json::dump(m.at("videoId")), QByteArray(R"({"value":"dQw4w9WgXcQ"})"));
    EXPECT_EQ(m.at("videoQuality"), "medium360");
    EXPECT_EQ(m.at("url"), "https://r.test/videoplayback?itag=18");
    EXPECT_EQ(m.at("codec"), R"(video/mp4; codecs="avc1.42001E, mp4a.40.2")");
    EXPECT_EQ(json::dump(video137()->toJson().at("fragments")), QByteArray(R"([{"path":"sq/0"}])"));
    // at() throws for a missing key, so this also proves that an absent track is written as an
    // explicit null.
    EXPECT_TRUE(audio(140, 1)->toJson().at("audioTrack").is_null());
}

// The input is deliberately out of order. The rows come out as 139, 140, 18, 137, which for these
// streams is also rising bitrate: 49152, 131072, 500000, 4000000.
TEST(StreamRecords, DescribeOrderAndLayout) {
    const std::vector<StreamInfoPtr> streams = {video137(), audio(140, 128 * 1024), muxed18(), audio(139, 48 * 1024)};
    const QString table = describe(streams);
    const QStringList lines = table.split(QLatin1Char('\n'));
    // This is an ASSERT because the lines below index into the list and would read past its end if
    // rows were missing.
    ASSERT_EQ(lines.size(), 6); // header, four rows, the empty rest after the last "\n"
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("format code  extension  resolution  quality  bitrate  size  codecs  info")));
    // The blank after the number makes sure that the tag is the whole cell and not the start of a
    // longer one.
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("139 "))) << table.toStdString();
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("140 ")));
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("18 ")));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("137 ")));
    EXPECT_TRUE(lines[4].contains(QStringLiteral("1080p60")));
    EXPECT_TRUE(lines[4].contains(QStringLiteral("video only")));
    EXPECT_TRUE(lines[3].contains(QStringLiteral("muxed")));
    EXPECT_TRUE(lines[1].contains(QStringLiteral("audio only")));
    EXPECT_EQ(lines[5], QString());
    // Column starts: "format code" is 11 wide, so the extension starts at 13 on every line.
    for (int i = 0; i < 5; ++i) EXPECT_NE(lines[i].mid(13, 1), QStringLiteral(" ")) << lines[i].toStdString();
    // An empty list still gives the header and its newline. Cells are padded at the right, so two
    // blanks follow the last title.
    EXPECT_EQ(describe({}), QStringLiteral("format code  extension  resolution  quality  bitrate  size  codecs  info  \n"));
}

TEST(StreamRecords, DescribeWidensColumnsAndMarksHls) {
    const std::vector<StreamInfoPtr> streams = {audio(140, 128 * 1024, AudioTrack(QStringLiteral("Deutsch"), QStringLiteral("de"), false)),
                                                hlsAudio()};
    // leftJustified pads a short cell and leaves a longer one uncut, so a width below that is too
    // small shifts the expected text instead of hiding characters.
    auto pad = [](const char *cell, int width) { return QString::fromUtf8(cell).leftJustified(width, QLatin1Char(' ')); };
    // Columns start two wider than their headers; a longer cell widens its column to its length
    // plus two from that row on. An audio row has no info cell, so the track name moves left.
    const QString expected =
        pad("format code", 13) + pad("extension", 11) + pad("resolution", 12) + pad("quality", 9) + pad("bitrate", 9) + pad("size", 6) +
        pad("codecs", 8) + pad("info", 6) + QStringLiteral("\n") +
        pad("233", 13) + pad("m3u8", 11) + pad("audio only", 12) + pad("", 9) + pad("~46.88 Kbit/s", 15) + pad("~100.00 B", 11) +
        pad("mp4a.40.5", 11) + QStringLiteral("\n") +
        pad("140", 13) + pad("mp4", 11) + pad("audio only", 12) + pad("", 9) + pad("128.00 Kbit/s", 15) + pad("2.00 KB", 11) +
        pad("mp4a.40.2", 11) + pad("Deutsch", 9) + QStringLiteral("\n");
    // The widths can be traced from the HLS row, which comes first with the lower bitrate. "~46.88
    // Kbit/s" has 13 characters, so the bitrate column grows from 9 to 15 and stays there for row
    // 140. The header keeps its narrow columns because widening does not reach back. The "~"
    // appears on the size and bitrate of the HLS row alone.
    EXPECT_EQ(describe(streams), expected);
}

// Each view filters by kind and keeps the order of the manifest, so 140 comes before 139 although
// describe would print them the other way round. HLS audio is a kind of its own and does not count
// as audio-only.
TEST(StreamManifest, Views) {
    const StreamManifest manifest({hlsAudio(), muxed18(), audio(140, 1), video137(), audio(139, 2)});
    EXPECT_EQ(manifest.streams().size(), 5u);
    ASSERT_EQ(manifest.muxed().size(), 1u);
    EXPECT_EQ(manifest.muxed()[0]->tag(), 18);
    ASSERT_EQ(manifest.audioOnly().size(), 2u);
    EXPECT_EQ(manifest.audioOnly()[0]->tag(), 140);
    EXPECT_EQ(manifest.audioOnly()[1]->tag(), 139);
    EXPECT_EQ(manifest.videoOnly().size(), 1u);
    EXPECT_EQ(manifest.toString(), describe(manifest.streams()));

    const StreamManifest onlyHls({hlsAudio()});
    EXPECT_TRUE(onlyHls.muxed().empty());
    EXPECT_TRUE(onlyHls.audioOnly().empty());
}

} // namespace
