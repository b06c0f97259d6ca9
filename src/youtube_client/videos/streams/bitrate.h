/*
 * Wraps a signed 64-bit number of bits per second in a type of its own, so that it cannot be mixed
 * up with other plain numbers; text, JSON, order and hash derive from it.
 */
#pragma once

#include <QHash>
#include <QString>

#include <compare>

#include "core/json.h"

namespace zorbel {

class Bitrate {
public:
    explicit Bitrate(qint64 bitsPerSecond) : _bitsPerSecond(bitsPerSecond) {}
    qint64 bitsPerSecond() const noexcept { return _bitsPerSecond; }

    QString toString() const; // "2.86 Mbit/s" (steps of 1024)
    Json toJson() const { return Json{{"bitsPerSecond", _bitsPerSecond}}; }

    friend bool operator==(const Bitrate &, const Bitrate &) = default;
    friend auto operator<=>(const Bitrate &, const Bitrate &) = default;
    // Compares instead of subtracting, since a 64-bit difference could overflow or not fit the int
    // result.
    int compareTo(const Bitrate &o) const { return _bitsPerSecond < o._bitsPerSecond ? -1 : _bitsPerSecond > o._bitsPerSecond ? 1 : 0; }

private:
    qint64 _bitsPerSecond;
};

inline size_t qHash(const Bitrate &v, size_t seed = 0) noexcept { return qHashMulti(seed, QLatin1String("Bitrate"), v.bitsPerSecond()); }

} // namespace zorbel
