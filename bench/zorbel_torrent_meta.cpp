// Reads a .torrent file with Zorbel's metainfo reader and prints the info hash, the counts and the
// seconds taken: zorbel_torrent_meta FILE.torrent

#include "bench_common.h"

#include "services/torrent/bencode.h"
#include "services/torrent/torrent_meta.h"

#include <QElapsedTimer>

#include <cstdio>

using namespace zorbel;

int main(int argc, char **argv) {
    if (bench::askedForHelp(argc, argv)) return bench::printHelp("zorbel_torrent_meta FILE.torrent");
    bench::useSystemLanguage();
    if (argc != 2) {
        std::fprintf(stderr, "usage: zorbel_torrent_meta FILE.torrent\n");
        return 2;
    }
    QElapsedTimer timer;
    timer.start();
    try {
        const TorrentMeta meta = TorrentMeta::readFile(QString::fromLocal8Bit(argv[1]));
        std::printf("hash=%s files=%lld pieces=%d bytes=%lld seconds=%.3f\n", qPrintable(meta.infoHash.hex()),
                    qlonglong(meta.files.size()), meta.pieceCount(), qlonglong(meta.totalLength), timer.nsecsElapsed() / 1e9);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s (after %.3f s)\n", e.what(), timer.nsecsElapsed() / 1e9);
        return 1;
    }
    return 0;
}
