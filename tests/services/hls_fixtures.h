#pragma once

// Fixtures of the HLS tests: playlists and segments made by ffmpeg and openssl in a temporary
// folder, served from there by the local test server.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <stdexcept>

#include "support/test_http_server.h"
#include "support/files.h"

namespace zorbel::test::hls {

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

} // namespace zorbel::test::hls
