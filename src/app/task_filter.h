#pragma once

// The download list's filters and the status bar's counts. A filter passes a task by its status or
// by its extension; TaskFilterModel shows the provider's task rows that pass the chosen filter, in
// the queue's order, and follows every insert, removal and change of the rows underneath.

#include <QList>
#include <QObject>
#include <QSet>
#include <QSortFilterProxyModel>
#include <QString>

#include <memory>

#include "models/download_task.h"

namespace zorbel {

namespace dl {
Q_NAMESPACE
// In the order of the filter chips.
enum class DLFilter { All, Downloading, Queued, Incomplete, Completed, Failed, Video, Audio, Apps, Documents, Archives };
Q_ENUM_NS(DLFilter)
} // namespace dl
using dl::DLFilter;

// The extensions (lower case, no dot) of a type filter; empty for the status filters.
const QSet<QString> &extensionsOf(DLFilter filter);

// The task's extension in lower case, or "": the file name's suffix when the finished or expected
// file has a dotted name, else the first format's extension, else the title's suffix up to a "?".
// Only the file name counts: a dot in a folder of the path gives no extension.
QString extOf(const DownloadTask &task);

bool matchesFilter(const DownloadTask &task, DLFilter filter);

// The figures of the status bar.
struct StatusCounts {
    int total = 0;
    int active = 0;    // downloading, merging or paused, not paused by the user
    int queued = 0;    // queued (a scheduled task is not counted)
    int paused = 0;    // paused by the user or with the status paused
    int completed = 0;
    bool operator==(const StatusCounts &) const = default;
};
StatusCounts statusCounts(const QList<std::shared_ptr<DownloadTask>> &tasks);

class TaskListModel;

// The task rows that pass the filter.
class TaskFilterModel : public QSortFilterProxyModel {
    Q_OBJECT
    Q_PROPERTY(zorbel::TaskListModel *tasks READ tasks WRITE setTasks NOTIFY tasksChanged)
    Q_PROPERTY(zorbel::dl::DLFilter filter READ filter WRITE setFilter NOTIFY filterChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    explicit TaskFilterModel(QObject *parent = nullptr);

    TaskListModel *tasks() const { return _tasks; }
    void setTasks(TaskListModel *tasks);
    DLFilter filter() const { return _filter; }
    void setFilter(DLFilter filter);
    int count() const { return rowCount(); }

    // Every role of a row as one map.
    Q_INVOKABLE QVariantMap get(int row) const;

signals:
    void tasksChanged();
    void filterChanged();
    void countChanged();

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    TaskListModel *_tasks = nullptr;
    DLFilter _filter = DLFilter::All;
};

} // namespace zorbel
