/*
 * Describes a piece of media and the formats it can be fetched in, builds the labels shown for
 * them, and lists the fixed quality choices. A VideoInfo is filled by one of the two factories or
 * read back from the history, where it travels inside a download task with its formats nested in
 * it. The labels are worked out on request from the raw codec, height, size and duration values.
 * What toJson leaves out, such as a format's stream address, is gone after a reload.
 */
#include "models/video_info.h"

#include "core/format.h"
#include "l10n/strings.h"

namespace zorbel {

namespace {

constexpr qint64 GiB = 1073741824;
constexpr qint64 MiB = 1048576;
constexpr qint64 KiB = 1024;

// A missing codec and the text "none" both mean that the format lacks that stream. The predicates
// below build on this, so a format with neither codec is not audio only, video only or combined.
bool isCodec(const std::optional<QString> &codec) { return codec.has_value() && *codec != QLatin1String("none"); }

// Cuts a codec string down to its family: "avc1.640028" gives "avc1", and a text without a point
// comes back whole.
QString beforeFirstPoint(const QString &text) {
    const qsizetype dot = text.indexOf(QLatin1Char('.'));
    return dot < 0 ? text : text.left(dot);
}

// These overloads leave the key out for an absent value instead of writing null.
void putOpt(Json &obj, const char *key, const std::optional<QString> &v) {
    if (v) obj[key] = json::str(*v);
}
void putOpt(Json &obj, const char *key, const std::optional<qint64> &v) {
    if (v) obj[key] = *v;
}
void putOpt(Json &obj, const char *key, const std::optional<double> &v) {
    if (v) obj[key] = *v;
}

// Pads but never cuts: 5 gives "05", 100 stays "100".
QString twoDigits(qint64 n) { return QString::number(n).rightJustified(2, QLatin1Char('0')); }

} // namespace

// --- VideoFormat -----------------------------------------------------------------------------

bool VideoFormat::hasVideo() const { return isCodec(vcodec); }
bool VideoFormat::hasAudio() const { return isCodec(acodec); }
bool VideoFormat::isAudioOnly() const { return !hasVideo() && hasAudio(); }
bool VideoFormat::isVideoOnly() const { return hasVideo() && !hasAudio(); }
bool VideoFormat::isCombined() const { return hasVideo() && hasAudio(); }

QString VideoFormat::qualityLabel() const {
    // Without a height the format's note is the label; failing that, "Audio" for a sound-only
    // format and the format id for others.
    if (!height) {
        if (isAudioOnly()) return formatNote.value_or(QStringLiteral("Audio"));
        return formatNote.value_or(formatId);
    }
    QString label = QString::number(*height) + QLatin1Char('p');
    // The rate is shown only above 31, so the usual 24 to 30 stay unmarked. The cast drops the
    // fraction: height 1080 at 59.94 reads "1080p 59fps".
    if (fps && *fps > 31) label += QLatin1Char(' ') + QString::number(qint64(*fps)) + QStringLiteral("fps");
    return label;
}

QString VideoFormat::sizeLabel() const {
    // The exact size wins over the estimate, even when it is 0, which then reads "0 B"; "~" means
    // that neither is known.
    const std::optional<qint64> size = filesize ? filesize : filesizeApprox;
    if (!size) return QStringLiteral("~");
    const qint64 n = *size;
    // The comparisons are strict, so an exact unit stays in the smaller one: 1048576 bytes read
    // "1024 KB", not "1 MB".
    if (n > GiB) return roundedQuotient(n, GiB, 1) + QStringLiteral(" GB");
    if (n > MiB) return roundedQuotient(n, MiB, 0) + QStringLiteral(" MB");
    if (n > KiB) return roundedQuotient(n, KiB, 0) + QStringLiteral(" KB");
    return QString::number(n) + QStringLiteral(" B");
}

QString VideoFormat::codecLabel() const {
    // The dereferences rely on the predicates: isAudioOnly and hasVideo are true only when the
    // codec they concern holds a value. A combined format is named by its video codec.
    if (isAudioOnly()) return beforeFirstPoint(*acodec);
    if (hasVideo()) return beforeFirstPoint(*vcodec);
    return ext.toUpper();
}

Json VideoFormat::toJson() const {
    Json obj = Json::object();
    obj["format_id"] = json::str(formatId);
    obj["ext"] = json::str(ext);
    putOpt(obj, "height", height);
    putOpt(obj, "width", width);
    putOpt(obj, "vcodec", vcodec);
    putOpt(obj, "acodec", acodec);
    putOpt(obj, "filesize", filesize);
    putOpt(obj, "filesize_approx", filesizeApprox);
    putOpt(obj, "tbr", tbr);
    putOpt(obj, "fps", fps);
    putOpt(obj, "format_note", formatNote);
    putOpt(obj, "quality", quality);
    return obj;
}

VideoFormat VideoFormat::fromJson(const Json &obj) {
    VideoFormat f;
    f.formatId = json::string(obj, "format_id");
    f.ext = json::string(obj, "ext");
    f.height = json::optInt(obj, "height");
    f.width = json::optInt(obj, "width");
    f.vcodec = json::optString(obj, "vcodec");
    f.acodec = json::optString(obj, "acodec");
    f.filesize = json::optInt(obj, "filesize");
    f.filesizeApprox = json::optInt(obj, "filesize_approx");
    f.tbr = json::optDouble(obj, "tbr");
    f.fps = json::optDouble(obj, "fps");
    f.formatNote = json::optString(obj, "format_note");
    f.quality = json::optDouble(obj, "quality");
    // Read here but not written by toJson, so a format restored from the history has no stream
    // address.
    f.url = json::optString(obj, "stream_url");
    return f;
}

// --- VideoInfo -------------------------------------------------------------------------------

quint32 VideoInfo::urlHash(const QString &url) {
    // Mixes the UTF-16 units of the address one by one, relying on quint32 arithmetic wrapping
    // around. The same address gives the same number on each run, which a seeded hash would not
    // promise; changing a step changes the ids of direct downloads. Two addresses can still
    // collide.
    quint32 h = 0;
    for (const QChar c : url) {
        h += c.unicode();
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    // Keeps the low 30 bits and turns 0 into 1, so the result lies between 1 and 0x3FFFFFFF.
    h &= 0x3FFFFFFFu;
    return h == 0 ? 1 : h;
}

QString VideoInfo::_fmtSize(qint64 bytes) { return sizeText(bytes); }

VideoInfo VideoInfo::forDirectDownload(const QString &fileName, std::optional<qint64> size, const QString &url) {
    VideoFormat format;
    format.formatId = QStringLiteral("direct");
    // Only the last point counts: "archive.tar.GZ" gives "gz". A name without a point, or ending
    // in one, gives an empty extension.
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    format.ext = dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
    format.filesize = size;
    format.formatNote = S::directDownload();

    VideoInfo info;
    info.id = QString::number(urlHash(url));
    info.title = fileName;
    // For a direct download viewCount carries the size text, not a number of views.
    if (size) info.viewCount = _fmtSize(*size);
    info.formats = {format};
    info.isDirect = true;
    return info;
}

VideoInfo VideoInfo::forSocialMedia(QList<VideoFormat> formats, QString id, QString platform, QString title,
                                    std::optional<qint64> duration, std::optional<QString> thumbnail,
                                    std::optional<QString> uploader, std::optional<QString> viewCount) {
    VideoInfo info;
    info.id = std::move(id);
    info.title = std::move(title);
    info.thumbnail = std::move(thumbnail);
    info.duration = duration;
    info.uploader = std::move(uploader);
    info.viewCount = std::move(viewCount);
    info.formats = std::move(formats);
    info.isSocialMedia = true;
    info.platform = std::move(platform);
    return info;
}

Json VideoInfo::toJson() const {
    Json obj = Json::object();
    obj["id"] = json::str(id);
    obj["title"] = json::str(title);
    putOpt(obj, "thumbnail", thumbnail);
    putOpt(obj, "duration", duration);
    putOpt(obj, "uploader", uploader);
    putOpt(obj, "viewCount", viewCount);
    obj["isDirect"] = isDirect;
    obj["isYouTube"] = isYouTube;
    obj["isSocialMedia"] = isSocialMedia;
    putOpt(obj, "platform", platform);
    Json list = Json::array();
    for (const VideoFormat &f : formats) list.push_back(f.toJson());
    obj["formats"] = std::move(list);
    return obj;
}

VideoInfo VideoInfo::fromStoredJson(const Json &obj) {
    if (!obj.is_object()) throw JsonTypeError(QStringLiteral("the media information should be an object"));
    VideoInfo info;
    info.id = json::string(obj, "id");
    // Missing fields are tolerated here, with "Unknown" for the title; a value that is not an
    // object throws, which fails the task holding it.
    info.title = json::string(obj, "title", QStringLiteral("Unknown"));
    info.thumbnail = json::optString(obj, "thumbnail");
    info.duration = json::optInt(obj, "duration");
    info.uploader = json::optString(obj, "uploader");
    info.viewCount = json::optString(obj, "viewCount");
    info.isDirect = json::boolean(obj, "isDirect");
    info.isYouTube = json::boolean(obj, "isYouTube");
    info.isSocialMedia = json::boolean(obj, "isSocialMedia");
    info.platform = json::optString(obj, "platform");
    if (const Json *list = json::optArray(obj, "formats")) {
        for (const Json &element : *list)
            if (element.is_object()) info.formats.append(VideoFormat::fromJson(element));
    }
    return info;
}

QString VideoInfo::durationFormatted() const {
    if (!duration) return QString();
    const qint64 total = *duration;
    const qint64 h = total / 3600;
    const qint64 m = (total % 3600) / 60;
    const qint64 s = total % 60;
    // Hours appear only when there are some: 125 seconds read "02:05", 3725 read "01:02:05". A
    // duration of 0 reads "00:00", while an unknown one gives an empty text.
    if (h == 0) return twoDigits(m) + QLatin1Char(':') + twoDigits(s);
    return twoDigits(h) + QLatin1Char(':') + twoDigits(m) + QLatin1Char(':') + twoDigits(s);
}

// Unset heights mean no known limit, so any height passes; a set but empty collection refuses
// every height. The heights are not part of the stored object.
bool VideoInfo::canDeliver(qint64 height) const { return !deliverableHeights || deliverableHeights->contains(height); }

// --- QualityOption ---------------------------------------------------------------------------

QList<QualityOption> QualityOption::presets() {
    // Runs from the greatest height down, with sound alone last and without a height. The first id
    // is "best_4k", not "best_2160", so the height must be taken from its own field and not parsed
    // from the id.
    return {
        {S::bestQuality4K(), QStringLiteral("best_4k"), false, 2160},
        {QStringLiteral("1080p HD"), QStringLiteral("best_1080"), false, 1080},
        {QStringLiteral("720p HD"), QStringLiteral("best_720"), false, 720},
        {QStringLiteral("480p"), QStringLiteral("best_480"), false, 480},
        {QStringLiteral("360p"), QStringLiteral("best_360"), false, 360},
        {S::audioOnlyM4A(), QStringLiteral("audio_only"), true, std::nullopt},
    };
}

// Hashes the id alone, as std::hash below does; options that compare equal must therefore share
// their id, or hashed containers would miss them.
size_t qHash(const QualityOption &option, size_t seed) noexcept { return qHash(option.id, seed); }

} // namespace zorbel

size_t std::hash<zorbel::QualityOption>::operator()(const zorbel::QualityOption &option) const noexcept {
    return std::hash<QString>()(option.id);
}
