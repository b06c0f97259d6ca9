#pragma once

// What a link offers: its details and the downloadable variants (VideoFormat), plus the fixed
// quality presets of the YouTube preview card (QualityOption). A VideoInfo is built once by a media
// resolver or the direct-file probe and not changed afterwards; every task carries a copy and the
// download history stores it in the JSON form below.

#include <QList>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>
#include <optional>

#include "core/json.h"

namespace zorbel {

// One downloadable variant of a link.
struct VideoFormat {
    QString formatId;                     // "format_id"; "direct" for a plain file
    QString ext;                          // "ext"; file extension without the point
    std::optional<qint64> height;         // "height"
    std::optional<qint64> width;          // "width"
    std::optional<QString> vcodec;        // "vcodec"; "none" means no video
    std::optional<QString> acodec;        // "acodec"; "none" means no audio
    std::optional<qint64> filesize;       // "filesize"; exact size in bytes
    std::optional<qint64> filesizeApprox; // "filesize_approx"; estimated size in bytes
    std::optional<double> tbr;            // "tbr"; total bit rate
    std::optional<double> fps;            // "fps"; frame rate
    std::optional<QString> formatNote;    // "format_note"
    std::optional<double> quality;        // "quality"; rank among formats of equal height, higher is better
    std::optional<QString> url;           // read as "stream_url", never written
    // The sound of a site's video-only rendition, kept apart: a download fetches both and joins them
    // into one MP4. Not stored.
    std::optional<QString> audioUrl;
    // A site's video served as several files in a row (FLV parts, each a few minutes of it): every
    // one of them in order, the first being `url`; a download fetches them all and joins them into
    // one file. Not stored.
    QStringList partUrls;
    std::optional<QString> refererHeader; // not stored
    std::optional<QString> cookieHeader;  // not stored

    bool hasVideo() const;
    bool hasAudio() const;
    bool isAudioOnly() const;
    bool isVideoOnly() const;
    bool isCombined() const;

    // "1080p", "1080p 60fps" above 31 frames per second; without a height the note, the id or "Audio".
    QString qualityLabel() const;
    // The size (exact, else approximate) with its own rule: GB with one decimal, MB and KB with none;
    // "~" when no size is known.
    QString sizeLabel() const;
    // The codec family (the part before the first point), or the extension in capitals.
    QString codecLabel() const;

    Json toJson() const;
    // Throws JsonTypeError when a key holds a value of the wrong kind.
    static VideoFormat fromJson(const Json &json);
};

// What a link offers.
struct VideoInfo {
    QString id;
    QString title;
    std::optional<QString> thumbnail;
    std::optional<qint64> duration; // seconds
    std::optional<QString> uploader;
    std::optional<QString> viewCount; // a display text; the size text for a plain file
    QList<VideoFormat> formats;
    bool isDirect = false;
    bool isYouTube = false;
    bool isSocialMedia = false;
    std::optional<QString> platform;                  // lower-case site word, such as "instagram"
    std::optional<QList<qint64>> deliverableHeights; // YouTube only, not stored; absent means every height

    // The preview of a plain file: one "direct" format; the id is the stable hash of the URL.
    static VideoInfo forDirectDownload(const QString &fileName, std::optional<qint64> size, const QString &url);
    // The preview of a social or site link.
    static VideoInfo forSocialMedia(QList<VideoFormat> formats, QString id, QString platform, QString title,
                                    std::optional<qint64> duration = std::nullopt,
                                    std::optional<QString> thumbnail = std::nullopt,
                                    std::optional<QString> uploader = std::nullopt,
                                    std::optional<QString> viewCount = std::nullopt);

    Json toJson() const;
    // Reads the object stored in the download history; throws JsonTypeError on a value of the
    // wrong kind. Only the objects of "formats" are taken.
    static VideoInfo fromStoredJson(const Json &json);

    // "mm:ss", or "hh:mm:ss" from one hour; "" without a duration.
    QString durationFormatted() const;
    bool canDeliver(qint64 height) const;

    // The size text of a byte count (halves go up).
    static QString _fmtSize(qint64 bytes);
    // The one-at-a-time hash of the URL's UTF-16 code units, kept to 30 bits and never 0: the same
    // value in every run, so a stored plain-file id stays valid.
    static quint32 urlHash(const QString &url);
};

// One preset of the YouTube quality chips. Two options are equal when their ids are.
struct QualityOption {
    QString label;
    QString id;
    bool isAudioOnly = false;
    std::optional<int> height;

    bool operator==(const QualityOption &other) const { return id == other.id; }

    // A new list on every call, labels in the current language.
    static QList<QualityOption> presets();
};

size_t qHash(const QualityOption &option, size_t seed = 0) noexcept;

} // namespace zorbel

template <>
struct std::hash<zorbel::QualityOption> {
    size_t operator()(const zorbel::QualityOption &option) const noexcept;
};
