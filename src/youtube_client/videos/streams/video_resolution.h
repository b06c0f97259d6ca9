/*
 * Holds a width and height in pixels as a small value that can be compared, hashed and written as
 * text such as "1920x1080" or as JSON.
 */
#pragma once

#include <QHash>
#include <QString>

#include <compare>

#include "core/json.h"

namespace zorbel {

class VideoResolution {
public:
    VideoResolution(int width, int height) : _width(width), _height(height) {}
    int width() const noexcept { return _width; }
    int height() const noexcept { return _height; }

    QString toString() const { return QString::number(_width) + QLatin1Char('x') + QString::number(_height); }
    Json toJson() const { return Json{{"width", _width}, {"height", _height}}; }

    friend bool operator==(const VideoResolution &, const VideoResolution &) = default;
    // By width, then by height.
    friend auto operator<=>(const VideoResolution &, const VideoResolution &) = default;
    int compareTo(const VideoResolution &o) const {
        // The height counts only when the widths are equal: 4096x3072 comes before 5120x2880
        // although it is taller. The result is exactly -1, 0 or 1.
        if (_width != o._width) return _width < o._width ? -1 : 1;
        return _height < o._height ? -1 : _height > o._height ? 1 : 0;
    }

private:
    // The defaulted ordering compares members as they are declared, so width must stay before
    // height to agree with compareTo().
    int _width;
    int _height;
};

inline size_t qHash(const VideoResolution &v, size_t seed = 0) noexcept { return seed ^ ::qHash(v.width()) ^ ::qHash(v.height()); }

} // namespace zorbel
