#pragma once

#include <QString>

namespace zorbel {

// The size text of a byte count: above 1 GiB "x.y GB", above 1 MiB "x.y MB", from 1025 B "n KB",
// else "n B". The digits shown are the nearest value with halves going up (1.25 MB -> "1.3 MB").
QString sizeText(qint64 bytes);
// A size text followed by "/s".
QString speedText(qint64 bytesPerSecond);

// value / divisor shown with `decimals` digits after the point, halves going up (integer arithmetic).
QString roundedQuotient(qint64 value, qint64 divisor, int decimals);

} // namespace zorbel
