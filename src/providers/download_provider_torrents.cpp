// Torrents in the download core: the pending torrent awaiting confirmation, the torrent list, its
// sessions in the torrent service, and the torrent's data on disk.

#include "providers/download_provider.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app_error.h"
#include "providers/history_store.h"
#include "providers/settings_store.h"
#include "services/torrent/torrent_service.h"

namespace zorbel {

namespace {

// Every engine update: the screens, the torrent history at once, then the tray and keep-awake
// state, in this order.
TorrentService::UpdateCallback updateCallback(DownloadProvider *provider, std::function<void()> syncDesktop) {
    return [provider, syncDesktop](TorrentInfo &) {
        provider->notifyListeners();
        provider->history->saveTorrents(provider->torrents);
        syncDesktop();
    };
}

std::shared_ptr<TorrentInfo> findTorrent(const QList<std::shared_ptr<TorrentInfo>> &torrents, const QString &id) {
    for (const auto &torrent : torrents)
        if (torrent->id == id) return torrent;
    return nullptr;
}

// The folder a torrent's files go to: its own, or the service's when its own is empty.
QString effectiveFolder(const TorrentInfo &torrent, const TorrentService &service) {
    return torrent.outputDir.isEmpty() ? service.downloadDir : torrent.outputDir;
}

// A path inside a torrent's folder from a name or file path that came from a .torrent file, a peer or
// the history file. Nothing for an absolute part or an empty, "." or ".." segment, so the result
// always lies strictly inside the folder.
std::optional<QString> joinInside(const QString &folder, const QString &relative) {
    if (folder.isEmpty() || relative.isEmpty() || QDir::isAbsolutePath(relative)) return std::nullopt;
#ifdef Q_OS_WIN
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    if (relative.size() >= 2 && relative.at(1) == QLatin1Char(':')) return std::nullopt; // drive-relative
    const QStringList segments = relative.split(separators);
#else
    const QStringList segments = relative.split(QLatin1Char('/'));
#endif
    for (const QString &segment : segments)
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) return std::nullopt;
    return QDir::cleanPath(folder) + QLatin1Char('/') + segments.join(QLatin1Char('/'));
}

// Whether the folder that holds target really is folder or one of its subfolders once links are
// followed (a link inside the folder may lead anywhere).
bool parentResolvesInside(const QString &folder, const QString &target) {
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QString parent = QFileInfo(QFileInfo(target).absolutePath()).canonicalFilePath();
    if (root.isEmpty() || parent.isEmpty()) return false;
    return parent == root || parent.startsWith(root + QLatin1Char('/'));
}

// Deletes a file, or a folder with everything in it; a link is removed itself, never followed.
// True when nothing is left there.
bool deleteEntry(const QString &path) {
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) return true;
    if (info.isDir() && !info.isSymLink()) return QDir(path).removeRecursively();
    return QFile::remove(path);
}

// Deletes the files of a torrent of several files from its folder `top` inside `folder`, then the
// folders on their way that this leaves empty, `top` last: whatever else is in there (a cover or
// subtitles the user put beside the torrent's files) stays, and so do the folders that hold it. A
// link or a file at `top` is removed itself. True when none of the torrent's files is left.
bool deleteTorrentFiles(const QString &folder, const QString &top, const TorrentInfo &torrent) {
    struct stat entry {};
    if (::lstat(QFile::encodeName(top).constData(), &entry) != 0) return errno == ENOENT;
    if (!S_ISDIR(entry.st_mode)) return QFile::remove(top);
    const QString prefix = top + QLatin1Char('/');
    QSet<QString> folders;
    bool cleared = true;
    for (const TorrentFile &file : torrent.files) {
        // A file's path starts with the torrent's name; one listed without it is taken inside the
        // torrent's folder all the same, never beside it.
        const bool named = file.path.startsWith(torrent.name + QLatin1Char('/'));
        const std::optional<QString> path = named ? joinInside(folder, file.path) : joinInside(top, file.path);
        // Only inside the torrent's folder, and never through a link on the way.
        if (!path || !path->startsWith(prefix) || !parentResolvesInside(top, *path)) continue;
        for (QString up = QFileInfo(*path).path(); up.startsWith(prefix); up = QFileInfo(up).path()) folders.insert(up);
        struct stat there {};
        const QByteArray name = QFile::encodeName(*path);
        if (::lstat(name.constData(), &there) != 0 || S_ISDIR(there.st_mode)) continue;
        if (::unlink(name.constData()) != 0 && errno != ENOENT) cleared = false;
    }
    // The deepest first; a folder that is not empty (or is a link) stays.
    QStringList made(folders.cbegin(), folders.cend());
    std::sort(made.begin(), made.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &path : made) ::rmdir(QFile::encodeName(path).constData());
    ::rmdir(QFile::encodeName(top).constData());
    return cleared;
}

} // namespace

