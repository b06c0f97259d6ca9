// The M4A extractor over a hostile MP4 file: box scan, track choice, sample tables and the copy. An
// extraction that succeeds must write the fixed ftyp, one moov and one mdat covering the file exactly.

#include "media/m4a_extractor.h"
#include "media/mp4_boxes.h"

#include "fuzz_support.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

QString scratch() {
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/zorbel-fuzz-XXXXXX")
                                                                       : QDir::tempPath() + QStringLiteral("/zorbel-fuzz-XXXXXX"));
    return dir.path();
}

// ftyp (32 bytes), moov, mdat, nothing else, each with its real size.
bool wellFormed(const QByteArray &file) {
    using zorbel::mp4::readU32;
    using zorbel::mp4::readU64;
    if (file.size() < 32 + 8 || readU32(file, 0) != 32 || file.mid(4, 4) != "ftyp") return false;
    const qint64 moov = qint64(readU32(file, 32));
    if (file.mid(36, 4) != "moov" || moov < 8 || moov > file.size() - 32) return false;
    const qint64 at = 32 + moov;
    if (file.size() - at < 8 || file.mid(at + 4, 4) != "mdat") return false;
    qint64 mdat = qint64(readU32(file, at));
    if (mdat == 1) {
        if (file.size() - at < 16) return false;
        mdat = qint64(readU64(file, at + 8));
    }
    return mdat >= 8 && mdat == file.size() - at;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zorbel::fuzz::app();
    const QString dir = scratch();
    const QString in = dir + QStringLiteral("/in.mp4"), out = dir + QStringLiteral("/out.m4a");
    {
        QFile f(in);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            std::abort();
    }
    bool extracted = false;
    try {
        zorbel::fuzz::runTask(zorbel::M4aExtractor::extract(in, out));
        extracted = true;
    } catch (const zorbel::M4aExtractException &) {
    } catch (const zorbel::FilesystemError &) {
    }
    if (extracted) {
        QFile f(out);
        if (!f.open(QIODevice::ReadOnly) || !wellFormed(f.readAll())) std::abort();
    }
    return 0;
}
