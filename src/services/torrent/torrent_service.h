#pragma once

// The torrent engine's face to the download core: reads magnet links and .torrent files into torrent
// list entries, runs one TorrentSession per running torrent (after fetching a magnet link's info
// dictionary from peers), and keeps the caller's entry current in place: after every change it writes
// the new figures into that very entry and calls the callback given with it.

#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/app_error.h"
#include "models/torrent_info.h"
#include "services/torrent/magnet_link.h"

namespace zorbel {

class MetadataFetcher;
class TorrentMeta;
class TorrentSession;

// What the service reports of a torrent: its status and live figures, applied to the caller's
// entry by applyFigures as a run's events are to its task. A figure left out keeps the entry's.
struct TorrentFigures {
    std::optional<TorrentStatus> status;
    // The error text to show; clearError empties it instead.
    std::optional<QString> error;
    bool clearError = false;
    std::optional<double> progress; // 0 to 100
    std::optional<qint64> bytesPerSecond;
    std::optional<qint64> secondsLeft;
    std::optional<int> peers;
    std::optional<int> seeds;
    std::optional<int> utpPeers;
};

// Copies the figures given into the entry.
void applyFigures(TorrentInfo &info, const TorrentFigures &figures);

class TorrentService {
public:
    using UpdateCallback = std::function<void(TorrentInfo &)>;

    virtual ~TorrentService();

    // The program's service. The provider is handed the service it uses (this one by default).
    static TorrentService &instance();

    // The folder of a torrent whose output folder is empty.
    QString downloadDir;

    // A new queued entry from a magnet link (MagnetLink::parse): the info hash as id, the "dn" name
    // or "Magnet Torrent", every "tr".
    virtual QCoro::Task<TorrentInfo> parseMagnetLink(QString link, QString outputDir);
    // A new queued entry from a .torrent file's metainfo (TorrentMeta::readFile), every file selected.
    virtual QCoro::Task<TorrentInfo> parseTorrentFile(QString path, QString outputDir);
    // Starts the torrent, or resumes it when it runs or its metadata is being fetched. Writes into
    // the entry in place and calls back after each change; never fails to its caller. Not awaited
    // by the caller; the entry is kept alive by the service while it runs.
    virtual void startTorrent(std::shared_ptr<TorrentInfo> info, UpdateCallback onUpdate);
    // For a torrent with a session: status downloading, callback, the session resumed.
    virtual void resumeTorrent(const QString &id);
    // For a torrent with a session: the session paused, status paused, speed "", callback. For a
    // magnet link whose metadata is being fetched: the fetch ends, status paused, callback (a start
    // fetches again). Any other id: nothing.
    virtual void pauseTorrent(const QString &id);
    // Drops a metadata fetch and the session of that id; the session's stop (last resume write,
    // files closed) runs without being awaited. Files and the resume file are left alone.
    virtual void removeTorrent(const QString &id);
    // Stops every session; the data stays on disk.
    void dispose();

    // The session of a running torrent, or nullptr.
    std::shared_ptr<TorrentSession> session(const QString &id) const;
    bool isFetching(const QString &id) const { return _fetching.contains(id); }

    // "." + id + ".resume", in the torrent's output folder.
    static QString resumeFileName(const QString &id) { return QStringLiteral(".") + id + QStringLiteral(".resume"); }
    // 32 base32 characters (RFC 4648 alphabet, any case) → 40 lower-case hex digits; empty when invalid.
    static QString base32ToHex(const QString &text) { return zorbel::base32ToHex(text); }

private:
    struct Active {
        std::shared_ptr<TorrentSession> session;
        std::shared_ptr<TorrentInfo> info;
        UpdateCallback onUpdate;
        // The absolute path of the torrent's top-level file or folder.
        QString place;
    };
    static QCoro::Task<void> run(TorrentService *service, std::shared_ptr<TorrentInfo> info, UpdateCallback onUpdate);
    // The top-level name the torrent takes in `folder` (see run).
    QString placeFor(const QString &id, const QString &folder, const TorrentMeta &meta, const QString &lastTop) const;
    // The figures a report of the session gives an entry now in `status`; `ended` is set when the
    // session is over (finished or failed).
    static TorrentFigures figuresOf(const TorrentSession &session, TorrentStatus status, bool &ended);
    // Applies the session's figures to the caller's entry and calls back.
    void apply(const QString &id, TorrentSession &session);

    QHash<QString, std::shared_ptr<Active>> _active;
    QSet<QString> _fetching;
    QHash<QString, std::shared_ptr<MetadataFetcher>> _fetchers;
    // The entry and callback of each fetch, for a pause while it runs.
    struct Fetch {
        std::shared_ptr<TorrentInfo> info;
        UpdateCallback onUpdate;
    };
    QHash<QString, Fetch> _fetchEntries;
    // Gone with the service: a start still waiting when it goes does nothing more.
    std::shared_ptr<int> _life = std::make_shared<int>(0);
};

} // namespace zorbel
