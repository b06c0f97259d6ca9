/*
 * Turns byte counts, speeds, seconds, view counts and percentages into display texts, and a stored
 * size text back into a count. The size functions pick a unit by comparing the raw count with its
 * limit, then leave the rounding to roundedQuotient. Because the unit is picked first, a figure
 * can round up to the next unit's size and still keep its own: 1,048,575 bytes read as "1024 KB".
 */
#include "core/format.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>

#include "l10n/strings.h"

namespace zorbel {

QString roundedQuotient(qint64 value, qint64 divisor, int decimals) {
    const bool negative = value < 0;
    // Negating in 128 bits lets even the lowest qint64 lose its sign without overflow. The sign
    // returns at the end, so halves of a negative value go away from zero. The divisor must be
    // above zero.
    unsigned __int128 v = negative ? (unsigned __int128)(-(__int128)value) : (unsigned __int128)value;
    unsigned __int128 scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    const unsigned __int128 d = (unsigned __int128)divisor;
    // Both sides are doubled so that half of an odd divisor stays exact. 1310720 / 1048576 with
    // one decimal: (1310720 * 10 * 2 + 1048576) / 2097152 = 13, shown as "1.3".
    const unsigned __int128 scaled = (v * scale * 2 + d) / (d * 2);
    const qint64 whole = qint64(scaled / scale);
    const qint64 frac = qint64(scaled % scale);
    QString text = QString::number(whole);
    // Without the padding, 1.05 at two decimals (frac 5) would read "1.5".
    if (decimals > 0) text += QLatin1Char('.') + QString::number(frac).rightJustified(decimals, QLatin1Char('0'));
    return negative ? QLatin1Char('-') + text : text;
}

QString percentText(double percent, int decimals) {
    qint64 scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    // NaN is replaced first: clamp would pass it through, and its conversion to an integer is
    // undefined.
    const double value = std::isnan(percent) ? 0.0 : std::clamp(percent, 0.0, 100.0);
    qint64 steps = qint64(std::floor(value * double(scale) + 0.5));
    // 99.97 with one decimal rounds to 1000 steps; the limit of 999 makes it "99.9%".
    if (value < 100.0) steps = std::min(steps, 100 * scale - 1);
    return roundedQuotient(steps, scale, decimals) + QLatin1Char('%');
}

QString sizeText(qint64 bytes) {
    constexpr qint64 GiB = 1073741824, MiB = 1048576;
    // The limits are strict: exactly 1 GiB reads "1024.0 MB".
    if (bytes > GiB) return roundedQuotient(bytes, GiB, 1) + QStringLiteral(" GB");
    if (bytes > MiB) return roundedQuotient(bytes, MiB, 1) + QStringLiteral(" MB");
    if (bytes >= 1025) return roundedQuotient(bytes, 1024, 0) + QStringLiteral(" KB");
    return QString::number(bytes) + QStringLiteral(" B");
}

QString speedText(qint64 bytesPerSecond) { return sizeText(bytesPerSecond) + QStringLiteral("/s"); }

QString etaText(qint64 s) {
    if (s > 3600) return QStringLiteral("%1h %2m").arg(s / 3600).arg((s % 3600) / 60);
    if (s > 60) return QStringLiteral("%1m %2s").arg(s / 60).arg(s % 60);
    return QStringLiteral("%1s").arg(s);
}

QString torrentSpeedText(qint64 bytesPerSecond) {
    if (bytesPerSecond < 1) return QString();
    return torrentSizeText(bytesPerSecond) + QStringLiteral("/s");
}

qint64 bytesOfStoredSizeText(const QString &text) {
    static const QRegularExpression pattern(QStringLiteral(R"(([\d.]+)\s*(GB|MB|KB|B))"),
                                            QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(text);
    if (!match.hasMatch()) return 0;
    bool ok = false;
    const double number = match.captured(1).toDouble(&ok);
    if (!ok) return 0;
    const QString unit = match.captured(2).toUpper();
    double bytes = number;
    if (unit == QLatin1String("GB")) bytes = number * 1073741824.0;
    else if (unit == QLatin1String("MB")) bytes = number * 1048576.0;
    else if (unit == QLatin1String("KB")) bytes = number * 1024.0;
    // A stored figure too large for a byte count (or no finite number) is taken as 2^62.
    constexpr double cap = 4611686018427387904.0;
    // Written as a negation so that NaN, which compares false, would take the cap too; llround has
    // no defined result for such values.
    if (!(bytes < cap)) return qint64(cap);
    return qint64(std::llround(bytes));
}

QString torrentSizeText(qint64 bytes) {
    // Unlike in sizeText, the limit itself belongs to the larger unit: 1048576 gives "1.0 MB".
    if (bytes >= 1048576) return roundedQuotient(bytes, 1048576, 1) + QStringLiteral(" MB");
    if (bytes >= 1024) return roundedQuotient(bytes, 1024, 0) + QStringLiteral(" KB");
    return QString::number(bytes) + QStringLiteral(" B");
}

QString compactSizeText(qint64 bytes) {
    static const char *const units[] = {"B", "KB", "MB", "GB"};
    int unit = 0;
    qint64 divisor = 1;
    while (unit < 3 && bytes >= divisor * 1024) {
        divisor *= 1024;
        ++unit;
    }
    // Decided on the unrounded count, so 99.96 MB keeps its decimal and reads "100.0 MB".
    const int decimals = unit > 0 && bytes < 100 * divisor ? 1 : 0;
    return roundedQuotient(bytes, divisor, decimals) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString megabytesText(qint64 bytes) { return roundedQuotient(bytes, 1048576, 1); }

QString viewCountText(qint64 count, MillionsRounding millions) {
    if (count > 999999) {
        const QString number = millions == MillionsRounding::viaDouble ? QString::number(double(count) / 1e6, 'f', 1)
                                                                       : roundedQuotient(count, 1000000, 1);
        return number + QStringLiteral("M ") + S::viewsSuffix();
    }
    if (count < 1000) return QString::number(count) + QLatin1Char(' ') + S::viewsSuffix();
    return roundedQuotient(count, 1000, 0) + QStringLiteral("K ") + S::viewsSuffix();
}

} // namespace zorbel
