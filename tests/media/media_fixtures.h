#pragma once

// Helpers of the MP4 muxer and M4A extractor tests: running ffmpeg/ffprobe on fixtures they make in
// a temporary folder, a small ISO/IEC 14496-12 box builder for the cases ffmpeg never writes, and a
// reader of the boxes that the code under test writes.

#include "media/mp4_boxes.h"
#include "media/mp4_muxer.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>
#include <ostream>
#include <random>
#include "support/files.h"

// Readable QString and QByteArray values in test failure messages.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray &b, std::ostream *os) {
    if (b.size() > 200) *os << b.size() << " bytes";
    else *os << '"' << b.toStdString() << '"';
}

namespace zorbel::test::media {

struct ToolRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline ToolRun runTool(const QString &program, const QStringList &args) {
    QProcess p;
    p.start(program, args);
    ToolRun r;
    if (!p.waitForStarted(10000)) {
        r.err = "could not start " + program.toUtf8();
        return r;
    }
    p.waitForFinished(60000);
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

inline ToolRun ffmpeg(QStringList args) {
    args.prepend(QStringLiteral("-y"));
    args.prepend(QStringLiteral("error"));
    args.prepend(QStringLiteral("-v"));
    args.prepend(QStringLiteral("-nostdin"));
    return runTool(QStringLiteral("ffmpeg"), args);
}

// The packets of one stream ("v" or "a") as ffmpeg's framemd5 lists them (header lines dropped):
// time stamps, durations, sizes and a digest of every packet.
inline QByteArray packets(const QString &path, const QString &stream) {
    const auto r = ffmpeg({"-copyts", "-i", path, "-map", "0:" + stream, "-c", "copy", "-f", "framemd5", "-"});
    QByteArray out;
    for (const auto &line : r.out.split('\n'))
        if (!line.startsWith('#') && !line.isEmpty()) out += line + '\n';
    return out;
}

// Errors ffmpeg reports while decoding every stream of the file (empty when it decodes cleanly).
inline QByteArray decodeErrors(const QString &path) {
    const auto r = ffmpeg({"-i", path, "-f", "null", "-"});
    if (r.exitCode != 0 && r.err.isEmpty()) return "ffmpeg exit code " + QByteArray::number(r.exitCode);
    return r.err;
}

inline QStringList streamTypes(const QString &path) {
    const auto r = runTool(QStringLiteral("ffprobe"),
                           {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path});
    QStringList types;
    for (const auto &line : QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts)) types << line.trimmed();
    return types;
}

using test::readFile;

inline void writeFile(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

// Damaged copies of a real input for the robustness tests: every cut of it at a multiple of `cutStep`
// bytes, then `count` copies with one to four bytes before `changeEnd` set at random (the same ones
// for the same seed).
inline QList<QByteArray> damagedCopies(const QByteArray &input, qint64 cutStep, qint64 changeEnd, int count,
                                       unsigned seed) {
    QList<QByteArray> inputs;
    for (qint64 cut = 0; cut < input.size(); cut += cutStep) inputs << input.left(cut);
    std::mt19937 random(seed);
    for (int i = 0; i < count; ++i) {
        QByteArray b = input;
        const int changes = 1 + int(random() % 4);
        for (int k = 0; k < changes; ++k) b[qint64(random() % quint64(changeEnd))] = char(random());
        inputs << b;
    }
    return inputs;
}

// ---- building boxes -------------------------------------------------------------------------------

inline QByteArray u16(quint16 v) {
    const char b[2] = {char(v >> 8), char(v)};
    return QByteArray(b, 2);
}
inline QByteArray u32(quint32 v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(b, 4);
}
inline QByteArray u64(quint64 v) { return u32(quint32(v >> 32)) + u32(quint32(v)); }
inline quint32 rd32(const QByteArray &b, qint64 at) { return mp4::readU32(b, at); }
inline quint64 rd64(const QByteArray &b, qint64 at) { return (quint64(rd32(b, at)) << 32) | rd32(b, at + 4); }

inline QByteArray box(const char *type, const QByteArray &body = {}) { return mp4::box(type, {body}); }
inline QByteArray fullBox(const char *type, quint8 version, quint32 flags, const QByteArray &body = {}) {
    return box(type, QByteArray(1, char(version)) + u32(flags).mid(1) + body);
}
// The same box with a 64-bit size (size field 1, the size in bytes 8 to 15).
inline QByteArray largeBox(const char *type, const QByteArray &body) {
    return u32(1) + QByteArray(type, 4) + u64(quint64(16 + body.size())) + body;
}

inline QByteArray mvhd(quint32 timescale, quint64 duration, quint8 version = 0, quint32 nextTrackId = 2) {
    QByteArray b;
    if (version == 1) b += u64(0) + u64(0) + u32(timescale) + u64(duration);
    else b += u32(0) + u32(0) + u32(timescale) + u32(quint32(duration));
    b += u32(0x00010000) + u16(0x0100) + QByteArray(10, '\0') + QByteArray(36, '\0') + QByteArray(24, '\0');
    b += u32(nextTrackId);
    return fullBox("mvhd", version, 0, b);
}

inline QByteArray tkhd(quint32 trackId, quint64 duration, quint8 version = 0) {
    QByteArray b;
    if (version == 1) b += u64(0) + u64(0) + u32(trackId) + u32(0) + u64(duration);
    else b += u32(0) + u32(0) + u32(trackId) + u32(0) + u32(quint32(duration));
    b += QByteArray(8, '\0') + u16(0) + u16(0) + u16(0) + u16(0) + QByteArray(36, '\0') + u32(0) + u32(0);
    return fullBox("tkhd", version, 3, b);
}

inline QByteArray mdhd(quint32 timescale, quint64 duration = 0) {
    return fullBox("mdhd", 0, 0, u32(0) + u32(0) + u32(timescale) + u32(quint32(duration)) + u16(0x55c4) + u16(0));
}

inline QByteArray hdlr(const char *handler) {
    return fullBox("hdlr", 0, 0, u32(0) + QByteArray(handler, 4) + QByteArray(12, '\0') + QByteArray(1, '\0'));
}

inline QByteArray trex(quint32 trackId, quint32 defaultDuration) {
    return fullBox("trex", 0, 0, u32(trackId) + u32(1) + u32(defaultDuration) + u32(0) + u32(0));
}

// ---- reading boxes --------------------------------------------------------------------------------

struct TopBox {
    QByteArray type;
    qint64 offset = 0;
    qint64 size = 0;
    int header = 8;
};

inline QList<TopBox> topBoxes(const QByteArray &file) {
    QList<TopBox> out;
    qint64 p = 0;
    while (p + 8 <= file.size()) {
        qint64 size = rd32(file, p);
        int header = 8;
        if (size == 1) {
            size = qint64(rd64(file, p + 8));
            header = 16;
        } else if (size == 0) {
            size = file.size() - p;
        }
        if (size < header || p + size > file.size()) break;
        out.append({file.mid(p + 4, 4), p, size, header});
        p += size;
    }
    return out;
}

// The bytes of the first box along `path` inside `box` (children start 8 bytes in).
inline std::optional<QByteArray> find(const QByteArray &box, const QList<QByteArray> &path) {
    QByteArray current = box;
    for (const auto &type : path) {
        std::optional<QByteArray> next;
        for (const auto &c : mp4::children(current, 8, current.size()))
            if (c.type == type) {
                next = current.mid(c.start, c.size());
                break;
            }
        if (!next) return std::nullopt;
        current = *next;
    }
    return current;
}

inline QList<QByteArray> childrenOf(const QByteArray &box, const QByteArray &type) {
    QList<QByteArray> out;
    for (const auto &c : mp4::children(box, 8, box.size()))
        if (c.type == type) out << box.mid(c.start, c.size());
    return out;
}

} // namespace zorbel::test::media
