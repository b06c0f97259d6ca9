#pragma once

// The list of download tasks and the counter that numbers them, with the elementary task
// operations and the figures the screens show. The manager starts no download itself: it asks the
// queue runner for a run through processQueue.

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "models/download_task.h"
#include "models/video_info.h"

namespace zorbel {

class TransferControl;

// Every task, newest first. Runs hold their task by the same pointer, so a task removed from the
// list while its run awaits stays valid for that run.
using TaskList = QList<std::shared_ptr<DownloadTask>>;

class QueueManager {
public:
    // The values of a new task, passed by name.
    struct NewTask {
        QString url = {};
        VideoInfo info = {};
        QString formatSelector = {};
        QString qualityLabel = {};
        bool isAudioOnly = false;
        QString outputDir = {};
        DownloadType type = DownloadType::http;
        std::optional<QString> customName = {};
        std::optional<QDateTime> scheduledAt = {};
        std::optional<QString> cookieHeader = {};
        std::optional<QString> refererHeader = {};
        std::optional<QString> audioUrl = {};
        QStringList partUrls = {};
    };

    TaskList tasks;
    qint64 taskCounter = 0; // the number of the last id given out; never decreases within a run

    // Absent callbacks are skipped.
    std::function<void()> onChanged;    // after every change of a task or of the list
    std::function<void()> processQueue; // a task may have become startable
    std::function<void()> onSave;       // a change the history must hold
    std::function<void()> onTaskAdded;  // a task was created
    // Gives a new task, before it joins the list, the path of its file (its output folder may be
    // set too).
    std::function<void(DownloadTask &)> reserveOutput;

    // What pause, resume and cancel reach by task id: the runs' seam, which tells every transfer
    // engine, whichever runs the task. None: nothing is told. Not owned.
    TransferControl *transfers = nullptr;

    void createTask(NewTask values);
    void pauseTask(const QString &taskId);
    void resumeTask(const QString &taskId);
    void cancelTask(const QString &taskId);
    void removeTask(const QString &taskId);
    void retryTask(const QString &taskId);
    void clearCompleted();
    void increasePriority(const QString &taskId);
    void decreasePriority(const QString &taskId);
    void updateTaskCounter(qint64 highest);

    // Figures, computed over the list on each call.
    int activeCount() const;
    bool hasCompleted() const;
    int statsTotal() const;
    QString statsTotalSize() const;
    QString totalSpeed() const;

    // Downloading, merging or paused.
    static bool isRunning(const DownloadTask &task);
    // Running and not paused by the user: the task holds a download slot.
    static bool isActive(const DownloadTask &task);

    // The first task with this id.
    std::shared_ptr<DownloadTask> _find(const QString &taskId) const;

private:
    void changed() const;
    void save() const;
    void runQueue() const;
};

} // namespace zorbel
