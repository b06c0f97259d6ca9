#pragma once

// Fixtures of the HLS tests: playlists and segments made by ffmpeg and openssl in a temporary
// folder, served from there by the local test server.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <exception>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "core/stream.h"
#include "core/app_error.h"
#include "models/download_progress.h"
#include "support/test_http_server.h"
#include "support/files.h"

namespace zorbel::test::hls {

// What one run of the engine gave: its events and its failure.
struct Outcome {
    QList<DownloadProgress> events;
    std::exception_ptr error;
    QString message() const { return errorText(error); }
    const DownloadProgress &last() const { return events.back(); }
};

inline QCoro::Task<Outcome> collect(Stream<DownloadProgress> stream) {
    Outcome o;
    try {
        while (auto e = co_await stream.next()) o.events.append(*e);
    } catch (...) {
        o.error = std::current_exception();
    }
    co_return o;
}

template <typename E>
bool isA(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const E &) {
        return true;
    } catch (...) {
        return false;
    }
}

using test::readFile;

inline void writeFile(const QString &path, const QByteArray &data) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write " + path.toStdString());
    f.write(data);
}

// Runs a tool to its end; a failure throws with its error output.
inline void runTool(const QString &program, const QStringList &args, const QString &workDir = {}) {
    QProcess p;
    if (!workDir.isEmpty()) p.setWorkingDirectory(workDir);
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error((program + QLatin1Char(' ') + args.join(QLatin1Char(' ')) + ": " +
                                  QString::fromLocal8Bit(p.readAllStandardError()))
                                     .toStdString());
}

inline QByteArray randomBytes(int n) {
    QByteArray out(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i) out[i] = char(QRandomGenerator::global()->bounded(256));
    return out;
}

// `openssl enc -d -aes-128-cbc` of one file.
inline QByteArray opensslDecrypt(const QString &inPath, const QByteArray &key, const QByteArray &iv, const QString &scratch) {
    const QString out = scratch + QStringLiteral("/openssl.out");
    runTool(QStringLiteral("openssl"), {QStringLiteral("enc"), QStringLiteral("-d"), QStringLiteral("-aes-128-cbc"),
                                        QStringLiteral("-K"), QString::fromLatin1(key.toHex()), QStringLiteral("-iv"),
                                        QString::fromLatin1(iv.toHex()), QStringLiteral("-in"), inPath,
                                        QStringLiteral("-out"), out});
    return readFile(out);
}

// `openssl enc -e -aes-128-cbc` of a byte string.
inline QByteArray opensslEncrypt(const QByteArray &plain, const QByteArray &key, const QByteArray &iv, const QString &scratch) {
    const QString in = scratch + QStringLiteral("/openssl.in");
    const QString out = scratch + QStringLiteral("/openssl.enc");
    writeFile(in, plain);
    runTool(QStringLiteral("openssl"), {QStringLiteral("enc"), QStringLiteral("-e"), QStringLiteral("-aes-128-cbc"),
                                        QStringLiteral("-K"), QString::fromLatin1(key.toHex()), QStringLiteral("-iv"),
                                        QString::fromLatin1(iv.toHex()), QStringLiteral("-in"), in,
                                        QStringLiteral("-out"), out});
    return readFile(out);
}

// Serves every file below dir at prefix + its relative path, ranges honoured.
inline void serveDir(TestHttpServer &server, const QString &prefix, const QString &dir) {
    server.routePrefix(prefix, [prefix, dir](const Request &req) {
        const QString rel = req.path.mid(prefix.size());
        QFile f(dir + QLatin1Char('/') + rel);
        if (rel.contains(QLatin1String("..")) || !f.open(QIODevice::ReadOnly)) return Response::text(404, "not found");
        Response r;
        r.body = f.readAll();
        r.honorRanges = true;
        r.header("Content-Type", rel.endsWith(QLatin1String(".m3u8")) ? "application/vnd.apple.mpegurl"
                                                                      : "application/octet-stream");
        return r;
    });
}

// Sixteen bytes of a key, an IV and the key info file ffmpeg reads (-hls_key_info_file).
inline void writeKeyInfo(const QString &dir, const QByteArray &key, const QByteArray *iv) {
    writeFile(dir + QStringLiteral("/key.bin"), key);
    QByteArray info = "key.bin\n" + QFile::encodeName(dir + QStringLiteral("/key.bin")) + "\n";
    if (iv) info += iv->toHex() + "\n";
    writeFile(dir + QStringLiteral("/keyinfo.txt"), info);
}

inline QStringList tinyVideoInput() {
    return {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
            QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc=size=64x48:rate=10"),
            QStringLiteral("-t"), QStringLiteral("3"), QStringLiteral("-g"), QStringLiteral("10")};
}

// The standard output of a tool run to its end (empty when it fails).
inline QByteArray toolOutput(const QString &program, const QStringList &args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
    return p.readAllStandardOutput();
}

// The format's duration in seconds as ffprobe reads it; -1 when it reads none.
inline double probedDuration(const QString &path) {
    bool ok = false;
    const double d = QString::fromUtf8(toolOutput(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "format=duration",
                                                                             "-of", "csv=p=0", path}))
                         .trimmed()
                         .toDouble(&ok);
    return ok ? d : -1;
}

// The kinds of the file's streams ("video", "audio"), in order, as ffprobe lists them (a transport
// stream's program listing left out).
inline QStringList streamKinds(const QString &path) {
    const QByteArray json =
        toolOutput(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "stream=codec_type", "-of", "json", path});
    QStringList kinds;
    for (const QJsonValue &s : QJsonDocument::fromJson(json).object().value(QStringLiteral("streams")).toArray())
        kinds << s.toObject().value(QStringLiteral("codec_type")).toString();
    return kinds;
}

// The length of the presentations below.
constexpr double kPresentationSeconds = 4.0;

// A presentation as video sites serve it, made by ffmpeg in `dir`: master.m3u8 names one variant,
// p0.m3u8 (H.264 video, 64x48), whose AUDIO group "group_aud" has one rendition, DEFAULT=YES, with
// its own playlist p1.m3u8 (AAC). Segments of one second, "mpegts" or "fmp4" (init_0.mp4 and
// init_1.mp4, then s<v>_<n>.m4s); with `encrypted`, AES-128 with one key (key.bin).
inline void makeSplitPresentation(const QString &dir, const QString &segmentType, bool encrypted = false) {
    QDir().mkpath(dir);
    QStringList args{"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi",
                     "-i", "sine=frequency=440:sample_rate=22050", "-t", QString::number(kPresentationSeconds), "-map",
                     "0:v", "-map", "1:a", "-c:v", "libx264", "-g", "10", "-c:a", "aac", "-b:a", "32k", "-f", "hls",
                     "-hls_time", "1", "-hls_list_size", "0", "-hls_segment_type", segmentType, "-master_pl_name",
                     "master.m3u8", "-var_stream_map", "v:0,agroup:aud a:0,agroup:aud,default:yes"};
    if (encrypted) {
        writeKeyInfo(dir, randomBytes(16), nullptr);
        args << "-hls_key_info_file" << "keyinfo.txt";
    }
    if (segmentType == QLatin1String("fmp4"))
        args << "-hls_fmp4_init_filename" << "init.mp4" << "-hls_segment_filename" << "s%v_%d.m4s";
    else
        args << "-hls_segment_filename" << "s%v_%d.ts";
    args << "p%v.m3u8";
    runTool(QStringLiteral("ffmpeg"), args, dir);
}

} // namespace zorbel::test::hls
