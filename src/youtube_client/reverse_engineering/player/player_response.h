#pragma once

// PlayerResponse: one decoded player response (the JSON object the player endpoint answers, also
// embedded in the watch page) with typed reads of the values the YouTube client uses. Absent values
// take the defaults noted below; a value of another type than expected fails as a program error.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "youtube_client/common/parsed_json.h"
#include "youtube_client/videos/streams/stream_info_provider.h"

namespace zorbel {

class PlayerResponse {
public:
    explicit PlayerResponse(ParsedJson root);
    // Decodes the text, which must be a JSON object (another JSON value is a program error; text
    // that is no JSON fails with FormatException).
    static PlayerResponse parse(const QString &text);

    const ParsedJson &root() const noexcept { return *_root; }

    QString playabilityStatus() const;                    // "" when absent
    bool isVideoPlayable() const;                         // status "ok" in any case
    std::optional<QString> videoPlayabilityError() const; // the reason
    std::optional<QString> previewVideoId() const;        // the trailer of a video to buy

    const std::vector<std::shared_ptr<StreamInfoProvider>> &muxedStreams() const;    // "formats"
    const std::vector<std::shared_ptr<StreamInfoProvider>> &adaptiveStreams() const; // "adaptiveFormats"
    const std::vector<std::shared_ptr<StreamInfoProvider>> &streams() const;         // both, in that order
    std::optional<QString> dashManifestUrl() const;
    std::optional<QString> hlsManifestUrl() const;

    QString videoTitle() const;
    QString videoAuthor() const;
    QString videoChannelId() const;
    QString videoDescription() const;
    std::chrono::seconds videoDuration() const; // 0 when absent or no integer
    qint64 videoViewCount() const;              // 0 when absent or no integer
    QStringList videoKeywords() const;
    bool isLive() const;
    std::optional<QDateTime> videoUploadDate() const;
    std::optional<QDateTime> videoPublishDate() const;

private:
    std::shared_ptr<const ParsedJson> _root;
    struct Cache;
    std::shared_ptr<Cache> _cache;
};

// An ISO 8601 date or date and time: with "Z" or an offset the value is in UTC, without one in local
// time. A text that is no date fails with FormatException.
QDateTime parseDateTimeText(const QString &text);
// The standard text of a date-time: "2024-01-02 15:00:12.000", with a trailing "Z" for UTC.
QString dateTimeText(const QDateTime &value);

} // namespace zorbel
