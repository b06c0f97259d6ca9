/*
 * Builds progress events by copying the figures and formatting the texts from those same values.
 */
#include "models/download_progress.h"

#include "core/format.h"

namespace zorbel {

DownloadProgress DownloadProgress::running(double percent, qint64 doneBytes, qint64 totalBytes,
                                           std::optional<qint64> bytesPerSecond, std::optional<qint64> secondsLeft,
                                           const QString &noEstimate) {
    DownloadProgress p;
    // Stored unclamped, so keeping it at 99 or below is up to the caller.
    p.percent = percent;
    p.doneBytes = doneBytes;
    p.totalBytes = totalBytes;
    p.bytesPerSecond = bytesPerSecond;
    p.secondsLeft = secondsLeft;
    p.totalSize = sizeText(totalBytes);
    // Tests presence, not value: a measured speed of 0 still gets its text.
    if (bytesPerSecond) p.speed = speedText(*bytesPerSecond);
    p.eta = secondsLeft ? etaText(*secondsLeft) : noEstimate;
    return p;
}

DownloadProgress DownloadProgress::finished(qint64 bytes, QString filePath) {
    DownloadProgress p;
    p.percent = 100;
    p.doneBytes = bytes;
    // One size fills both figures, so done equals total.
    p.totalBytes = bytes;
    p.totalSize = sizeText(bytes);
    p.filePath = std::move(filePath);
    return p;
}

} // namespace zorbel