QCoro::Task<void> DownloadProvider::addTorrentFromMagnet(QString magnet) {
    try {
        TorrentInfo parsed = co_await _torrents.parseMagnetLink(magnet, settings->downloadDir);
        // A new object for every parse, so a caller can tell its own parse from an older one.
        pendingTorrent = std::make_shared<TorrentInfo>(std::move(parsed));
        // The failure of an earlier add or fetch is old news once an add has worked.
        fetchError.reset();
        loginUrl.reset();
    } catch (...) {
        fetchError = errorText(std::current_exception());
    }
    notifyListeners();
}

QCoro::Task<void> DownloadProvider::addTorrentFromFile(QString path) {
    try {
        TorrentInfo parsed = co_await _torrents.parseTorrentFile(path, settings->downloadDir);
        pendingTorrent = std::make_shared<TorrentInfo>(std::move(parsed));
        fetchError.reset();
        loginUrl.reset();
    } catch (...) {
        fetchError = errorText(std::current_exception());
    }
    notifyListeners();
}

void DownloadProvider::confirmTorrent(std::optional<QStringList> selectedFiles) {
    if (!pendingTorrent) return;
    std::shared_ptr<TorrentInfo> torrent = std::exchange(pendingTorrent, nullptr);
    if (findTorrent(torrents, torrent->id)) {
        // Already listed: one record per id. The pending copy is dropped.
        notifyListeners();
        return;
    }
    if (selectedFiles) {
        for (TorrentFile &file : torrent->files) file.selected = selectedFiles->contains(file.path);
    }
    torrents.append(torrent);
    history->saveTorrents(torrents);
    notifyListeners();
    _startTorrentSession(torrent);
}

void DownloadProvider::resumeTorrentDownload(const QString &id) {
    if (auto torrent = findTorrent(torrents, id)) _startTorrentSession(torrent);
    notifyListeners();
}

void DownloadProvider::pauseTorrent(const QString &id) {
    _torrents.pauseTorrent(id);
    notifyListeners();
    _syncForegroundService();
}

QCoro::Task<void> DownloadProvider::removeTorrent(QString id, bool deleteFiles) {
    const std::shared_ptr<TorrentInfo> torrent = findTorrent(torrents, id);
    _torrents.removeTorrent(id);
    torrents.removeIf([&id](const std::shared_ptr<TorrentInfo> &t) { return t->id == id; });
    history->saveTorrents(torrents);
    notifyListeners();
    _syncForegroundService();
    if (deleteFiles && torrent) co_await _deleteTorrentData(torrent);
}

QString DownloadProvider::torrentFolder(const TorrentInfo &torrent) const {
    const QString folder = effectiveFolder(torrent, _torrents);
    if (torrent.files.size() < 2) return folder;
    // A name that would leave the folder opens the folder itself.
    return joinInside(folder, torrent.name).value_or(folder);
}

std::optional<QString> DownloadProvider::torrentMainFile(const TorrentInfo &torrent) const {
    if (torrent.files.size() != 1) return std::nullopt;
    return joinInside(effectiveFolder(torrent, _torrents), torrent.files.first().path);
}

void DownloadProvider::_startTorrentSession(std::shared_ptr<TorrentInfo> torrent) {
    _torrents.startTorrent(torrent, updateCallback(this, [this] { _syncForegroundService(); }));
    _syncForegroundService();
}

QCoro::Task<void> DownloadProvider::_deleteTorrentData(std::shared_ptr<TorrentInfo> torrent) {
    // One attempt; failures are ignored, and a failed step skips the later ones.
    const QString folder = effectiveFolder(*torrent, _torrents);
    if (folder.isEmpty()) co_return;
    static const QRegularExpression infoHash(QStringLiteral("^[0-9a-fA-F]{40}\\z"));
    if (!infoHash.match(torrent->id).hasMatch()) co_return;
    const QString resume = QDir::cleanPath(folder) + QLatin1Char('/') + TorrentService::resumeFileName(torrent->id);
    // A torrent writes its resume file as soon as its files are made: without one it never made
    // anything there, and a file or folder of its name (one it has not started, or whose name
    // was taken when it did) is someone else's.
    const QFileInfo resumeFile(resume);
    if (!resumeFile.isFile() || resumeFile.isSymLink()) co_return;
    if (torrent->files.size() >= 2) {
        const std::optional<QString> top = joinInside(folder, torrent->name);
        if (top && parentResolvesInside(folder, *top) && !deleteTorrentFiles(folder, *top, *torrent)) co_return;
    } else if (torrent->files.size() == 1) {
        const std::optional<QString> data = joinInside(folder, torrent->files.first().path);
        if (data && parentResolvesInside(folder, *data) && !deleteEntry(*data)) co_return;
    }
    QFile::remove(resume);
}

void DownloadProvider::_resumeInterruptedTorrents() {
    const auto listed = torrents; // a callback may change the list
    for (const auto &torrent : listed) {
        if (torrent->status != TorrentStatus::queued) continue;
        _torrents.startTorrent(torrent, updateCallback(this, [this] { _syncForegroundService(); }));
        _syncForegroundService();
    }
}

} // namespace zorbel
