/*
 * Copies the core's format, video and torrent file records into QVariantMaps whose string keys QML
 * reads as properties, and a list of doubles into a QVariantList. Optional fields go through opt,
 * so an absent one stays distinct from zero or an empty text. Labels and flags are worked out
 * while the map is built, which makes each map a snapshot that does not follow later changes to
 * its record.
 */
#include "app/qml_values.h"

namespace zorbel::qml {

QVariantList toList(const QList<double> &values) {
    QVariantList list;
    list.reserve(values.size());
    for (double v : values) list.append(v);
    return list;
}

// The keys are the contract with the QML side: a key renamed here reads as undefined there,
// without a compile error.
QVariantMap toMap(const VideoFormat &f) {
    return {
        {QStringLiteral("formatId"), f.formatId},
        {QStringLiteral("ext"), f.ext},
        {QStringLiteral("height"), opt(f.height)},
        {QStringLiteral("width"), opt(f.width)},
        {QStringLiteral("vcodec"), opt(f.vcodec)},
        {QStringLiteral("acodec"), opt(f.acodec)},
        {QStringLiteral("filesize"), opt(f.filesize)},
        {QStringLiteral("filesizeApprox"), opt(f.filesizeApprox)},
        {QStringLiteral("tbr"), opt(f.tbr)},
        {QStringLiteral("fps"), opt(f.fps)},
        {QStringLiteral("formatNote"), opt(f.formatNote)},
        {QStringLiteral("quality"), opt(f.quality)},
        {QStringLiteral("hasVideo"), f.hasVideo()},
        {QStringLiteral("hasAudio"), f.hasAudio()},
        {QStringLiteral("isCombined"), f.isCombined()},
        {QStringLiteral("isVideoOnly"), f.isVideoOnly()},
        {QStringLiteral("isAudioOnly"), f.isAudioOnly()},
        {QStringLiteral("qualityLabel"), f.qualityLabel()},
        {QStringLiteral("sizeLabel"), f.sizeLabel()},
        {QStringLiteral("codecLabel"), f.codecLabel()},
    };
}

// The formats become nested maps in the order of the record.
QVariantMap toMap(const VideoInfo &info) {
    QVariantList formats;
    formats.reserve(info.formats.size());
    for (const VideoFormat &f : info.formats) formats.append(toMap(f));
    // Stays an invalid QVariant when the record has no deliverableHeights, and becomes a list,
    // possibly an empty one, when it has. QML can thus tell an absent list from an empty one.
    QVariant heights;
    if (info.deliverableHeights) {
        QVariantList list;
        for (qint64 h : *info.deliverableHeights) list.append(h);
        heights = list;
    }
    return {
        {QStringLiteral("id"), info.id},
        {QStringLiteral("title"), info.title},
        {QStringLiteral("thumbnail"), opt(info.thumbnail)},
        {QStringLiteral("duration"), opt(info.duration)},
        {QStringLiteral("durationFormatted"), info.durationFormatted()},
        {QStringLiteral("uploader"), opt(info.uploader)},
        {QStringLiteral("viewCount"), opt(info.viewCount)},
        {QStringLiteral("formats"), formats},
        {QStringLiteral("isDirect"), info.isDirect},
        {QStringLiteral("isYouTube"), info.isYouTube},
        {QStringLiteral("isSocialMedia"), info.isSocialMedia},
        {QStringLiteral("platform"), opt(info.platform)},
        {QStringLiteral("deliverableHeights"), heights},
    };
}

// "selected" is a copy: changing it in the map leaves the torrent's own record as it was.
QVariantMap toMap(const TorrentFile &file) {
    return {
        {QStringLiteral("path"), file.path},
        {QStringLiteral("size"), file.size},
        {QStringLiteral("selected"), file.selected},
        {QStringLiteral("sizeLabel"), file.sizeLabel()},
    };
}

} // namespace zorbel::qml
