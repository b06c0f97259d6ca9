#pragma once

// The torrent service: reads magnet links and .torrent files into torrent list entries and drives
// their sessions. Until the engine's sessions are built, a started torrent ends with the metadata
// failure.

#include <QHash>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "models/app_error.h"
#include "models/torrent_info.h"
#include "services/torrent/magnet_link.h"

namespace zorbel {

class TorrentService {
public:
    using UpdateCallback = std::function<void(TorrentInfo &)>;

    virtual ~TorrentService() = default;

    static TorrentService &instance();
    // Puts another service in place of the process-wide one (a test's recording service); nullptr
    // puts the process-wide one back.
    static void setInstance(TorrentService *service);

    // The folder of a torrent whose output folder is empty.
    QString downloadDir;

    // A new queued entry from a magnet link (MagnetLink::parse): the info hash as id, the "dn" name
    // or "Magnet Torrent", every "tr".
    virtual QCoro::Task<TorrentInfo> parseMagnetLink(QString link, QString outputDir);
    // A new queued entry from a .torrent file's metainfo (TorrentMeta::readFile), every file selected.
    virtual QCoro::Task<TorrentInfo> parseTorrentFile(QString path, QString outputDir);
    // Runs the torrent, writing into the entry in place and calling back after each change. Not
    // awaited by the caller; the entry must outlive the run.
    virtual void startTorrent(std::shared_ptr<TorrentInfo> info, UpdateCallback onUpdate);
    virtual void pauseTorrent(const QString &id);
    virtual void removeTorrent(const QString &id);
    // Stops every session; the data stays on disk.
    void dispose();

    // "." + id + ".resume", in the torrent's output folder.
    static QString resumeFileName(const QString &id) { return QStringLiteral(".") + id + QStringLiteral(".resume"); }
    // 32 base32 characters (RFC 4648 alphabet, any case) → 40 lower-case hex digits; empty when invalid.
    static QString base32ToHex(const QString &text) { return zorbel::base32ToHex(text); }

private:
    struct Running {
        std::shared_ptr<TorrentInfo> info;
        UpdateCallback onUpdate;
    };
    QHash<QString, Running> _sessions;
};

} // namespace zorbel
