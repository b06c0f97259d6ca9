/*
 * A value type around one video id: the address is put together from the id on each call, and
 * equality and hash rest on the id alone.
 */
#pragma once

#include <QHash>
#include <QString>

namespace zorbel {

// The thumbnails of a video, derived from its id.
class ThumbnailSet {
public:
    explicit ThumbnailSet(QString videoId) : _videoId(std::move(videoId)) {}

    const QString &videoId() const noexcept { return _videoId; }
    // The largest thumbnail: https://i.ytimg.com/vi/<id>/maxresdefault.jpg
    QString maxResUrl() const { return QStringLiteral("https://i.ytimg.com/vi/") + _videoId + QStringLiteral("/maxresdefault.jpg"); }

    QString toString() const { return QStringLiteral("ThumbnailSet(videoId: ") + _videoId + QLatin1Char(')'); }

    friend bool operator==(const ThumbnailSet &, const ThumbnailSet &) = default;

private:
    QString _videoId;
};

// Mixing in the type name sets this hash apart from one taken of the bare id.
inline size_t qHash(const ThumbnailSet &t, size_t seed = 0) noexcept { return qHashMulti(seed, QLatin1String("ThumbnailSet"), t.videoId()); }

} // namespace zorbel
