/*
 * Provides the JSON pieces that the stream records share and a text table for people. describe()
 * sorts a copy of the list with describeBefore, then has cellsOf turn each record into a row of
 * cells in column order. Both helpers find out what a record is by dynamic_cast, so a new record
 * class needs a place in these tests.
 */
#include "youtube_client/videos/streams/stream_info.h"

#include <algorithm>

#include "youtube_client/videos/streams/audio_only_stream_info.h"
#include "youtube_client/videos/streams/hls_stream_info.h"
#include "youtube_client/videos/streams/muxed_stream_info.h"
#include "youtube_client/videos/streams/video_only_stream_info.h"

namespace zorbel {

namespace streaminfo_detail {

// An empty list gives an empty JSON array, not null.
Json fragmentsJson(const QList<Fragment> &fragments) {
    Json list = Json::array();
    for (const Fragment &f : fragments) list.push_back(f.toJson());
    return list;
}

Json baseJson(const StreamInfo &info) {
    return Json{{"videoId", info.videoId().toJson()},
                {"tag", info.tag()},
                {"url", text(info.url().toString(QUrl::FullyEncoded))},
                {"container", info.container().toJson()},
                {"size", info.size().toJson()},
                {"bitrate", info.bitrate().toJson()}};
}

} // namespace streaminfo_detail

namespace {

// Tests the concrete classes, because muxed records have the AudioStreamInfo base too.
bool isAudioOnlyRecord(const StreamInfo &s) {
    return dynamic_cast<const AudioOnlyStreamInfo *>(&s) || dynamic_cast<const HlsAudioStreamInfo *>(&s);
}

// True when a comes before b.
bool describeBefore(const StreamInfo &a, const StreamInfo &b) {
    // Audio-only records come first. Two video records are then compared by resolution, and the
    // bit rate decides only between equal resolutions or between two audio-only records.
    const bool audioA = isAudioOnlyRecord(a), audioB = isAudioOnlyRecord(b);
    if (audioA != audioB) return audioA;
    const auto *videoA = dynamic_cast<const VideoStreamInfo *>(&a);
    const auto *videoB = dynamic_cast<const VideoStreamInfo *>(&b);
    if (videoA && videoB) {
        const int byResolution = videoA->videoResolution().compareTo(videoB->videoResolution());
        if (byResolution != 0) return byResolution < 0;
    }
    return a.bitrate().compareTo(b.bitrate()) < 0;
}

QList<QString> cellsOf(const StreamInfo &s) {
    const auto *video = dynamic_cast<const VideoStreamInfo *>(&s);
    const auto *audio = dynamic_cast<const AudioStreamInfo *>(&s);
    const bool hls = dynamic_cast<const HlsStreamInfo *>(&s) != nullptr;
    const QString approx = hls ? QStringLiteral("~") : QString();

    QList<QString> cells;
    cells << QString::number(s.tag()) << s.container().name();
    cells << (video ? video->videoResolution().toString() : QStringLiteral("audio only"));
    // A label of 1080p at 30 frames per second gives 1080p30; audio records show their label
    // alone.
    cells << (video ? s.qualityLabel() + QString::number(video->framerate().framesPerSecond()) : s.qualityLabel());
    cells << approx + s.bitrate().toString() << approx + s.size().toString();
    if (auto codecs = s.codec().parameter(QStringLiteral("codecs"))) cells << *codecs;
    // Audio-only records get no such cell; their resolution column already says it.
    if (dynamic_cast<const VideoOnlyStreamInfo *>(&s) || dynamic_cast<const HlsVideoStreamInfo *>(&s))
        cells << QStringLiteral("video only");
    else if (dynamic_cast<const MuxedStreamInfo *>(&s) || dynamic_cast<const HlsMuxedStreamInfo *>(&s))
        cells << QStringLiteral("muxed");
    if (audio) {
        if (auto track = audio->audioTrack()) cells << track->displayName();
    }
    return cells;
}

} // namespace

QString describe(const std::vector<StreamInfoPtr> &streams) {
    // The caller's list is const, so a copy is sorted; the stable sort leaves equal records in
    // their given order.
    std::vector<StreamInfoPtr> sorted = streams;
    std::stable_sort(sorted.begin(), sorted.end(), [](const StreamInfoPtr &a, const StreamInfoPtr &b) { return describeBefore(*a, *b); });

    const QList<QString> header = {QStringLiteral("format code"), QStringLiteral("extension"), QStringLiteral("resolution"),
                                   QStringLiteral("quality"),     QStringLiteral("bitrate"),   QStringLiteral("size"),
                                   QStringLiteral("codecs"),      QStringLiteral("info")};
    QList<qsizetype> widths;
    QString out;
    for (const QString &h : header) {
        // Two spaces of gap are added: "format code" has 11 characters, so its column starts 13
        // wide.
        widths << h.size() + 2;
        out += h.leftJustified(widths.last(), QLatin1Char(' '));
    }
    out += QLatin1Char('\n');

    for (const StreamInfoPtr &s : sorted) {
        const QList<QString> cells = cellsOf(*s);
        for (qsizetype i = 0; i < cells.size(); ++i) {
            if (i >= widths.size()) {
                out += QStringLiteral(", ") + cells[i];
                continue;
            }
            // A column widens when a cell outgrows it and stays so for later rows: a codecs cell
            // of 25 characters takes the width from 8 to 27.
            if (cells[i].size() > widths[i]) widths[i] = cells[i].size() + 2;
            out += cells[i].leftJustified(widths[i], QLatin1Char(' '));
        }
        out += QLatin1Char('\n');
    }
    return out;
}

} // namespace zorbel
