#include "youtube_client/videos/streams/file_size.h"

namespace zorbel {

QString formatUnits(qint64 value, const char *const units[4]) {
    const bool negative = value < 0;
    // The magnitude as an unsigned number so that the smallest 64-bit value has one too.
    const quint64 magnitude = negative ? quint64(0) - quint64(value) : quint64(value);
    int step = 0; // 0 giga, 1 mega, 2 kilo, 3 the value itself
    quint64 divisor = 1;
    if (magnitude >= (quint64(1) << 30)) {
        step = 0;
        divisor = quint64(1) << 30;
    } else if (magnitude >= (quint64(1) << 20)) {
        step = 1;
        divisor = quint64(1) << 20;
    } else if (magnitude >= (quint64(1) << 10)) {
        step = 2;
        divisor = quint64(1) << 10;
    } else {
        step = 3;
    }
    // Hundredths of value / divisor, rounded to the nearest; a half goes to the larger value, which
    // for a negative value is the one nearer zero.
    const quint64 whole = magnitude / divisor;
    const quint64 rest = magnitude % divisor; // below 2^30, so rest * 200 fits
    const quint64 roundedRest = negative ? (rest * 200 + divisor - 1) / (2 * divisor) : (rest * 200 + divisor) / (2 * divisor);
    const quint64 hundredths = whole * 100 + roundedRest;
    QString text = QString::number(hundredths / 100) + QLatin1Char('.') + QStringLiteral("%1").arg(hundredths % 100, 2, 10, QLatin1Char('0'));
    if (negative && hundredths != 0) text.prepend(QLatin1Char('-'));
    return text + QLatin1Char(' ') + QString::fromLatin1(units[step]);
}

QString FileSize::toString() const {
    static const char *const units[4] = {"GB", "MB", "KB", "B"};
    return formatUnits(_totalBytes, units);
}

} // namespace zorbel
