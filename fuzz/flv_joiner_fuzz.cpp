// The FLV joiner's reader and joiner over hostile parts. The input is a 32-bit big-endian length n,
// then n bytes of the first part, then the second part. A join that succeeds must write a file
// that reads back as FLV: our header, then exactly the tags the joiner counted, each audio or
// video, with time stamps that stay within what an FLV file holds.

#include "media/flv_joiner.h"

#include <QByteArray>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace zorbel;

namespace {

flv::Read reader(const QByteArray &bytes, qsizetype &at) {
    return [&bytes, &at](char *into, qint64 length) -> qint64 {
        const qint64 n = std::min<qint64>(length, bytes.size() - at);
        std::memcpy(into, bytes.constData() + at, size_t(n));
        at += n;
        return n;
    };
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const quint64 n = quint64(data[0]) << 24 | quint64(data[1]) << 16 | quint64(data[2]) << 8 | data[3];
    const QByteArray rest(reinterpret_cast<const char *>(data + 4), qsizetype(size - 4));
    const qsizetype cut = qsizetype(std::min<quint64>(n, quint64(rest.size())));
    const QList<QByteArray> parts{rest.left(cut), rest.mid(cut)};

    QByteArray out;
    qint64 written = 0;
    try {
        flv::Joiner joiner([&](const char *bytes, qint64 length) { out.append(bytes, length); });
        for (qsizetype i = 0; i < parts.size(); ++i) {
            qsizetype at = 0;
            flv::PartReader part(reader(parts[i], at), QStringLiteral("part"));
            joiner.beginPart(part);
            while (const auto tag = part.next()) {
                joiner.add(*tag);
                if (part.consumed() > parts[i].size()) std::abort();
            }
            joiner.endPart(QStringLiteral("part"));
        }
        written = joiner.tagsWritten();
    } catch (const FlvJoinException &) {
        return 0;
    }

    // What was written reads back whole.
    qsizetype at = 0;
    try {
        flv::PartReader again(reader(out, at), QStringLiteral("joined"));
        if (again.flags() & ~0x05) std::abort();
        qint64 tags = 0;
        while (const auto tag = again.next()) {
            if (tag->type != 8 && tag->type != 9) std::abort();
            if (tag->timestamp < 0 || tag->timestamp > 0x7fffffff) std::abort();
            ++tags;
        }
        if (tags != written || at != out.size()) std::abort();
    } catch (const FlvJoinException &) {
        std::abort();
    }
    return 0;
}
