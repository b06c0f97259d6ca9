// The transport-stream joiner over two hostile inputs. The input is a 32-bit big-endian length n,
// then n bytes of the video stream, then the audio stream. A join that succeeds must write whole
// packets, each starting with the sync byte, whose program tables read back with both inputs'
// streams.

#include "media/ts_joiner.h"

#include "fuzz_support.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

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

// Whole packets with sync bytes, starting with our PAT (one packet) and the PMT it names.
bool wellFormed(const QByteArray &file) {
    constexpr int packet = zorbel::TsJoiner::kPacket;
    if (file.size() % packet != 0 || file.size() < 2 * packet) return false;
    for (qsizetype at = 0; at < file.size(); at += packet)
        if (file[at] != 0x47) return false;
    const auto pid = [&](qsizetype at) { return ((uchar(file[at + 1]) & 0x1f) << 8) | uchar(file[at + 2]); };
    if (pid(0) != 0 || file[4] != 0) return false;
    const int length = ((uchar(file[6]) & 0x0f) << 8) | uchar(file[7]);
    const auto pat = zorbel::ts::parsePat(file.mid(5, 3 + length));
    return pat && pid(packet) == pat->second;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zorbel::fuzz::app();
    if (size < 4) return 0;
    const quint64 split = std::min<quint64>(be(data, 4), size - 4);
    const QString dir = scratch();
    put(dir + QStringLiteral("/v.ts"), QByteArray(reinterpret_cast<const char *>(data) + 4, qsizetype(split)));
    put(dir + QStringLiteral("/a.ts"), QByteArray(reinterpret_cast<const char *>(data) + 4 + split, qsizetype(size - 4 - split)));
    const QString out = dir + QStringLiteral("/out.ts");
    bool joined = false;
    try {
        zorbel::fuzz::runTask(zorbel::TsJoiner::join(dir + QStringLiteral("/v.ts"), dir + QStringLiteral("/a.ts"), out));
        joined = true;
    } catch (const zorbel::TsJoinException &) {
    } catch (const zorbel::FilesystemError &) {
    }
    if (joined) {
        QFile f(out);
        if (!f.open(QIODevice::ReadOnly) || !wellFormed(f.readAll())) std::abort();
    }
    // The table readers on the input's own bytes as sections.
    const QByteArray whole(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)zorbel::ts::parsePat(whole);
    if (const auto program = zorbel::ts::parsePmt(whole)) {
        try {
            if (!zorbel::ts::parsePmt(zorbel::ts::pmtSection(*program))) std::abort();
        } catch (const zorbel::TsJoinException &) {
        }
    }
    return 0;
}
