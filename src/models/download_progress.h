#pragma once

#include <QList>
#include <QString>
#include <optional>

namespace zorbel {

// One event of a transfer stream. While running: percent at most 99 with the figures (bytes done,
// the size shown, the speed, the seconds left) and their size, speed and ETA texts (and, from the
// segmented engine, one percentage per chunk). On success one last event with percent 100, empty
// speed and ETA and the final file path. The figures are what the queue and the runs count with;
// the texts are only shown, and both are made together by running() and finished().
struct DownloadProgress {
    double percent = 0;
    qint64 doneBytes = 0;
    qint64 totalBytes = 0;               // the size the totalSize text shows
    std::optional<qint64> bytesPerSecond; // absent while no speed is measured
    std::optional<qint64> secondsLeft;    // absent while there is no estimate
    QString totalSize;
    QString speed;
    QString eta;
    std::optional<QString> filePath;
    std::optional<QList<double>> chunkProgress;

    // An event of a transfer under way, its texts made from its figures: the size text of
    // totalBytes, the speed text of the speed ("" while none is measured), the ETA text of the
    // seconds left or `noEstimate` while there is no estimate.
    static DownloadProgress running(double percent, qint64 doneBytes, qint64 totalBytes,
                                    std::optional<qint64> bytesPerSecond, std::optional<qint64> secondsLeft,
                                    const QString &noEstimate = QStringLiteral("~"));
    // The last event of a transfer that placed its file: percent 100, all `bytes` done, the size
    // text of them, no speed and no ETA.
    static DownloadProgress finished(qint64 bytes, QString filePath);
};

} // namespace zorbel
