#pragma once

#include <QHash>
#include <QString>

#include <compare>

#include "core/json.h"

namespace zorbel {

// The unit text of the stream sizes and bit rates: the value in the largest of the 1024-steps
// (giga, mega, kilo) in which it is at least 1, with exactly two decimals (halves go to the larger
// value), a blank and the unit of that step; below 1024 the value itself with the last unit.
// units: {giga, mega, kilo, one}.
QString formatUnits(qint64 value, const char *const units[4]);

class FileSize {
public:
    explicit FileSize(qint64 totalBytes) : _totalBytes(totalBytes) {}
    qint64 totalBytes() const noexcept { return _totalBytes; }
    double totalMegaBytes() const { return double(_totalBytes) / 1024 / 1024; }
    double totalGigaBytes() const { return totalMegaBytes() / 1024; }

    QString toString() const; // "1.13 KB"
    Json toJson() const { return Json{{"totalBytes", _totalBytes}}; }

    friend bool operator==(const FileSize &, const FileSize &) = default;
    friend auto operator<=>(const FileSize &, const FileSize &) = default;
    int compareTo(const FileSize &o) const { return _totalBytes < o._totalBytes ? -1 : _totalBytes > o._totalBytes ? 1 : 0; }

private:
    qint64 _totalBytes;
};

inline size_t qHash(const FileSize &v, size_t seed = 0) noexcept { return qHashMulti(seed, QLatin1String("FileSize"), v.totalBytes()); }

} // namespace zorbel
