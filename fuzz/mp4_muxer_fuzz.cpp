// The MP4 muxer over two hostile inputs. The input is a 32-bit big-endian length n, then n bytes of
// the video file, then the audio file. A join that succeeds must write a file whose top-level boxes
// each carry their real size and cover it exactly. The same two files are then joined as the HLS
// engine joins them while they stream in: each cut before its first moof into an initialisation
// section, the head made from the two, and the rest, entry by entry (cut at each moof, the rest
// after a box that does not fit as one last entry), written behind it in turn and patched where it
// stands; a join that succeeds must again be well formed. Last, the box pieces the muxer reads
// with walk the input's own bytes: each header and each child must lie inside what it was read from.

#include "media/mp4_boxes.h"
#include "media/mp4_muxer.h"

#include "fuzz_support.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace {

QString scratch() {
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/zorbel-fuzz-XXXXXX")
                                                                       : QDir::tempPath() + QStringLiteral("/zorbel-fuzz-XXXXXX"));
    return dir.path();
}

void put(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) std::abort();
}

quint64 be(const uchar *p, int n) {
    quint64 v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Top-level boxes with real sizes, covering the file exactly.
bool wellFormed(const QByteArray &file) {
    const auto *p = reinterpret_cast<const uchar *>(file.constData());
    qint64 at = 0;
    while (at < file.size()) {
        if (file.size() - at < 8) return false;
        qint64 size = qint64(be(p + at, 4));
        if (size == 1) {
            if (file.size() - at < 16) return false;
            size = qint64(be(p + at + 8, 8));
            if (size < 16) return false;
        } else if (size < 8) {
            return false;
        }
        if (size > file.size() - at) return false;
        at += size;
    }
    return true;
}

// The file cut before each top-level moof (32-bit sizes); where a box does not fit, the rest is one
// last piece. The first piece is what comes before the first moof.
QList<QByteArray> cutAtMoofs(const QByteArray &file) {
    const auto *p = reinterpret_cast<const uchar *>(file.constData());
    QList<QByteArray> pieces;
    qint64 start = 0;
    qint64 at = 0;
    while (file.size() - at >= 8) {
        const qint64 size = qint64(be(p + at, 4));
        if (size < 8 || size > file.size() - at) break;
        if (file.mid(at + 4, 4) == "moof" && (at > start || pieces.isEmpty())) {
            pieces << file.mid(start, at - start);
            start = at;
        }
        at += size;
    }
    pieces << file.mid(start);
    if (pieces.size() == 1) pieces << QByteArray();
    return pieces;
}

void joinAsItComes(const QString &dir, const QByteArray &video, const QByteArray &audio) {
    const QList<QByteArray> v = cutAtMoofs(video);
    const QList<QByteArray> a = cutAtMoofs(audio);
    put(dir + QStringLiteral("/vi.mp4"), v.first());
    put(dir + QStringLiteral("/ai.mp4"), a.first());
    const QString out = dir + QStringLiteral("/live.mp4");
    QFile file(out);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate)) std::abort();
    try {
        const QByteArray head = zorbel::Mp4Muxer::joinedHead(dir + QStringLiteral("/vi.mp4"), dir + QStringLiteral("/ai.mp4"));
        if (file.write(head) != head.size()) std::abort();
        qint64 inputAt[2] = {v.first().size(), a.first().size()};
        quint32 sequence = 0;
        for (qsizetype i = 1; i < std::max(v.size(), a.size()); ++i) {
            for (int track = 0; track < 2; ++track) {
                const QList<QByteArray> &pieces = track == 0 ? v : a;
                if (i >= pieces.size() || pieces[i].isEmpty()) continue;
                const qint64 at = file.size();
                if (!file.seek(at) || file.write(pieces[i]) != pieces[i].size()) std::abort();
                zorbel::Mp4Muxer::patchEntry(file, at, at + pieces[i].size(), quint32(track + 1), inputAt[track], sequence,
                                             QStringLiteral("entry"));
                inputAt[track] += pieces[i].size();
            }
        }
    } catch (const zorbel::Mp4MuxException &) {
        return;
    } catch (const zorbel::FilesystemError &) {
        return;
    }
    file.close();
    QFile f(out);
    if (!f.open(QIODevice::ReadOnly) || !wellFormed(f.readAll())) std::abort();
}

// The top-level walk of the muxer and the extractor (a header at each box, up to 16 bytes looked
// at), and the children of every box it finds, read as a box held in memory.
void walkBoxes(const QByteArray &file) {
    qint64 at = 0;
    while (at + 8 <= file.size()) {
        const auto header = zorbel::mp4::parseBoxHeader(file.mid(at, 16), file.size() - at);
        if (!header) break;
        if (header->headerSize != 8 && header->headerSize != 16) std::abort();
        if (header->size < header->headerSize || header->type.size() != 4) std::abort();
        if (header->runsToEnd && header->size != file.size() - at) std::abort();
        if (header->size > file.size() - at) break;
        const QByteArray box = file.mid(at, header->size);
        qint64 end = 8;
        for (const auto &c : zorbel::mp4::children(box, 8, box.size())) {
            if (c.start != end || c.size() < 8 || c.end > box.size()) std::abort();
            if (zorbel::mp4::readU32(box, c.start) != quint32(c.size())) std::abort();
            end = c.end;
        }
        at += header->size;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zorbel::fuzz::app();
    if (size < 4) return 0;
    const quint64 split = std::min<quint64>(be(data, 4), size - 4);
    const QString dir = scratch();
    put(dir + QStringLiteral("/v.mp4"), QByteArray(reinterpret_cast<const char *>(data) + 4, qsizetype(split)));
    put(dir + QStringLiteral("/a.mp4"), QByteArray(reinterpret_cast<const char *>(data) + 4 + split, qsizetype(size - 4 - split)));
    const QString out = dir + QStringLiteral("/out.mp4");
    bool joined = false;
    try {
        zorbel::fuzz::runTask(zorbel::Mp4Muxer::mux(dir + QStringLiteral("/v.mp4"), dir + QStringLiteral("/a.mp4"), out,
                                                    std::chrono::microseconds(5000000)));
        joined = true;
    } catch (const zorbel::Mp4MuxException &) {
    } catch (const zorbel::FilesystemError &) {
    }
    if (joined) {
        QFile f(out);
        if (!f.open(QIODevice::ReadOnly) || !wellFormed(f.readAll())) std::abort();
    }
    joinAsItComes(dir, QByteArray(reinterpret_cast<const char *>(data) + 4, qsizetype(split)),
                  QByteArray(reinterpret_cast<const char *>(data) + 4 + split, qsizetype(size - 4 - split)));
    walkBoxes(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}
