#pragma once

// The record of one HTTP, YouTube or social download, from the moment it is queued until it is
// removed from the list. The queue manager owns the tasks (held by std::shared_ptr so that a run can
// keep its task across awaits); runs, operations and screens change the fields in place on the
// event loop. The download history stores a task in the JSON form of toJson/fromJson.

#include <QDateTime>
#include <QDebug>
#include <QList>
#include <QString>

#include <optional>

#include "core/clock.h"
#include "core/json.h"
#include "models/download_progress.h"
#include "models/video_info.h"

namespace zorbel {

enum class DownloadStatus { queued, scheduled, downloading, merging, paused, completed, error, cancelled };
enum class DownloadType { http, youtube, torrent };

// The stored member names ("queued", "http").
QString toString(DownloadStatus status);
QString toString(DownloadType type);
std::optional<DownloadStatus> downloadStatusFromString(const QString &name);
std::optional<DownloadType> downloadTypeFromString(const QString &name);

// The printed form: "DownloadStatus.queued", "DownloadType.http".
QString qualifiedName(DownloadStatus status);
QString qualifiedName(DownloadType type);
QDebug operator<<(QDebug debug, DownloadStatus status);
QDebug operator<<(QDebug debug, DownloadType type);

// Fields in their documented order. A new task is built from its required values, passed by name:
//   auto task = DownloadTask({.id = ..., .url = ..., .info = ..., ..., .customName = std::nullopt});
// and the optional values (addedAt, progress, totalSize, filePath, errorMessage, category,
// cookieHeader, refererHeader) are then set on the fields; the rest start at their creation values.
struct DownloadTask {
    // The values every creator must give, in field order.
    struct Required {
        QString id;
        QString url;
        VideoInfo info;
        QString formatSelector;
        QString qualityLabel;
        bool isAudioOnly;
        QString outputDir;
        DownloadType type;
        DownloadStatus status;
        int priority;
        std::optional<QDateTime> scheduledAt;
        bool isPlaylist;
        std::optional<QString> customName;
    };

    DownloadTask() = default;
    explicit DownloadTask(Required values);

    QString id;                      // "task_<n>"
    QString url;
    VideoInfo info;
    QString formatSelector;          // "direct", "audio_only", "best_<height>", a format id; "best" when none was stored
    QString qualityLabel;
    bool isAudioOnly = false;
    QString outputDir;
    QDateTime addedAt = Clock::now();
    DownloadType type = DownloadType::http;
    DownloadStatus status = DownloadStatus::queued;
    double progress = 0;             // 0 to 100
    QString speed;                   // not stored
    QString eta;                     // not stored
    QString totalSize;               // size text of the last progress event
    // The figures behind those texts, which the queue counts with (not stored): the bytes per
    // second (0 without a speed), the seconds left (absent without an estimate), and the size the
    // totalSize text shows (read back from that text for a task loaded from the history).
    qint64 speedBytes = 0;
    std::optional<qint64> etaSeconds;
    qint64 totalBytes = 0;
    std::optional<QString> filePath;
    std::optional<QString> errorMessage;
    // The status of a server's refusal that failed the task ("Server returned {n}"), so that the
    // message reads in the language of the moment (shownError).
    std::optional<int> errorStatus;
    int priority = 5;                // 1 to 9, lower starts first
    std::optional<QDateTime> scheduledAt;
    int retryCount = 0;              // not stored
    bool isPaused = false;           // stored only when set ("isPaused": true); a task read back paused waits in the queue
    QList<double> speedHistory;      // not stored; KB/s, oldest first, at most 60
    std::optional<QString> category;
    bool isPlaylist = false;
    std::optional<QList<double>> chunkProgress; // not stored
    std::optional<QString> cookieHeader;        // not stored
    std::optional<QString> refererHeader;       // not stored
    // A site video whose sound comes apart (its format's audioUrl): the run fetches `url` and this
    // and joins them into one MP4. Stored, so that a restarted task keeps its sound.
    std::optional<QString> audioUrl;
    // A site video served as several files in a row (its format's partUrls): the run fetches each
    // and joins them into one file. Stored, so that a restarted task keeps all its parts.
    QStringList partUrls;
    std::optional<QString> customName;
    // The path reserved for the task's file when it was created (for a YouTube task, the path
    // without the extension, which comes with the stream). No other task of the list holds it.
    std::optional<QString> outputPath;
    // Which run of the task is its newest (not stored): a run that finds another number here has
    // been replaced by a later run and leaves the task alone.
    quint64 runToken = 0;

    // Takes the speed, the ETA and the size of a progress event, figures and texts.
    void takeFigures(const DownloadProgress &event);
    // No speed and no ETA, figures and texts.
    void clearSpeedAndEta();

    // The error text to show: "Server returned {n}" in the current language for a task that
    // failed on a server's status, else errorMessage as it is.
    std::optional<QString> shownError() const;

    // The history object: fixed key order, run-time fields never written.
    Json toJson() const;
    // Reads a history object. Throws JsonTypeError when "id" or "url" is missing or not a text, when
    // "info" is missing or unreadable, or when a key holds a value of the wrong kind ("scheduledAt"
    // aside: an unusable value there only means no schedule time).
    static DownloadTask fromJson(const Json &json);
};

} // namespace zorbel
