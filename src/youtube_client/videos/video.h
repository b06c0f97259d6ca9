/*
 * Declares a value type that is filled once by its constructor and then read through accessors,
 * with no setters. Most accessors return references into the object, so they must not be used
 * after it is gone. Copies share one watch page, and the equality and hash functions let videos
 * serve as keys in Qt's hash containers.
 */
#pragma once

// The details of one video as its watch page gives them.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

#include "youtube_client/channels/channel_id.h"
#include "youtube_client/common/engagement.h"
#include "youtube_client/common/thumbnail_set.h"
#include "youtube_client/videos/music_data.h"
#include "youtube_client/videos/video_id.h"

namespace zorbel {

// A forward declaration is enough, because the class only holds a shared pointer to the page. Code
// that looks inside the page must include its header.
class WatchPage;

class Video {
public:
    Video(VideoId id, QString title, QString author, ChannelId channelId, std::optional<QDateTime> uploadDate, QString uploadDateRaw,
          std::optional<QDateTime> publishDate, QString description, std::chrono::seconds duration, ThumbnailSet thumbnails,
          QStringList keywords, Engagement engagement, bool isLive, QList<MusicData> musicData, std::shared_ptr<const WatchPage> watchPage);

    const VideoId &id() const noexcept { return _id; }
    const QString &title() const noexcept { return _title; }
    const QString &author() const noexcept { return _author; }
    const ChannelId &channelId() const noexcept { return _channelId; }
    // Can hold a date while uploadDateRaw() is "null": the client falls back on the page's meta
    // tag for this value, but not for the text.
    const std::optional<QDateTime> &uploadDate() const noexcept { return _uploadDate; }
    // The upload date's standard text ("2024-01-02 15:00:12.000Z"), "null" when the player
    // response gave none.
    const QString &uploadDateRaw() const noexcept { return _uploadDateRaw; }
    // Empty when neither the player response nor the page's meta tag gave a date.
    const std::optional<QDateTime> &publishDate() const noexcept { return _publishDate; }
    const QString &description() const noexcept { return _description; }
    std::chrono::seconds duration() const noexcept { return _duration; }
    const ThumbnailSet &thumbnails() const noexcept { return _thumbnails; }
    const QStringList &keywords() const noexcept { return _keywords; }
    const Engagement &engagement() const noexcept { return _engagement; }
    bool isLive() const noexcept { return _isLive; }
    const QList<MusicData> &musicData() const noexcept { return _musicData; }
    // Holding the returned pointer by value keeps the page alive after the video is destroyed; the
    // reference itself does not.
    const std::shared_ptr<const WatchPage> &watchPage() const noexcept { return _watchPage; }

    // "Video._internal(id: ..., title: ..., ..., watchPage: Instance of 'WatchPage')"
    QString toString() const;

    // Every field equal, and the same watch page object.
    friend bool operator==(const Video &a, const Video &b);

private:
    // Members are initialised in this order whatever the constructor's list says, so keep the two
    // in step when adding a field.
    VideoId _id;
    QString _title;
    QString _author;
    ChannelId _channelId;
    std::optional<QDateTime> _uploadDate;
    QString _uploadDateRaw;
    std::optional<QDateTime> _publishDate;
    QString _description;
    std::chrono::seconds _duration;
    ThumbnailSet _thumbnails;
    QStringList _keywords;
    Engagement _engagement;
    bool _isLive;
    QList<MusicData> _musicData;
    std::shared_ptr<const WatchPage> _watchPage;
};

// It sits in the same namespace as the class so that Qt's containers find it by the argument's
// type.
size_t qHash(const Video &video, size_t seed = 0) noexcept;

// "H:MM:SS.ffffff", as a time span is written in the text forms.
QString durationText(std::chrono::seconds duration);

} // namespace zorbel
