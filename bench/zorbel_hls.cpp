// HLS download benchmark: an AES-128 playlist of ~500 segments of ~2 MB (~1 GiB) served by nginx on
// 127.0.0.1, fetched side by side by HlsDownloadEngine, by `ffmpeg -i URL -c copy` and by a plain
// curl | openssl loop over the segments. Prints one line per tool. See bench/README.md ("HLS").
//
//   zorbel_hls [--segments N] [--dir FOLDER]
//
// The fixture is made once by ffmpeg in FOLDER (default /tmp/zorbel_hls_bench) and kept.

#include "models/app_error.h"
#include "services/hls_download_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTextStream>

#include <cstdio>
#include <unistd.h>

using namespace zorbel;

namespace {

QTextStream out(stdout);

bool runTool(const QString &program, const QStringList &args, const QString &workDir = {}) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (!workDir.isEmpty()) p.setWorkingDirectory(workDir);
    p.start(program, args);
    if (!p.waitForFinished(-1)) return false;
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &data) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(data);
}

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

void report(const char *tool, double seconds, qint64 bytes) {
    out << QStringLiteral("%1  %2 s  %3 MB/s  %4 bytes\n")
               .arg(QLatin1String(tool), -26)
               .arg(seconds, 7, 'f', 2)
               .arg(double(bytes) / 1048576.0 / seconds, 7, 'f', 1)
               .arg(bytes);
    out.flush();
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    int segments = 500;
    QString dir = QStringLiteral("/tmp/zorbel_hls_bench");
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--segments")) segments = args[++i].toInt();
        else if (args[i] == QLatin1String("--dir")) dir = args[++i];
    }
    const QString media = dir + QStringLiteral("/media");
    QDir().mkpath(media);

    // The fixture: MPEG-2 video at a constant 16 Mbit/s in 1 s segments (~2 MB each), AES-128 with
    // one key and one IV written in the key tag.
    const QString playlist = media + QStringLiteral("/enc.m3u8");
    if (!QFile::exists(playlist) || !QFile::exists(media + QStringLiteral("/seg%1.ts").arg(segments - 1))) {
        out << "making the fixture with ffmpeg (once)...\n";
        out.flush();
        QByteArray key(16, Qt::Uninitialized), iv(16, Qt::Uninitialized);
        for (int i = 0; i < 16; ++i) {
            key[i] = char(QRandomGenerator::global()->bounded(256));
            iv[i] = char(QRandomGenerator::global()->bounded(256));
        }
        writeFile(media + QStringLiteral("/key.bin"), key);
        writeFile(dir + QStringLiteral("/key.hex"), key.toHex() + "\n" + iv.toHex() + "\n");
        writeFile(dir + QStringLiteral("/keyinfo.txt"),
                  "key.bin\n" + QFile::encodeName(media + QStringLiteral("/key.bin")) + "\n" + iv.toHex() + "\n");
        if (!runTool(QStringLiteral("ffmpeg"),
                     {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", QString::number(segments),
                      "-c:v", "mpeg2video", "-b:v", "16M", "-minrate", "16M", "-maxrate", "16M", "-bufsize", "2M", "-g", "25",
                      "-f", "hls", "-hls_time", "1", "-hls_list_size", "0", "-hls_key_info_file", dir + "/keyinfo.txt",
                      "-hls_segment_filename", "seg%d.ts", "enc.m3u8"},
                     media)) {
            out << "ffmpeg failed\n";
            return 1;
        }
    }
    const QList<QByteArray> keyHex = readFile(dir + QStringLiteral("/key.hex")).split('\n');
    int count = 0;
    qint64 encrypted = 0;
    for (const QByteArray &line : readFile(playlist).split('\n'))
        if (!line.isEmpty() && !line.startsWith('#')) {
            ++count;
            encrypted += QFileInfo(media + QLatin1Char('/') + QString::fromLatin1(line.trimmed())).size();
        }

    // nginx on 127.0.0.1, nothing logged.
    const quint16 port = freePort();
    const QString conf = dir + QStringLiteral("/nginx.conf");
    QByteArray config;
    if (::geteuid() == 0) config += "user root;\n";
    config += "worker_processes 2;\npid " + QFile::encodeName(dir) + "/nginx.pid;\nerror_log " + QFile::encodeName(dir) +
              "/nginx.err;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
              "  client_body_temp_path " + QFile::encodeName(dir) + "/tmp;\n  proxy_temp_path " + QFile::encodeName(dir) +
              "/tmp;\n  fastcgi_temp_path " + QFile::encodeName(dir) + "/tmp;\n  uwsgi_temp_path " + QFile::encodeName(dir) +
              "/tmp;\n  scgi_temp_path " + QFile::encodeName(dir) + "/tmp;\n  types { application/vnd.apple.mpegurl m3u8; "
              "video/mp2t ts; }\n  server {\n    listen 127.0.0.1:" + QByteArray::number(port) + ";\n    root " +
              QFile::encodeName(media) + ";\n  }\n}\n";
    QDir().mkpath(dir + QStringLiteral("/tmp"));
    writeFile(conf, config);
    QProcess nginx;
    nginx.setProcessChannelMode(QProcess::ForwardedChannels);
    nginx.start(QStringLiteral("nginx"), {"-p", dir, "-c", conf, "-g", "daemon off;"});
    if (!nginx.waitForStarted()) {
        out << "nginx did not start\n";
        return 1;
    }
    QProcess::execute(QStringLiteral("sleep"), {"0.5"});
    const QString url = QStringLiteral("http://127.0.0.1:%1/enc.m3u8").arg(port);
    out << QStringLiteral("playlist %1: %2 segments, %3 bytes encrypted\n").arg(url).arg(count).arg(encrypted);
    out.flush();

    const QString zorbelOut = dir + QStringLiteral("/out_zorbel.ts");
    const QString ffmpegOut = dir + QStringLiteral("/out_ffmpeg.ts");
    const QString loopOut = dir + QStringLiteral("/out_loop.ts");
    for (const QString &f : {zorbelOut, ffmpegOut, loopOut}) QFile::remove(f);

    // 1. HlsDownloadEngine, in this process.
    {
        QElapsedTimer t;
        t.start();
        bool done = false;
        QString error;
        QEventLoop loop;
        auto stream = HlsDownloadEngine::instance().download(url, zorbelOut, QStringLiteral("bench"));
        stream.listen([](const DownloadProgress &) {}, [&](std::exception_ptr e) { error = errorText(e); },
                      [&]() {
                          done = true;
                          loop.quit();
                      });
        if (!done) loop.exec();
        const double s = double(t.nsecsElapsed()) / 1e9;
        if (!error.isEmpty()) out << "Zorbel failed: " << error << "\n";
        report("HlsDownloadEngine", s, QFileInfo(zorbelOut).size());
    }
    // 2. ffmpeg -i URL -c copy.
    {
        QElapsedTimer t;
        t.start();
        const bool ok = runTool(QStringLiteral("ffmpeg"), {"-v", "error", "-y", "-i", url, "-c", "copy", "-f", "mpegts", ffmpegOut});
        const double s = double(t.nsecsElapsed()) / 1e9;
        if (!ok) out << "ffmpeg failed\n";
        report("ffmpeg -c copy", s, QFileInfo(ffmpegOut).size());
    }
    // 3. curl | openssl, one segment after the other.
    {
        const QString script = QStringLiteral(
            "set -e; for s in $(grep -v '^#' %1); do curl -sf http://127.0.0.1:%2/$s | "
            "openssl enc -d -aes-128-cbc -K %3 -iv %4 >> %5; done")
                                   .arg(playlist)
                                   .arg(port)
                                   .arg(QString::fromLatin1(keyHex.value(0)), QString::fromLatin1(keyHex.value(1)), loopOut);
        QElapsedTimer t;
        t.start();
        const bool ok = runTool(QStringLiteral("bash"), {"-c", script});
        const double s = double(t.nsecsElapsed()) / 1e9;
        if (!ok) out << "curl/openssl loop failed\n";
        report("curl | openssl loop", s, QFileInfo(loopOut).size());
    }
    const bool same = runTool(QStringLiteral("cmp"), {"-s", zorbelOut, loopOut});
    out << "Zorbel output " << (same ? "equals" : "DIFFERS FROM") << " the curl | openssl output\n";
    out.flush();

    nginx.terminate();
    nginx.waitForFinished(5000);
    return same ? 0 : 2;
}
