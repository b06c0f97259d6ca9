#pragma once

// One music card of a video's description: each field absent when the card does not give it.

#include <QHash>
#include <QString>
#include <QUrl>

#include <optional>

namespace zorbel {

class MusicData {
public:
    MusicData(std::optional<QString> album, std::optional<QString> artist, std::optional<QUrl> image, std::optional<QString> song)
        : _album(std::move(album)), _artist(std::move(artist)), _image(std::move(image)), _song(std::move(song)) {}

    const std::optional<QString> &album() const noexcept { return _album; }
    const std::optional<QString> &artist() const noexcept { return _artist; }
    const std::optional<QUrl> &image() const noexcept { return _image; }
    const std::optional<QString> &song() const noexcept { return _song; }

    // "MusicData(album: A, artist: B, image: https://..., song: C)", "null" for an absent field.
    QString toString() const {
        auto t = [](const std::optional<QString> &v) { return v ? *v : QStringLiteral("null"); };
        return QStringLiteral("MusicData(album: %1, artist: %2, image: %3, song: %4)")
            .arg(t(_album), t(_artist), _image ? _image->toString() : QStringLiteral("null"), t(_song));
    }

    friend bool operator==(const MusicData &, const MusicData &) = default;

private:
    std::optional<QString> _album;
    std::optional<QString> _artist;
    std::optional<QUrl> _image;
    std::optional<QString> _song;
};

inline size_t qHash(const MusicData &m, size_t seed = 0) noexcept {
    auto h = [](const std::optional<QString> &v) { return v ? ::qHash(*v) : size_t(0); };
    return qHashMulti(seed, h(m.album()), h(m.artist()), m.image() ? ::qHash(*m.image()) : size_t(0), h(m.song()));
}

} // namespace zorbel
