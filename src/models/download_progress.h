#pragma once

#include <QList>
#include <QString>
#include <optional>

namespace zorbel {

// One event of a transfer stream. While running: percent at most 99 with size, speed and ETA texts
// (and, from the segmented engine, one percentage per chunk). On success one last event with
// percent 100, empty speed and ETA and the final file path.
struct DownloadProgress {
    double percent = 0;
    QString totalSize;
    QString speed;
    QString eta;
    std::optional<QString> filePath;
    std::optional<QList<double>> chunkProgress;
};

} // namespace zorbel
