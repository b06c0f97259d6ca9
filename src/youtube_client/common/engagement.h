/*
 * Holds three counts set at construction, compared and hashed by value so that the object can
 * serve as a hash key.
 */
#pragma once

#include <QHash>
#include <QString>

namespace zorbel {

// The view, like and dislike counts of a video.
class Engagement {
public:
    Engagement(qint64 viewCount, qint64 likeCount, qint64 dislikeCount)
        : _viewCount(viewCount), _likeCount(likeCount), _dislikeCount(dislikeCount) {}

    qint64 viewCount() const noexcept { return _viewCount; }
    qint64 likeCount() const noexcept { return _likeCount; }
    qint64 dislikeCount() const noexcept { return _dislikeCount; }

    QString toString() const {
        // Each arg call fills the lowest-numbered marker left; a number brings in no new marker,
        // so chaining keeps the order.
        return QStringLiteral("Engagement(viewCount: %1, likeCount: %2, dislikeCount: %3)").arg(_viewCount).arg(_likeCount).arg(_dislikeCount);
    }

    friend bool operator==(const Engagement &, const Engagement &) = default;

private:
    qint64 _viewCount;
    qint64 _likeCount;
    qint64 _dislikeCount;
};

// Must not cover a field that equality ignores, or equal objects could hash differently.
inline size_t qHash(const Engagement &e, size_t seed = 0) noexcept {
    return qHashMulti(seed, QLatin1String("Engagement"), e.viewCount(), e.likeCount(), e.dislikeCount());
}

} // namespace zorbel
