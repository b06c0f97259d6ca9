#pragma once

// The download list and the torrent list across runs: "download_history.json" and
// "torrent_history.json" in the documents folder, each a compact JSON array written whole. Reading
// is tolerant (a bad record is skipped with its log line); every write goes to a temporary file that
// is then renamed over the old one, so a crash never leaves half a history.

#include "core/clock.h"
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "models/torrent_info.h"
#include "providers/queue_manager.h"

namespace zorbel {

using TorrentList = QList<std::shared_ptr<TorrentInfo>>;

class HistoryStore : public QObject {
    Q_OBJECT
public:
    // Pause before a delayed write of the task list.
    static constexpr std::chrono::milliseconds kSaveDelay{800};

    // Without a folder, the platform's documents folder is found by load().
    explicit HistoryStore(std::optional<QString> documentsFolder = std::nullopt, QObject *parent = nullptr);

    // The folder load() uses; set before load().
    void setDocumentsFolder(std::optional<QString> folder) { _documentsFolder = std::move(folder); }

    // Appends the stored tasks to *tasks and gives the highest task number to onHighestId.
    // The list must outlive the store's use of it (it is the queue manager's live list).
    QCoro::Task<void> load(TaskList *tasks, std::function<void(qint64)> onHighestId);
    // Appends the stored torrents; after load().
    QCoro::Task<void> loadTorrents(TorrentList *torrents);

    // Delayed write: replaces a pending one; 800 ms later the list as it is then is written.
    void save(const TaskList *tasks);
    // Cancels a pending delayed write and writes at once.
    void flush(const TaskList *tasks);
    void _saveSync(const TaskList &tasks);
    void saveTorrents(const TorrentList &torrents);
    // Cancels a pending delayed write; writes nothing.
    void dispose();

    bool hasPendingSave() const { return saveTimer.isActive(); }

    // Told when a history file could not be written (its folder and the system's reason), once for
    // each run of failures: again only after a write has succeeded in between. The program shows it
    // to the user; none: only the log line.
    std::function<void(const QString &folder, const QString &reason)> onSaveFailed;
    // Told when a history file that is there could not be read as a whole (torn, empty, no list):
    // its path and why. The list then starts without it, and the file is kept aside (see Unread),
    // so the program tells the user where their old list is rather than showing it empty without
    // a word; none: only the log line.
    std::function<void(const QString &file, const QString &reason)> onLoadFailed;

    ClockTimer saveTimer; // the pending delayed write while active
    std::optional<QString> historyFile;
    std::optional<QString> torrentHistoryFile;

private:
    // What a history file held that could not be read: the whole file (moved aside to a timestamped
    // copy beside it before it is first written again), or single records (written back as they
    // were read, after the loaded ones). The user's data is never dropped by a write.
    struct Unread {
        bool wholeFile = false;
        QList<Json> records;
        // The last write of this file failed (and was reported).
        bool failing = false;
    };
    // Moves an unreadable file aside once; false when it is still there (nothing may be written).
    static bool setAside(const QString &path, Unread &unread);
    void write(const QString &path, Unread &unread, Json array, const char *logPrefix);

    std::optional<QString> _documentsFolder;
    const TaskList *_pendingList = nullptr;
    Unread _unreadTasks;
    Unread _unreadTorrents;
};

} // namespace zorbel
