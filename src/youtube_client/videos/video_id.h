#pragma once

// The 11-character id of a YouTube video, read from a bare id or from the usual link forms.

#include <QHash>
#include <QString>

#include <optional>

#include "core/json.h"

namespace zorbel {

class VideoId {
public:
    // The id of parseVideoId(idOrUrl); fails with ArgumentError("idOrUrl", idOrUrl,
    // "Invalid YouTube video ID or URL") when there is none.
    explicit VideoId(const QString &idOrUrl);

    static VideoId fromString(const VideoId &id) { return id; }
    static VideoId fromString(const QString &idOrUrl) { return VideoId(idOrUrl); }

    // The id named by the text (a bare id, a watch, short, embed, shorts or live link), or absent.
    static std::optional<QString> parseVideoId(const std::optional<QString> &idOrUrl);
    // True for 11 characters of digits, Latin letters, "_" and "-".
    static bool validateVideoId(const std::optional<QString> &id);

    const QString &value() const noexcept { return _value; }
    QString toString() const { return _value; }
    Json toJson() const;

    friend bool operator==(const VideoId &a, const VideoId &b) { return a._value == b._value; }

private:
    QString _value;
};

size_t qHash(const VideoId &id, size_t seed = 0) noexcept;

} // namespace zorbel
