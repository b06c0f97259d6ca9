// zorbel_torrent FILE_OR_MAGNET OUTDIR [--dht none|HOST:PORT,...] [--peer HOST:PORT]...
//
// Downloads one torrent (a .torrent file or a magnet link) into OUTDIR through TorrentService exactly
// as the program does (same sessions, same resume file), prints progress on stderr about once a
// second and, when the torrent is complete, one final line on stdout:
//   bytes=<n> seconds=<s> MBps=<x>
// where n is the block bytes fetched from peers in this run (for a magnet link, a line
// "metadata: <s> seconds" on stderr first, once the info dictionary is there). Exit 0 when complete
// (also when the resume file already held every piece); 1 with the error text on stderr when the
// torrent cannot run (a bad magnet link or .torrent file, no metadata, files that cannot be made). Started again after an interruption (Ctrl-C,
// kill -9), it takes over the pieces of the resume file and fetches only the others. --dht replaces
// the DHT's bootstrap routers ("none": no DHT node is asked); --peer gives the session an address as
// the DHT would (a swarm without a tracker).
// See bench/README.md.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <optional>

#include "bench_common.h"

#include "core/async.h"
#include "core/app_error.h"
#include "services/torrent/dht.h"
#include "services/torrent/torrent_session.h"
#include "services/torrent/torrent_service.h"

using namespace zorbel;

namespace {

long peakRssKib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

struct Run {
    QElapsedTimer clock;
    std::shared_ptr<TorrentInfo> info;
    std::shared_ptr<TorrentSession> session;
    bool resumedShown = false;
    bool metadataShown = false;
    int exitCode = 1;
    QStringList peers;
};

// Ends the run with `code` once the event loop runs: the outcome may be known before it starts (a
// torrent the resume file completes, a link that does not parse), when QCoreApplication::exit
// would do nothing.
void finish(const std::shared_ptr<Run> &r, int code) {
    r->exitCode = code;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [code]() { QCoreApplication::exit(code); },
                              Qt::QueuedConnection);
}

QCoro::Task<void> run(QString source, QString outDir, std::shared_ptr<Run> r) {
    TorrentService &service = TorrentService::instance();
    service.downloadDir = outDir;
    try {
        if (source.startsWith(QLatin1String("magnet:"), Qt::CaseInsensitive)) {
            auto parsing = service.parseMagnetLink(source, outDir);
            r->info = std::make_shared<TorrentInfo>(co_await std::move(parsing));
        } else {
            auto parsing = service.parseTorrentFile(source, outDir);
            r->info = std::make_shared<TorrentInfo>(co_await std::move(parsing));
        }
    } catch (...) {
        std::fprintf(stderr, "error: %s\n", qPrintable(errorText(std::current_exception())));
        finish(r, 1);
        co_return;
    }
    r->clock.start();
    std::weak_ptr<Run> weak = r;
    service.startTorrent(r->info, [weak, outDir](TorrentInfo &t) {
        auto r = weak.lock();
        if (!r) return;
        TorrentService &service = TorrentService::instance();
        if (auto s = service.session(t.id)) r->session = s;
        if (!r->metadataShown && t.magnetUri && t.status != TorrentStatus::fetching && !t.files.isEmpty()) {
            r->metadataShown = true;
            std::fprintf(stderr, "metadata: %.3f seconds\n", double(r->clock.nsecsElapsed()) / 1e9);
        }
        if (r->session && !r->resumedShown && r->session->wantedBytes() > 0) {
            r->resumedShown = true;
            std::fprintf(stderr, "resume: %lld of %lld bytes verified at start\n",
                         static_cast<long long>(r->session->resumedBytes()),
                         static_cast<long long>(r->session->wantedBytes()));
        }
        std::fprintf(stderr, "%5.1f%%  %-12s  %s  peers %d (uTP %d) seeds %d  eta %s  at %.3f s\n", t.progress,
                     qPrintable(toString(t.status)), qPrintable(t.speed.isEmpty() ? QStringLiteral("-") : t.speed),
                     t.peers, t.utpPeers, t.seeds, qPrintable(t.eta.isEmpty() ? QStringLiteral("-") : t.eta),
                     double(r->clock.nsecsElapsed()) / 1e9);
        if (t.status == TorrentStatus::completed) {
            const double seconds = double(r->clock.nsecsElapsed()) / 1e9;
            const qint64 bytes = r->session ? r->session->receivedBytes() : 0;
            std::fprintf(stderr, "complete in %s (peak RSS %ld KiB)\n", qPrintable(outDir), peakRssKib());
            std::printf("bytes=%lld seconds=%.3f MBps=%.1f\n", static_cast<long long>(bytes), seconds,
                        double(bytes) / 1048576.0 / seconds);
            std::fflush(stdout);
            finish(r, 0);
        } else if (t.status == TorrentStatus::error && !service.session(t.id)) {
            // The torrent cannot run (no metadata, files that cannot be made or written).
            std::fprintf(stderr, "error: %s\n", qPrintable(t.errorMessage.value_or(QString())));
            finish(r, 1);
        }
    });
    // The session exists once the start is under way (a magnet link's only after its metadata):
    // looked for until it is there, since a short download may end before its first report.
    auto *finder = new QTimer(QCoreApplication::instance());
    QObject::connect(finder, &QTimer::timeout, [weak, finder]() {
        auto r = weak.lock();
        if (r && !r->session) {
            r->session = TorrentService::instance().session(r->info->id);
            if (r->session && !r->peers.isEmpty()) r->session->addPeers(r->peers);
        }
        if (!r || r->session) finder->deleteLater();
    });
    finder->start(5);
}

} // namespace

int main(int argc, char **argv) {
    constexpr const char *kUsage = "zorbel_torrent FILE_OR_MAGNET OUTDIR [--dht none|HOST:PORT,...] [--peer HOST:PORT]...";
    if (bench::askedForHelp(argc, argv)) return bench::printHelp(kUsage);
    QCoreApplication app(argc, argv);
    bench::useSystemLanguage();
    QStringList args = app.arguments().mid(1);
    const auto usage = [kUsage]() {
        std::fprintf(stderr, "usage: %s\n", kUsage);
        return 2;
    };
    const auto address = [](const QString &item) -> std::optional<std::pair<QString, quint16>> {
        const qsizetype colon = item.lastIndexOf(QLatin1Char(':'));
        bool ok = false;
        const uint port = colon > 0 ? item.mid(colon + 1).toUInt(&ok) : 0;
        if (!ok || port == 0 || port > 65535) return std::nullopt;
        return std::make_pair(item.left(colon), quint16(port));
    };
    auto r = std::make_shared<Run>();
    QStringList positional;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--dht") && i + 1 < args.size()) {
            QList<DhtRouter> routers;
            if (args[++i] != QLatin1String("none")) {
                for (const QString &item : args[i].split(QLatin1Char(','))) {
                    const auto router = address(item);
                    if (!router) return usage();
                    routers.append({router->first, router->second});
                }
            }
            DhtSettings::setBootstrapRouters(routers);
        } else if (args[i] == QLatin1String("--peer") && i + 1 < args.size()) {
            if (!address(args[++i])) return usage();
            r->peers << args[i];
        } else {
            positional << args[i];
        }
    }
    args = positional;
    if (args.size() != 2) return usage();
    detach(run(args[0], QFileInfo(args[1]).absoluteFilePath(), r), QStringLiteral("zorbel_torrent"));
    app.exec();
    TorrentService::instance().dispose();
    return r->exitCode;
}
