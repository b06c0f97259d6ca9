/*
 * Implements the video record's construction, text form, equality and hash. Equality and hash
 * cover the same fields and both treat the watch page as an object identity, not as content, so
 * they have to be changed together.
 */
#include "youtube_client/videos/video.h"

#include "youtube_client/reverse_engineering/player/player_response.h"

namespace zorbel {

Video::Video(VideoId id, QString title, QString author, ChannelId channelId, std::optional<QDateTime> uploadDate, QString uploadDateRaw,
             std::optional<QDateTime> publishDate, QString description, std::chrono::seconds duration, ThumbnailSet thumbnails,
             QStringList keywords, Engagement engagement, bool isLive, QList<MusicData> musicData, std::shared_ptr<const WatchPage> watchPage)
    : _id(std::move(id)), _title(std::move(title)), _author(std::move(author)), _channelId(std::move(channelId)),
      _uploadDate(std::move(uploadDate)), _uploadDateRaw(std::move(uploadDateRaw)), _publishDate(std::move(publishDate)),
      _description(std::move(description)), _duration(duration), _thumbnails(std::move(thumbnails)), _keywords(std::move(keywords)),
      _engagement(engagement), _isLive(isLive), _musicData(std::move(musicData)), _watchPage(std::move(watchPage)) {}

QString durationText(std::chrono::seconds duration) {
    // The sign is taken off first, since division and remainder of a negative number would put a
    // minus in several parts. For example, 3725 seconds gives "1:02:05.000000" and -65 gives
    // "-0:01:05.000000".
    qint64 s = duration.count();
    const bool negative = s < 0;
    if (negative) s = -s;
    return QStringLiteral("%1%2:%3:%4.000000")
        .arg(negative ? QStringLiteral("-") : QString())
        .arg(s / 3600)
        .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString Video::toString() const {
    auto date = [](const std::optional<QDateTime> &d) { return d ? dateTimeText(*d) : QStringLiteral("null"); };
    QStringList music;
    for (const MusicData &m : _musicData) music << m.toString();
    // The text is joined piece by piece, so percent signs in a title or description stay as they
    // are. Strings are neither quoted nor escaped, which means the result is for reading and
    // cannot be parsed back reliably.
    return QStringLiteral("Video._internal(id: ") + _id.value() + QStringLiteral(", title: ") + _title + QStringLiteral(", author: ") + _author +
           QStringLiteral(", channelId: ") + _channelId.value() + QStringLiteral(", uploadDate: ") + date(_uploadDate) +
           QStringLiteral(", uploadDateRaw: ") + _uploadDateRaw + QStringLiteral(", publishDate: ") + date(_publishDate) +
           QStringLiteral(", description: ") + _description + QStringLiteral(", duration: ") + durationText(_duration) +
           QStringLiteral(", thumbnails: ") + _thumbnails.toString() + QStringLiteral(", keywords: [") + _keywords.join(QStringLiteral(", ")) +
           QStringLiteral("], engagement: ") + _engagement.toString() + QStringLiteral(", isLive: ") +
           (_isLive ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(", musicData: [") + music.join(QStringLiteral(", ")) +
           QStringLiteral("], watchPage: Instance of 'WatchPage')");
}

bool operator==(const Video &a, const Video &b) {
    // Comparing the shared pointers compares addresses: two videos with the same details but
    // separately created page objects are unequal, while copies of one video are equal.
    return a._id == b._id && a._title == b._title && a._author == b._author && a._channelId == b._channelId && a._uploadDate == b._uploadDate &&
           a._uploadDateRaw == b._uploadDateRaw && a._publishDate == b._publishDate && a._description == b._description &&
           a._duration == b._duration && a._thumbnails == b._thumbnails && a._keywords == b._keywords && a._engagement == b._engagement &&
           a._isLive == b._isLive && a._musicData == b._musicData && a._watchPage == b._watchPage;
}

size_t qHash(const Video &v, size_t seed) noexcept {
    // An absent date adds 0 in place of a hash, so the optional is never read when empty.
    auto date = [](const std::optional<QDateTime> &d) { return d ? ::qHash(*d) : size_t(0); };
    size_t h = qHashMulti(seed, QLatin1String("Video"), v.id(), v.title(), v.author(), v.channelId(), date(v.uploadDate()), v.uploadDateRaw(),
                          date(v.publishDate()), v.description(), qint64(v.duration().count()), v.thumbnails());
    // The first hash is the seed of the second, so all fields end up in one value. The page goes
    // in by its address, matching the equality test; hashing a field that equality ignores would
    // let equal videos get different hashes.
    h = qHashMulti(h, v.keywords(), v.engagement(), v.isLive(), v.musicData(), static_cast<const void *>(v.watchPage().get()));
    return h;
}

} // namespace zorbel
