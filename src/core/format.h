#pragma once

#include <QString>

namespace zorbel {

// The size text of a byte count: above 1 GiB "x.y GB", above 1 MiB "x.y MB", from 1025 B "n KB",
// else "n B". The digits shown are the nearest value with halves going up (1.25 MB -> "1.3 MB").
QString sizeText(qint64 bytes);
// A size text followed by "/s".
QString speedText(qint64 bytesPerSecond);
// The remaining-time text of whole seconds: above an hour "2h 3m", above a minute "1m 1s", else
// "60s" (3600 gives "60m 0s"; the divisions are integer ones).
QString etaText(qint64 seconds);

// Sizes have a few rules of their own beside the size text, each kept where users see it:
// - torrent figures stop at MB: from 1 MiB "x.y MB", from 1 KiB "n KB", else "n B";
QString torrentSizeText(qint64 bytes);
//   a torrent's speed is that size followed by "/s", "" below 1 byte per second;
QString torrentSpeedText(qint64 bytesPerSecond);
// - the size of a joined video and audio pair: the largest unit (up to GB) the count reaches,
//   with one decimal while the value is under 100 ("1.5 KB", "150 MB", "512 B");
QString compactSizeText(qint64 bytes);
// - the update's download figures, always in MB with one decimal ("0.0", "12.5").
QString megabytesText(qint64 bytes);

// The byte count a stored size text stands for ("1.5 GB" is 1610612736; KB, MB and GB in any case,
// the first number and unit of the text): 0 when the text holds none. Only for stored records that
// keep the text alone: live figures travel as numbers and their texts are never read back.
qint64 bytesOfStoredSizeText(const QString &text);

// The view count text of a video: over 999,999 the millions with one decimal and "M views", under
// 1,000 the count and " views", else the thousands rounded half up and "K views" (12,345 gives
// "12K views"; 999,999 gives "1000K views", not "1.0M views"). The word is S::viewsSuffix.
// The millions round one of two ways, each kept where users see it:
enum class MillionsRounding {
    halfUp,     // the nearest tenth, halves going up: 1,150,000 gives "1.2M views" (YouTube)
    viaDouble,  // the nearest tenth of the quotient as a double holds it: 1.15 is held just below,
                // so 1,150,000 gives "1.1M views" (the site readers)
};
QString viewCountText(qint64 count, MillionsRounding millions = MillionsRounding::halfUp);

// A percentage done (0 to 100) with `decimals` digits after the point and "%", halves going up:
// "42.5%". What is not done never reads as done: below 100 it shows at most the last step below
// ("99.9%", or "99%" with no decimals). Outside 0 to 100, or not a number, it reads as the nearer end.
QString percentText(double percent, int decimals);

// value / divisor shown with `decimals` digits after the point, halves going up (integer arithmetic).
QString roundedQuotient(qint64 value, qint64 divisor, int decimals);

} // namespace zorbel
