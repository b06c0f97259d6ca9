#include "services/torrent/torrent_service.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include <cerrno>

#include "core/async.h"
#include "l10n/strings.h"
#include "services/torrent/file_writer.h"
#include "services/torrent/metadata_fetcher.h"
#include "services/torrent/torrent_meta.h"
#include "services/torrent/torrent_session.h"

namespace zorbel {

namespace {

// The files a user sees and selects: every file but the pad files, all selected.
QList<TorrentFile> listedFiles(const TorrentMeta &meta) {
    QList<TorrentFile> files;
    files.reserve(meta.files.size());
    for (const TorrentFileEntry &entry : meta.files)
        if (!entry.pad) files.append(TorrentFile{entry.path, entry.length, true});
    return files;
}

// The first element of a torrent path: the torrent's file or folder in the output folder.
QString topOf(const QString &path) { return path.section(u'/', 0, 0); }

// A top-level name read back from the torrent list: one harmless element, else nothing.
bool isPlainName(const QString &name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains(u'/') &&
           !name.contains(u'\\') && !name.contains(QChar(0));
}

// Something of that name is there (a file, a folder, a link, even a dangling one).
bool entryExists(const QString &path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// The row's text for the session's report.
QString errorTextOf(const TorrentSession &session) {
    const QString &error = *session.error();
    if (error == TorrentSession::kPiecesUnavailable) return S::torrentPiecesUnavailable();
    if (error == TorrentSession::kPieceRefetching) return S::torrentPieceRefetching();
    if (error == TorrentSession::kTrackerRefused)
        return session.trackerRefusal().isEmpty()
                   ? S::torrentTrackerRefused()
                   : fillFirst(S::torrentTrackerRefusedFmt(), QStringLiteral("{reason}"), session.trackerRefusal());
    return S::torrentNoPeers();
}

// A torrent file that could not be made or written, said in the user's language with the folder:
// the system's own English words stay in the log.
QString fileErrorText(int error, const QString &folder) {
    const QString shown = QDir::toNativeSeparators(folder);
    if (error == ENOSPC || error == EDQUOT) return fillFirst(S::torrentDiskFullFmt(), QStringLiteral("{folder}"), shown);
    if (error == EACCES || error == EPERM || error == EROFS)
        return fillFirst(S::torrentNoWriteRightFmt(), QStringLiteral("{folder}"), shown);
    return fillFirst(S::torrentCannotWriteFmt(), QStringLiteral("{folder}"), shown);
}

} // namespace

TorrentService::~TorrentService() { dispose(); }

TorrentService &TorrentService::instance() {
    static TorrentService service;
    return service;
}

QCoro::Task<TorrentInfo> TorrentService::parseMagnetLink(QString link, QString outputDir) {
    MagnetLink magnet = MagnetLink::parse(link);
    TorrentInfo info({.id = magnet.infoHashHex(),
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
    TorrentInfo info({.id = meta.infoHashHex(),
                      .name = meta.name,
                      .totalSize = meta.totalLength,
                      .files = listedFiles(meta),
                      .trackers = meta.trackers,
                      .status = TorrentStatus::queued,
                      .outputDir = outputDir});
    info.torrentFilePath = path;
    co_return info;
}

std::shared_ptr<TorrentSession> TorrentService::session(const QString &id) const {
    const auto it = _active.constFind(id);
    return it == _active.cend() ? nullptr : (*it)->session;
}

void TorrentService::startTorrent(std::shared_ptr<TorrentInfo> info, UpdateCallback onUpdate) {
    if (!info) return;
    detach(run(this, std::move(info), std::move(onUpdate)), QStringLiteral("torrent start"));
}

QCoro::Task<void> TorrentService::run(TorrentService *service, std::shared_ptr<TorrentInfo> info,
                                      UpdateCallback onUpdate) {
    const QString id = info->id;
    const std::weak_ptr<int> life = service->_life;
    // The name this torrent's files had when it last ran (a magnet link's list is replaced below).
    const QString lastTop = info->files.isEmpty() ? QString() : topOf(info->files.first().path);
    const auto report = [&info, &onUpdate]() {
        if (onUpdate) onUpdate(*info);
    };

    // 1. Running or being fetched: resumed.
    if (service->_active.contains(id) || service->_fetching.contains(id)) {
        service->resumeTorrent(id);
        co_return;
    }

    // 2. The .torrent file is read again at every start.
    std::optional<TorrentMeta> meta;
    if (info->torrentFilePath && !info->torrentFilePath->isEmpty()) {
        try {
            meta = TorrentMeta::readFile(*info->torrentFilePath);
        } catch (...) {
            meta.reset();
        }
    }

    // 3. A magnet link's info dictionary, from peers.
    const std::optional<InfoHash> hash = InfoHash::fromHex(id);
    if (!meta && info->magnetUri && hash) {
        {
            TorrentFigures figures;
            figures.status = TorrentStatus::fetching;
            figures.clearError = true;
            applyFigures(*info, figures);
        }
        report();
        service->_fetching.insert(id);
        service->_fetchEntries.insert(id, Fetch{info, onUpdate});
        // The service owns the fetch, so that removing the torrent or disposing of the service
        // ends it at once (with nothing).
        auto fetcher = std::make_shared<MetadataFetcher>(*hash, info->trackers);
        service->_fetchers.insert(id, fetcher);
        auto fetching = fetcher->fetch();
        fetcher.reset();
        const std::optional<QByteArray> dictionary = co_await std::move(fetching);
        if (life.expired()) co_return;
        // Removed, paused or disposed meanwhile: nothing more, not even a report.
        if (!service->_fetching.remove(id)) co_return;
        service->_fetchEntries.remove(id);
        // Let go of the fetcher from the event loop: its own completion is still on the stack.
        if (auto done = service->_fetchers.take(id))
            QMetaObject::invokeMethod(QCoreApplication::instance(), [done]() {}, Qt::QueuedConnection);
        if (dictionary) {
            try {
                TorrentMeta fetched = TorrentMeta::fromInfoDict(*dictionary, info->trackers);
                info->name = fetched.name;
                info->totalSize = fetched.totalLength;
                info->files = listedFiles(fetched);
                meta = std::move(fetched);
            } catch (...) {
                meta.reset();
            }
        }
    }

    // 4. Without metainfo there is nothing to run.
    if (!meta) {
        {
            TorrentFigures figures;
            figures.status = TorrentStatus::error;
            figures.error = S::torrentMetadataFailed();
            applyFigures(*info, figures);
        }
        report();
        co_return;
    }

    // The torrent's place in its folder. One that ran there before (its resume file is there)
    // keeps the name it had; a new one takes its name only when nothing of that name is there
    // and no other running torrent writes there, else the next free "name (n)", so that it never
    // writes into a file it did not make.
    const QString folder = info->outputDir.isEmpty() ? service->downloadDir : info->outputDir;
    const QString top = service->placeFor(id, folder, *meta, lastTop);
    if (top != meta->name) meta = meta->withName(top);
    // The entry follows the place: its name and file paths, keeping each file's selection.
    {
        QHash<QString, bool> selection;
        for (const TorrentFile &file : info->files) selection.insert(file.path.section(u'/', 1), file.selected);
        QList<TorrentFile> files = listedFiles(*meta);
        for (TorrentFile &file : files) file.selected = selection.value(file.path.section(u'/', 1), true);
        info->files = std::move(files);
        info->name = top;
    }

    // 5. The selected files; none selected means every file.
    QSet<QString> selected;
    for (const TorrentFile &file : info->files)
        if (file.selected) selected.insert(file.path);
    if (selected.isEmpty())
        for (const TorrentFile &file : info->files) selected.insert(file.path);

    // 6.
    {
        TorrentFigures figures;
        figures.status = TorrentStatus::downloading;
        figures.clearError = true;
        applyFigures(*info, figures);
    }
    report();

    // 7, 8.
    auto active = std::make_shared<Active>();
    active->session = TorrentSession::create(*meta, folder, selected);
    active->info = info;
    active->onUpdate = onUpdate;
    active->place = QDir::cleanPath(QDir(folder).absoluteFilePath(top));
    active->session->onUpdate = [service, id](TorrentSession &s) { service->apply(id, s); };
    service->_active.insert(id, active);

    // 9.
    std::shared_ptr<TorrentSession> session = active->session;
    try {
        auto starting = session->start();
        co_await std::move(starting);
    } catch (...) {
        if (life.expired()) co_return;
        const bool current = service->_active.value(id) == active;
        if (!current) co_return; // removed or disposed while starting
        // A session that could not start is dropped, so that a later start begins afresh.
        service->_active.remove(id);
        session->stop();
        QString text = failureText(std::current_exception());
        if (const qsizetype at = text.indexOf(QStringLiteral("Exception: ")); at >= 0) text.remove(at, 11);
        try {
            throw;
        } catch (const TorrentFileError &e) {
            qDebug().noquote() << e.message();
            text = fileErrorText(e.error(), folder);
        } catch (...) {
        }
        {
            TorrentFigures figures;
            figures.status = TorrentStatus::error;
            figures.error = text;
            figures.bytesPerSecond = 0;
            figures.secondsLeft = 0;
            applyFigures(*info, figures);
        }
        report();
    }
}

QString TorrentService::placeFor(const QString &id, const QString &folder, const TorrentMeta &meta,
                                 const QString &lastTop) const {
    const QDir dir(folder);
    if (QFileInfo(dir.filePath(resumeFileName(id))).isFile()) return isPlainName(lastTop) ? lastTop : meta.name;
    const auto taken = [&](const QString &name) {
        const QString path = QDir::cleanPath(dir.absoluteFilePath(name));
        if (entryExists(path)) return true;
        for (const auto &other : _active)
            if (other->info->id != id && other->place == path) return true;
        return false;
    };
    if (!taken(meta.name)) return meta.name;
    const bool isFile = meta.files.size() == 1 && meta.files.first().path == meta.name;
    for (int n = 1;; ++n) {
        const QString candidate = TorrentMeta::numberedName(meta.name, n, isFile);
        if (!taken(candidate)) return candidate;
    }
}

void applyFigures(TorrentInfo &info, const TorrentFigures &figures) {
    if (figures.status) info.status = *figures.status;
    if (figures.clearError) info.errorMessage.reset();
    if (figures.error) info.errorMessage = *figures.error;
    if (figures.progress) info.progress = *figures.progress;
    if (figures.bytesPerSecond) info.setSpeed(*figures.bytesPerSecond);
    if (figures.secondsLeft)
        info.setEta(*figures.secondsLeft);
    else if (figures.bytesPerSecond && *figures.bytesPerSecond <= 0)
        info.setEta(-1); // no speed (paused, an error of the way): no time left to tell either
    if (figures.peers) info.peers = *figures.peers;
    if (figures.seeds) info.seeds = *figures.seeds;
    if (figures.utpPeers) info.utpPeers = *figures.utpPeers;
}

TorrentFigures TorrentService::figuresOf(const TorrentSession &session, TorrentStatus status, bool &ended) {
    TorrentFigures figures;
    ended = false;
    if (session.failure()) {
        // A piece that could not be written ended the session: a full disk is said in the user's
        // language with the folder; anything else by its text.
        figures.status = TorrentStatus::error;
        figures.error = session.failedOnFullDisk() ? fileErrorText(ENOSPC, session.outputDir())
                        : session.fileError()      ? fileErrorText(*session.fileError(), session.outputDir())
                                                   : *session.failure();
        figures.bytesPerSecond = 0;
        figures.secondsLeft = 0;
        ended = true;
    } else if (session.error() && status != TorrentStatus::paused) {
        figures.status = TorrentStatus::error;
        // The session goes on meanwhile, and the next report that finds peers or pieces again
        // shows it downloading. A paused torrent stays paused: the problem is said again once it
        // is resumed.
        figures.error = errorTextOf(session);
        figures.bytesPerSecond = 0;
    } else if (session.finished()) {
        figures.status = TorrentStatus::completed;
        figures.progress = 100;
        figures.bytesPerSecond = 0;
        figures.secondsLeft = 0;
        ended = true;
    } else if (status != TorrentStatus::paused) {
        figures.status = TorrentStatus::downloading;
        figures.progress = session.progressPercent();
        figures.bytesPerSecond = session.speed();
        figures.secondsLeft = session.etaSeconds();
    }
    figures.peers = session.peerCount();
    figures.seeds = session.seedCount();
    figures.utpPeers = session.utpPeerCount();
    return figures;
}

void TorrentService::apply(const QString &id, TorrentSession &session) {
    const auto it = _active.find(id);
    if (it == _active.end() || (*it)->session.get() != &session) return;
    const std::shared_ptr<Active> active = *it;
    TorrentInfo &info = *active->info;
    bool ended = false;
    applyFigures(info, figuresOf(session, info.status, ended));
    // A finished or failed session is over: the next start makes a new one (which reports a finished
    // torrent as completed again from its resume file).
    if (ended) _active.remove(id);
    if (active->onUpdate) active->onUpdate(info);
}

void TorrentService::resumeTorrent(const QString &id) {
    const auto it = _active.constFind(id);
    if (it == _active.cend()) return;
    const std::shared_ptr<Active> active = *it;
    {
        TorrentFigures figures;
        figures.status = TorrentStatus::downloading;
        applyFigures(*active->info, figures);
    }
    if (active->onUpdate) active->onUpdate(*active->info);
    active->session->resume();
}

void TorrentService::pauseTorrent(const QString &id) {
    if (const Fetch fetch = _fetchEntries.take(id); fetch.info) {
        // A magnet link still looking for peers with its metadata: the fetch ends (its waiting
        // start then finds the id gone and stops) and the entry says paused.
        _fetching.remove(id);
        _fetchers.remove(id);
        {
            TorrentFigures figures;
            figures.status = TorrentStatus::paused;
            figures.bytesPerSecond = 0;
            applyFigures(*fetch.info, figures);
        }
        if (fetch.onUpdate) fetch.onUpdate(*fetch.info);
        return;
    }
    const auto it = _active.constFind(id);
    if (it == _active.cend()) return;
    const std::shared_ptr<Active> active = *it;
    active->session->pause();
    {
        TorrentFigures figures;
        figures.status = TorrentStatus::paused;
        figures.bytesPerSecond = 0;
        applyFigures(*active->info, figures);
    }
    if (active->onUpdate) active->onUpdate(*active->info);
}

void TorrentService::removeTorrent(const QString &id) {
    _fetching.remove(id);
    _fetchEntries.remove(id);
    // Ends the fetch (with nothing); its waiting start then finds the id gone and stops.
    _fetchers.remove(id);
    if (const std::shared_ptr<Active> active = _active.take(id)) {
        active->session->onUpdate = nullptr;
        active->session->stop();
    }
}

void TorrentService::dispose() {
    _fetching.clear();
    _fetchEntries.clear();
    const auto fetchers = std::exchange(_fetchers, {});
    const auto active = std::exchange(_active, {});
    for (const auto &entry : active) {
        entry->session->onUpdate = nullptr;
        entry->session->stop();
    }
}

} // namespace zorbel
