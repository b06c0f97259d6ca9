// The MP4 muxer over two hostile inputs. The input is a 32-bit big-endian length n, then n bytes of
// the video file, then the audio file. A join that succeeds must write a file whose top-level boxes
// each carry their real size and cover it exactly.

#include "services/mp4_muxer.h"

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
    return 0;
}
