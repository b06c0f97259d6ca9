// Resume files, as a crash, a full disk, another version or another program may have left them:
// the segmented engine's "<output>.download.meta" (JSON) and a torrent's ".<info hash>.resume"
// (one bit per piece). The first byte picks the file and the download it belongs to.

#include "services/http/chunked_download_engine.h"
#include "services/http/chunked_download_engine_test_access.h"
#include "services/torrent/file_writer.h"
#include "services/torrent/piece_manager.h"
#include "services/torrent/torrent_meta.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz_support.h"

using zorbel::ChunkedDownloadEngine;
using zorbel::ChunkedDownloadEngineTestAccess;

namespace {

QTemporaryDir &folder() {
    static QTemporaryDir dir;
    return dir;
}

void writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) std::abort();
}

// A single-file torrent of 7 pieces of 16 KiB (the last shorter), the first 50,000 bytes of its
// file on disk: pieces 0 to 2 are whole there.
struct Torrent {
    zorbel::TorrentMeta meta;
    std::shared_ptr<zorbel::FileWriter> writer;
};

Torrent &torrent() {
    static Torrent t = [] {
        const QByteArray pieces(7 * 20, 'h');
        const QByteArray info = "d6:lengthi100000e4:name1:f12:piece lengthi16384e6:pieces" + QByteArray::number(pieces.size()) +
                                ":" + pieces + "e";
        Torrent made{zorbel::TorrentMeta::parse("d4:info" + info + "e"), nullptr};
        const QString dir = folder().filePath(QStringLiteral("torrent"));
        QDir().mkpath(dir);
        writeFile(dir + QStringLiteral("/f"), QByteArray(50000, 'd'));
        made.writer = std::make_shared<zorbel::FileWriter>(made.meta, dir);
        return made;
    }();
    return t;
}

void downloadMeta(const uint8_t *data, size_t size) {
    if (size < 4) return;
    // The download: its size and connections from the next bytes, the rest the resume file.
    const qint64 total = 1 + (qint64(data[0]) << 16 | qint64(data[1]) << 8 | data[2]) * 97;
    const int connections = 1 + data[3] % 32;
    const QString base = folder().filePath(QStringLiteral("file.bin"));
    const QString partPath = base + QStringLiteral(".download");
    const QString metaPath = partPath + QStringLiteral(".meta");
    writeFile(partPath, QByteArray());
    writeFile(metaPath, QByteArray(reinterpret_cast<const char *>(data + 4), qsizetype(size - 4)));
    QString validator;
    const auto chunks = ChunkedDownloadEngineTestAccess::loadOrBuildMeta(metaPath, partPath, total, connections,
                                                                          std::nullopt, QStringLiteral("\"etag-1\""), &validator);
    // Whatever the file said: chunks that cover the download exactly, in order.
    qint64 next = 0;
    for (const auto &c : chunks) {
        if (c.start != next || c.end < c.start || c.end >= total || c.written < 0) std::abort();
        next = c.end + 1;
    }
    if (next != total) std::abort();
    ChunkedDownloadEngine::cleanupPartFiles(base);
}

void torrentResume(const uint8_t *data, size_t size) {
    Torrent &t = torrent();
    zorbel::PieceManager pieces(t.meta, t.writer, {QStringLiteral("f")});
    const QByteArrayView bits(reinterpret_cast<const char *>(data), qsizetype(size));
    pieces.applyResume(bits);
    // Only pieces whose bytes are all on disk count, and only those the file names.
    if (pieces.downloadedBytes() < 0 || pieces.downloadedBytes() > 3 * 16384) std::abort();
    const QByteArray kept = pieces.resumeBits();
    if (kept.size() != 1) std::abort();
    if (quint8(kept[0]) & ~(size > 0 ? quint8(data[0]) : 0) & 0xff) std::abort();
    if (quint8(kept[0]) & 0x1f) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zorbel::fuzz::app();
    if (size == 0) return 0;
    if (data[0] % 2 == 0) downloadMeta(data + 1, size - 1);
    else torrentResume(data + 1, size - 1);
    return 0;
}
