#pragma once

// The provider's download tasks as a QML list model, newest first (the queue's order). Roles are
// the task fields the screens read, plus "title" (the custom name, else the media title) and
// "isActive".

#include <memory>

#include "app/record_list_model.h"
#include "models/download_task.h"

namespace zorbel {

class QueueManager;

class TaskListModel : public RecordListModel {
    Q_OBJECT
public:
    explicit TaskListModel(QObject *parent = nullptr) : RecordListModel(parent) {}

    // Follows this list; the queue outlives the model.
    void setSource(const QList<std::shared_ptr<DownloadTask>> *tasks) { _source = tasks; }
    // Brings the rows in line with the list (inserts, removals, changed rows).
    void sync();

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    // Every role of one task as a map.
    static QVariantMap toMap(const DownloadTask &task);
    // The name a row shows (role shownName): the name of the file the task saves, once there is a
    // file (its finished file, after a rename too, or the file being written at the path reserved
    // for a plain file, which tells "a.bin" from "a (1).bin"); until then the media's title.
    static QString shownName(const DownloadTask &task);
    // The task of a row, or none for a row out of range.
    const DownloadTask *taskAt(int row) const;

protected:
    const QList<QByteArray> &roles() const override;
    QString idAt(int row) const override;

private:
    // What a row shows of a task, for change detection.
    struct Snapshot {
        QString title;
        DownloadStatus status;
        double progress;
        QString totalSize, speed, eta, qualityLabel;
        std::optional<QList<double>> chunkProgress;
        QList<double> speedHistory;
        int priority, retryCount;
        bool isPaused;
        std::optional<QString> category, errorMessage, filePath, customName, thumbnail, outputPath;
        std::optional<QDateTime> scheduledAt;
        bool operator==(const Snapshot &) const = default;
    };
    struct Row {
        std::shared_ptr<DownloadTask> record;
        Snapshot snap;
    };
    static Snapshot snapshot(const DownloadTask &task);

    const QList<std::shared_ptr<DownloadTask>> *_source = nullptr;
    QList<Row> _rows;
};

} // namespace zorbel
