// HLS download benchmark: an AES-128 playlist of ~2 MB segments (~1 GiB by default) served by nginx
// on 127.0.0.1, fetched side by side, round after round, by HlsDownloadEngine (in this process) and
// by `ffmpeg -i URL -c copy`. Prints each tool's time, the ratio ffmpeg / Zorbel, the engine's peak
// memory above the idle process, the load average, and whether the engine's file equals the
// reference made by openssl from the same segments. See bench/README.md ("HLS").
//
//   zorbel_hls [--seconds TOTAL] [--segment SECONDS] [--rounds N] [--dir FOLDER] [--out FOLDER]
//
// The source stream and the playlists are made once by ffmpeg in FOLDER (default
// /tmp/zorbel_hls_bench) and kept; --segment 1 gives ~2 MB segments, --segment 8 ~16 MB ones.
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

#include <algorithm>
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

// The first number of /proc/loadavg.
QString loadAverage() {
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("?");
    return QString::fromLatin1(f.readAll().split(' ').value(0));
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
qint64 statusKb(const char *field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qstrlen(field) + 1).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

// Sets the peak resident size back to the current one.
void resetPeak() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly)) f.write("5");
}

double median(QList<double> v) {
    std::sort(v.begin(), v.end());
    if (v.isEmpty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    int seconds = 500;
    int segmentSeconds = 1;
    int rounds = 3;
    QString dir = QStringLiteral("/tmp/zorbel_hls_bench");
    QString outDir;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--out")) outDir = args[++i];
        else if (args[i] == QLatin1String("--seconds")) seconds = args[++i].toInt();
        else if (args[i] == QLatin1String("--segment")) segmentSeconds = args[++i].toInt();
        else if (args[i] == QLatin1String("--rounds")) rounds = args[++i].toInt();
        else if (args[i] == QLatin1String("--dir")) dir = args[++i];
    }
    QDir().mkpath(dir);

    // The source: MPEG-2 video at a constant 16 Mbit/s (~2 MB a second), made once.
    const QString source = dir + QStringLiteral("/source_%1.ts").arg(seconds);
    if (!QFile::exists(source)) {
        out << "making the source stream with ffmpeg (once)...\n";
        out.flush();
        if (!runTool(QStringLiteral("ffmpeg"),
                     {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", QString::number(seconds),
                      "-c:v", "mpeg2video", "-b:v", "16M", "-minrate", "16M", "-maxrate", "16M", "-bufsize", "2M", "-g", "25",
                      "-f", "mpegts", source + ".tmp"}) ||
            !QFile::rename(source + ".tmp", source)) {
            out << "ffmpeg failed\n";
            return 1;
        }
    }
    // The playlist: the source cut into segments of --segment seconds, AES-128 with one key and one
    // IV written in the key tag; and the reference, every segment decrypted by openssl, in order.
    const QString media = dir + QStringLiteral("/media_%1_%2s").arg(seconds).arg(segmentSeconds);
    const QString playlist = media + QStringLiteral("/enc.m3u8");
    const QString reference = media + QStringLiteral("/reference.ts");
    if (!QFile::exists(reference)) {
        out << "cutting and encrypting the segments, making the openssl reference (once)...\n";
        out.flush();
        QDir(media).removeRecursively();
        QDir().mkpath(media);
        QByteArray key(16, Qt::Uninitialized), iv(16, Qt::Uninitialized);
        for (int i = 0; i < 16; ++i) {
            key[i] = char(QRandomGenerator::global()->bounded(256));
            iv[i] = char(QRandomGenerator::global()->bounded(256));
        }
        writeFile(media + QStringLiteral("/key.bin"), key);
        writeFile(media + QStringLiteral("/keyinfo.txt"),
                  "key.bin\n" + QFile::encodeName(media + QStringLiteral("/key.bin")) + "\n" + iv.toHex() + "\n");
        const QString script = QStringLiteral("set -e; : > reference.ts.tmp; for s in $(grep -v '^#' enc.m3u8); do "
                                              "openssl enc -d -aes-128-cbc -K %1 -iv %2 -in $s >> reference.ts.tmp; done; "
                                              "mv reference.ts.tmp reference.ts")
                                   .arg(QString::fromLatin1(key.toHex()), QString::fromLatin1(iv.toHex()));
        if (!runTool(QStringLiteral("ffmpeg"),
                     {"-v", "error", "-y", "-i", source, "-c", "copy", "-f", "hls", "-hls_time", QString::number(segmentSeconds),
                      "-hls_list_size", "0", "-hls_key_info_file", "keyinfo.txt", "-hls_segment_filename", "seg%d.ts", "enc.m3u8"},
                     media) ||
            !runTool(QStringLiteral("bash"), {"-c", script}, media)) {
            out << "making the playlist failed\n";
            return 1;
        }
    }
    int count = 0;
    qint64 encrypted = 0, largest = 0;
    for (const QByteArray &line : readFile(playlist).split('\n'))
        if (!line.isEmpty() && !line.startsWith('#')) {
            ++count;
            const qint64 size = QFileInfo(media + QLatin1Char('/') + QString::fromLatin1(line.trimmed())).size();
            encrypted += size;
            largest = std::max(largest, size);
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
    out << QStringLiteral("playlist %1: %2 segments, %3 bytes encrypted, largest segment %4 bytes\n")
               .arg(url)
               .arg(count)
               .arg(encrypted)
               .arg(largest);
    out.flush();

    if (outDir.isEmpty()) outDir = dir;
    QDir().mkpath(outDir);
    const QString zorbelOut = outDir + QStringLiteral("/out_zorbel.ts");
    const QString ffmpegOut = outDir + QStringLiteral("/out_ffmpeg.ts");
    QList<double> zorbelTimes, ffmpegTimes, ratios;
    qint64 worstPeakKb = 0;
    bool allEqual = true;
    for (int round = 1; round <= rounds; ++round) {
        for (const QString &f : {zorbelOut, ffmpegOut}) QFile::remove(f);
        out << QStringLiteral("round %1 (load average %2)\n").arg(round).arg(loadAverage());
        out.flush();
        // HlsDownloadEngine, in this process; its peak resident memory above the idle process.
        const qint64 idleKb = statusKb("VmRSS:");
        resetPeak();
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
        const double zs = double(t.nsecsElapsed()) / 1e9;
        const qint64 peakKb = statusKb("VmHWM:") - idleKb;
        worstPeakKb = std::max(worstPeakKb, peakKb);
        if (!error.isEmpty()) out << "Zorbel failed: " << error << "\n";
        report("HlsDownloadEngine", zs, QFileInfo(zorbelOut).size());
        out << QStringLiteral("  peak memory of the transfer: %1 MiB above the idle process\n").arg(double(peakKb) / 1024.0, 0, 'f', 1);
        const bool same = runTool(QStringLiteral("cmp"), {"-s", zorbelOut, reference});
        allEqual = allEqual && same;
        out << "  output " << (same ? "equals" : "DIFFERS FROM") << " the openssl reference\n";
        out.flush();

        // ffmpeg -i URL -c copy.
        t.restart();
        const bool ok = runTool(QStringLiteral("ffmpeg"), {"-v", "error", "-y", "-i", url, "-c", "copy", "-f", "mpegts", ffmpegOut});
        const double fs = double(t.nsecsElapsed()) / 1e9;
        if (!ok) out << "ffmpeg failed\n";
        report("ffmpeg -c copy", fs, QFileInfo(ffmpegOut).size());
        zorbelTimes << zs;
        ffmpegTimes << fs;
        ratios << fs / zs;
        out << QStringLiteral("  ratio ffmpeg / Zorbel: %1x (load average %2)\n").arg(fs / zs, 0, 'f', 2).arg(loadAverage());
        out.flush();
    }
    out << QStringLiteral("median over %1 rounds: Zorbel %2 s, ffmpeg %3 s, ratio %4x; worst peak %5 MiB; outputs %6\n")
               .arg(rounds)
               .arg(median(zorbelTimes), 0, 'f', 2)
               .arg(median(ffmpegTimes), 0, 'f', 2)
               .arg(median(ratios), 0, 'f', 2)
               .arg(double(worstPeakKb) / 1024.0, 0, 'f', 1)
               .arg(allEqual ? QStringLiteral("all equal the reference") : QStringLiteral("NOT ALL EQUAL"));
    out.flush();
    for (const QString &f : {zorbelOut, ffmpegOut}) QFile::remove(f);
    nginx.terminate();
    nginx.waitForFinished(5000);
    return allEqual ? 0 : 2;
}
