/*
 * Wraps a whole number of frames per second as a value type whose text, JSON, order and hash
 * derive from that number; 60 gives the text "60fps".
 */
#pragma once

#include <QHash>
#include <QString>

#include <compare>

#include "core/json.h"

namespace zorbel {

class Framerate {
public:
    explicit Framerate(int framesPerSecond) : _framesPerSecond(framesPerSecond) {}
    int framesPerSecond() const noexcept { return _framesPerSecond; }

    QString toString() const { return QString::number(_framesPerSecond) + QStringLiteral("fps"); }
    Json toJson() const { return Json{{"framesPerSecond", _framesPerSecond}}; }

    friend bool operator==(const Framerate &, const Framerate &) = default;
    friend auto operator<=>(const Framerate &, const Framerate &) = default;
    // Gives exactly -1, 0 or 1; comparing avoids the overflow a subtraction of extreme values
    // could cause.
    int compareTo(const Framerate &o) const { return _framesPerSecond < o._framesPerSecond ? -1 : _framesPerSecond > o._framesPerSecond ? 1 : 0; }

private:
    int _framesPerSecond;
};

inline size_t qHash(const Framerate &v, size_t seed = 0) noexcept { return qHashMulti(seed, QLatin1String("Framerate"), v.framesPerSecond()); }

} // namespace zorbel
