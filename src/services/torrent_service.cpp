/*
 * Turns magnet links and .torrent files into queued torrent entries, and holds a table of running
 * sessions by torrent id. The two parse methods fill an entry from already parsed data and finish
 * without suspending or touching that table. Pause, remove and dispose work on the table alone,
 * while starting a torrent only logs here. Callers reach the service through instance(), which
 * gives a replacement if one is set.
 */
#include "services/torrent_service.h"

#include <QDebug>

#include "l10n/strings.h"
#include "services/torrent/torrent_meta.h"

namespace zorbel {

namespace {
// Not owned: the caller of setInstance keeps the object alive until it sets another one or
// nullptr.
TorrentService *replacement = nullptr;
}

TorrentService &TorrentService::instance() {
    static TorrentService service;
    return replacement ? *replacement : service;
}

void TorrentService::setInstance(TorrentService *service) { replacement = service; }

QCoro::Task<TorrentInfo> TorrentService::parseMagnetLink(QString link, QString outputDir) {
    MagnetLink magnet = MagnetLink::parse(link);
    // A magnet link carries no file list, so the entry starts with size 0 and no files.
    TorrentInfo info({.id = magnet.infoHashHex,
                      .name = magnet.name,
                      .totalSize = 0,
                      .files = {},
                      .trackers = magnet.trackers,
                      .status = TorrentStatus::queued,
                      .outputDir = outputDir});
    info.magnetUri = link;
    co_return info;
}

QCoro::Task<TorrentInfo> TorrentService::parseTorrentFile(QString path, QString outputDir) {
    const TorrentMeta meta = TorrentMeta::readFile(path);
    QList<TorrentFile> files;
    files.reserve(meta.files.size());
    for (const TorrentFileEntry &entry : meta.files) files.append(TorrentFile{entry.path, entry.length, true});
    TorrentInfo info({.id = meta.infoHashHex,
                      .name = meta.name,
                      .totalSize = meta.totalLength,
                      .files = files,
                      .trackers = meta.trackers,
                      .status = TorrentStatus::queued,
                      .outputDir = outputDir});
    info.torrentFilePath = path;
    co_return info;
}

void TorrentService::startTorrent(std::shared_ptr<TorrentInfo> info, UpdateCallback onUpdate) {
    Q_UNUSED(onUpdate);
    if (!info) return;
    // No engine in this build: the torrent stays as it is (queued or paused) so that a build with
    // the engine runs it, instead of being failed and stored as failed.
    qDebug().noquote() << QStringLiteral("Torrent %1: no BitTorrent engine in this build; left as %2")
                              .arg(info->id, toString(info->status));
}

void TorrentService::pauseTorrent(const QString &id) {
    auto it = _sessions.find(id);
    if (it == _sessions.end()) return;
    // Status and speed change before the callback runs, so onUpdate sees the entry already paused.
    it->info->status = TorrentStatus::paused;
    it->info->speed.clear();
    if (it->onUpdate) it->onUpdate(*it->info);
}

void TorrentService::removeTorrent(const QString &id) { _sessions.remove(id); }

void TorrentService::dispose() { _sessions.clear(); }

} // namespace zorbel
