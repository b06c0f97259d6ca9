/*
 * Answers questions about one decoded player response by looking up fixed paths in its JSON. The
 * root is shared and constant, which lets the stream providers read their format objects in place.
 * Status, error reason and the stream lists are worked out at first use and kept in a cache; the
 * other values are looked up on each call. Missing fields mostly become an absent, empty or zero
 * result, while list elements of the wrong type throw.
 */
#include "youtube_client/reverse_engineering/player/player_response.h"

#include <QRegularExpression>

#include "youtube_client/common/errors.h"
#include "youtube_client/extensions/helpers_extension.h"

namespace zorbel {

// An empty outer optional means that the value was not asked for yet. The error reason needs a
// second level because it may really be missing, and that answer is to be remembered as well.
struct PlayerResponse::Cache {
    std::optional<QString> playabilityStatus;
    std::optional<std::optional<QString>> videoPlayabilityError;
    std::optional<std::vector<std::shared_ptr<StreamInfoProvider>>> muxed, adaptive, all;
};

namespace {

// The providers read their format objects in place; they share the decoded answer.
std::vector<std::shared_ptr<StreamInfoProvider>> formatList(const std::shared_ptr<const ParsedJson> &root, const char *path,
                                                            StreamSource source) {
    std::vector<std::shared_ptr<StreamInfoProvider>> out;
    const ParsedJson *list = getJsonList(*root, QString::fromLatin1(path));
    // A response without this list simply has no streams of the kind, which is not an error. An
    // element that is no object, however, fails the whole list.
    if (!list) return out;
    for (const ParsedJson &format : *list) {
        if (!format.is_object())
            throw WrongTypeError(QStringLiteral("Invalid type: %1 should be Map<String, dynamic>").arg(jsonTypeName(format)));
        out.push_back(playerFormatStreamInfo(root, format, source));
    }
    return out;
}

std::optional<QDateTime> dateAt(const ParsedJson &root, const char *path) {
    const auto text = getJson<QString>(root, QString::fromLatin1(path));
    if (!text) return std::nullopt;
    return parseDateTimeText(*text);
}

} // namespace

QDateTime parseDateTimeText(const QString &text) {
    const std::optional<QDateTime> parsed = tryParseDateTime(text);
    // Recognises a time that ends in a zone: "Z" or a signed offset. The hour after "T" or a space
    // is required, so the "-02" closing a plain date such as 2020-01-02 is not taken for an
    // offset. With a zone the result is converted to UTC: 2020-01-02T03:04:05-07:00 becomes
    // 10:04:05. Without one the parsed value is returned as it is.
    static const QRegularExpression zoned(QStringLiteral("\\d[T ]\\d\\d(?::?\\d\\d(?::?\\d\\d(?:[.,]\\d+)?)?)?(?: ?[zZ]|[-+]\\d\\d(?::?\\d\\d)?)\\z"));
    if (zoned.match(text).hasMatch()) return parsed->toUTC();
    return *parsed;
}

QString dateTimeText(const QDateTime &value) {
    // Milliseconds are written with three digits, also when they are zero. The "Z" is added for
    // UTC values only, as in "2020-01-02 10:04:05.000Z".
    QString out = value.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    if (value.timeSpec() == Qt::UTC) out += QLatin1Char('Z');
    return out;
}

PlayerResponse::PlayerResponse(ParsedJson root)
    : _root(std::make_shared<const ParsedJson>(std::move(root))), _cache(std::make_shared<Cache>()) {}

PlayerResponse PlayerResponse::parse(const QString &text) {
    const QByteArray bytes = text.toUtf8();
    std::optional<ParsedJson> decoded = tryParseOutsideJson(bytes);
    // Two failures are kept apart: text that can't be decoded gives a FormatException, and valid
    // JSON of another type, such as a list, gives a WrongTypeError.
    if (!decoded) throw FormatException(QStringLiteral("Unexpected character in the player response"));
    if (!decoded->is_object())
        throw WrongTypeError(QStringLiteral("Invalid type: %1 should be Map<String, dynamic>").arg(jsonTypeName(*decoded)));
    return PlayerResponse(std::move(*decoded));
}

QString PlayerResponse::playabilityStatus() const {
    // A missing status is stored as an empty string, so one optional is enough here, and
    // isVideoPlayable treats it as not playable.
    if (!_cache->playabilityStatus) _cache->playabilityStatus = getJson<QString>(*_root, QStringLiteral("playabilityStatus/status")).value_or(QString());
    return *_cache->playabilityStatus;
}

// The comparison ignores case, so "OK" and "ok" both count as playable.
bool PlayerResponse::isVideoPlayable() const { return playabilityStatus().toLower() == QLatin1String("ok"); }

std::optional<QString> PlayerResponse::videoPlayabilityError() const {
    if (!_cache->videoPlayabilityError) _cache->videoPlayabilityError = getJson<QString>(*_root, QStringLiteral("playabilityStatus/reason"));
    return *_cache->videoPlayabilityError;
}

// Looks for the trailer's id in three places and returns the first found: a field of its own, the
// video_id parameter of the player variables, and an encoded player response.
std::optional<QString> PlayerResponse::previewVideoId() const {
    if (auto id = getJson<QString>(*_root, QStringLiteral("playabilityStatus/errorScreen/playerLegacyDesktopYpcTrailerRenderer/trailerVideoId")))
        return id;
    // Missing variables become an empty query, in which no video_id is found, so the search moves
    // on to the encoded response.
    const QString vars = getJson<QString>(*_root, QStringLiteral("playabilityStatus/errorScreen/ypcTrailerRenderer/playerVars")).value_or(QString());
    if (auto id = queryParameter(vars, QStringLiteral("video_id"))) return id;
    if (auto encoded = getJson<QString>(*_root, QStringLiteral("playabilityStatus/errorScreen/ypcTrailerRenderer/playerResponse"))) {
        QString b64 = *encoded;
        // Maps the URL-safe base64 alphabet to the standard one, which the decoder expects by
        // default. The abort option makes a foreign character an error; otherwise it would be
        // skipped and the rest decoded.
        b64.replace(QLatin1Char('-'), QLatin1Char('+')).replace(QLatin1Char('_'), QLatin1Char('/'));
        const auto decoded = QByteArray::fromBase64Encoding(b64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) throw FormatException(QStringLiteral("Invalid base64 data"), *encoded);
        const QString text = QString::fromUtf8(*decoded); // malformed sequences become U+FFFD
        // The decoded text is searched and not parsed, so it need not be valid JSON. Exactly
        // eleven characters are taken after "video_id=", and eleven blanks are rejected below.
        static const QRegularExpression videoId(QStringLiteral("video_id=(.{11})"));
        const auto m = videoId.match(text);
        if (m.hasMatch() && !m.captured(1).trimmed().isEmpty()) return m.captured(1);
    }
    return std::nullopt;
}

const std::vector<std::shared_ptr<StreamInfoProvider>> &PlayerResponse::muxedStreams() const {
    // Built once, so repeated calls return the same provider objects.
    if (!_cache->muxed) _cache->muxed = formatList(_root, "streamingData/formats", StreamSource::muxed);
    return *_cache->muxed;
}

const std::vector<std::shared_ptr<StreamInfoProvider>> &PlayerResponse::adaptiveStreams() const {
    if (!_cache->adaptive) _cache->adaptive = formatList(_root, "streamingData/adaptiveFormats", StreamSource::adaptive);
    return *_cache->adaptive;
}

const std::vector<std::shared_ptr<StreamInfoProvider>> &PlayerResponse::streams() const {
    if (!_cache->all) {
        // This is a copy on purpose: appending to the cached list itself would mix adaptive
        // streams into muxedStreams(). Only pointers are copied, so all three lists share the same
        // providers, with the muxed ones first here.
        auto all = muxedStreams();
        const auto &adaptive = adaptiveStreams();
        all.insert(all.end(), adaptive.begin(), adaptive.end());
        _cache->all = std::move(all);
    }
    return *_cache->all;
}

std::optional<QString> PlayerResponse::dashManifestUrl() const { return getJson<QString>(*_root, QStringLiteral("streamingData/dashManifestUrl")); }
std::optional<QString> PlayerResponse::hlsManifestUrl() const { return getJson<QString>(*_root, QStringLiteral("streamingData/hlsManifestUrl")); }

// For this and the next three texts, a missing field reads as an empty string.
QString PlayerResponse::videoTitle() const { return getJson<QString>(*_root, QStringLiteral("videoDetails/title")).value_or(QString()); }
QString PlayerResponse::videoAuthor() const { return getJson<QString>(*_root, QStringLiteral("videoDetails/author")).value_or(QString()); }
QString PlayerResponse::videoChannelId() const { return getJson<QString>(*_root, QStringLiteral("videoDetails/channelId")).value_or(QString()); }
QString PlayerResponse::videoDescription() const {
    return getJson<QString>(*_root, QStringLiteral("videoDetails/shortDescription")).value_or(QString());
}

std::chrono::seconds PlayerResponse::videoDuration() const {
    const auto text = getJson<QString>(*_root, QStringLiteral("videoDetails/lengthSeconds"));
    // The length arrives as text, so "212" gives 212 seconds. A missing or unreadable value gives
    // 0, and the view count below follows the same rule.
    const auto value = text ? tryParseInteger(*text) : std::nullopt;
    return std::chrono::seconds(value.value_or(0));
}

qint64 PlayerResponse::videoViewCount() const {
    const auto text = getJson<QString>(*_root, QStringLiteral("videoDetails/viewCount"));
    const auto value = text ? tryParseInteger(*text) : std::nullopt;
    return value.value_or(0);
}

QStringList PlayerResponse::videoKeywords() const {
    QStringList out;
    const ParsedJson *list = getJsonList(*_root, QStringLiteral("videoDetails/keywords"));
    if (!list) return out;
    for (const ParsedJson &k : *list) {
        // One keyword that is not a string fails the whole call, whereas a missing list only gives
        // an empty result.
        if (!k.is_string()) throw WrongTypeError(QStringLiteral("Invalid type: %1 should be String").arg(jsonTypeName(k)));
        out << QString::fromStdString(k.get<std::string>());
    }
    return out;
}

// A missing flag counts as not live.
bool PlayerResponse::isLive() const { return getJson<bool>(*_root, QStringLiteral("videoDetails/isLive")).value_or(false); }

// Unlike the texts and numbers above, a missing date stays absent, since no default would be
// meaningful.
std::optional<QDateTime> PlayerResponse::videoUploadDate() const { return dateAt(*_root, "microformat/playerMicroformatRenderer/uploadDate"); }
std::optional<QDateTime> PlayerResponse::videoPublishDate() const { return dateAt(*_root, "microformat/playerMicroformatRenderer/publishDate"); }

} // namespace zorbel
