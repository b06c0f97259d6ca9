// HLS download benchmark: an AES-128 playlist of ~2 MB segments (~1 GiB by default) served by nginx
// on 127.0.0.1, fetched side by side, round after round, by HlsDownloadEngine (in this process) and
// by `ffmpeg -i URL -c copy`. Prints each tool's time, the ratio ffmpeg / Zorbel, the engine's peak
// memory above the idle process, the load average, and whether the engine's file equals the
// reference made by openssl from the same segments. See bench/README.md ("HLS").
//
//   zorbel_hls [--seconds TOTAL] [--segment SECONDS] [--rounds N] [--dir FOLDER] [--out FOLDER]
//              [--split mpegts|fmp4] [--url URL] [--keep]
//
// The source stream and the playlists are made once by ffmpeg in FOLDER (default
// /tmp/zorbel_hls_bench) and kept; --segment 1 gives ~2 MB segments, --segment 8 ~16 MB ones.
// --split makes a master playlist instead whose variant keeps its sound in an audio rendition of
// its own (AAC, 128 kbit/s), with segments of that type (AES-128 in MPEG-TS; fMP4 in the clear, as
// ffmpeg encrypts no fMP4): the engine fetches both and joins them, and each output is checked with
// ffprobe (one video and one audio stream, the duration of ffmpeg's file). --url fetches that
// playlist instead (nothing made, no nginx). --keep leaves the engine's file of the last round in
// the output folder (to compare two builds' files byte for byte).
#include "bench_common.h"

#include "core/app_error.h"
#include "services/hls/hls_download_engine.h"
#include "services/runs/engine_parts.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTextStream>

#include <algorithm>
#include <cmath>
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

// CPU time and time spent waiting for a CPU (runnable, not running) of each thread of this process,
// in nanoseconds, by thread id, with its name (/proc/self/task/*/schedstat and comm).
struct ThreadTimes {
    QString name;
    qint64 cpuNs = 0;
    qint64 waitNs = 0;
    qint64 sleeps = 0;     // voluntary context switches: the thread waited for work
    qint64 preempted = 0;  // involuntary ones
};

qint64 statusField(const QByteArray &status, const char *field) {
    for (const QByteArray &line : status.split('\n'))
        if (line.startsWith(field)) return line.mid(qstrlen(field) + 1).trimmed().toLongLong();
    return 0;
}
QHash<QString, ThreadTimes> threadTimes() {
    QHash<QString, ThreadTimes> times;
    for (const QString &tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString base = QStringLiteral("/proc/self/task/") + tid;
        const QList<QByteArray> fields = readFile(base + QStringLiteral("/schedstat")).trimmed().split(' ');
        if (fields.size() < 2) continue;
        const QByteArray status = readFile(base + QStringLiteral("/status"));
        times.insert(tid, ThreadTimes{QString::fromLocal8Bit(readFile(base + QStringLiteral("/comm")).trimmed()),
                                      fields[0].toLongLong(), fields[1].toLongLong(),
                                      statusField(status, "voluntary_ctxt_switches:"),
                                      statusField(status, "nonvoluntary_ctxt_switches:")});
    }
    return times;
}

// Per thread busy during `seconds`: its CPU time and its wait for a CPU, as shares of the wall time.
void reportThreads(const QHash<QString, ThreadTimes> &before, const QHash<QString, ThreadTimes> &after, double seconds) {
    QStringList lines;
    for (auto it = after.begin(); it != after.end(); ++it) {
        const ThreadTimes was = before.value(it.key());
        const double cpu = double(it->cpuNs - was.cpuNs) / 1e9;
        const double wait = double(it->waitNs - was.waitNs) / 1e9;
        if (cpu < 0.01) continue;
        lines << QStringLiteral("    %1 CPU %2 s (%3 % of the run), waiting for a CPU %4 s (%5 %), %6 sleeps, %7 preempted")
                     .arg(it->name, -16)
                     .arg(cpu, 0, 'f', 3)
                     .arg(cpu / seconds * 100, 4, 'f', 0)
                     .arg(wait, 0, 'f', 3)
                     .arg(wait / seconds * 100, 3, 'f', 0)
                     .arg(it->sleeps - was.sleeps)
                     .arg(it->preempted - was.preempted);
    }
    lines.sort();
    out << "  threads:\n" << lines.join(QLatin1Char('\n')) << "\n";
}

double median(QList<double> v) {
    std::sort(v.begin(), v.end());
    if (v.isEmpty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The output of a tool run to its end (empty when it fails).
QByteArray toolOutput(const QString &program, const QStringList &args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
    return p.readAllStandardOutput();
}

// "video+audio, 150.04 s" as ffprobe reads a file: its stream kinds and its duration.
QString probe(const QString &path) {
    QStringList kinds;
    for (const QByteArray &line : toolOutput(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "stream=codec_type",
                                                                         "-of", "csv=p=0", path})
                                      .split('\n')) {
        const QString kind = QString::fromLatin1(line).remove(QLatin1Char(',')).trimmed();
        if (!kind.isEmpty() && !kinds.contains(kind)) kinds << kind;
    }
    const QString duration = QString::fromLatin1(
        toolOutput(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}).trimmed());
    return kinds.join(QLatin1Char('+')) + QStringLiteral(", ") + duration + QStringLiteral(" s");
}

double probedDuration(const QString &path) {
    return toolOutput(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path})
        .trimmed()
        .toDouble();
}

bool hasVideoAndAudio(const QString &path) {
    const QByteArray kinds =
        toolOutput(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path});
    return kinds.contains("video") && kinds.contains("audio");
}

} // namespace

int main(int argc, char **argv) {
    if (bench::askedForHelp(argc, argv))
        return bench::printHelp("zorbel_hls [--seconds TOTAL] [--segment SECONDS] [--rounds N] [--dir FOLDER] [--out FOLDER]\n"
                                "                  [--split mpegts|fmp4] [--url URL] [--no-ffmpeg] [--keep]\n"
                                "Makes (once, with ffmpeg, in FOLDER, default /tmp/zorbel_hls_bench) an AES-128 playlist of TOTAL\n"
                                "seconds (default 500, ~1 GiB) in SECONDS-long segments (default 1), serves it with nginx on\n"
                                "127.0.0.1 and fetches it N times (default 3) with HlsDownloadEngine and with ffmpeg -c copy.\n"
                                "--split makes a master playlist with a separate audio rendition instead; --url fetches that\n"
                                "playlist (nothing made, no nginx). Each round of the single playlist also times `cat` of its\n"
                                "segments into one file in --out (the floor); --no-ffmpeg leaves ffmpeg out; --keep leaves the\n"
                                "engine's file of the last round in --out. See bench/README.md (HLS).");
    QCoreApplication app(argc, argv);
    bench::useSystemLanguage();
    int seconds = 500;
    int segmentSeconds = 1;
    int rounds = 3;
    QString dir = QStringLiteral("/tmp/zorbel_hls_bench");
    QString outDir;
    QString split; // "", "mpegts" or "fmp4"
    QString givenUrl;
    bool withFfmpeg = true;
    bool keep = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--no-ffmpeg")) withFfmpeg = false;
        if (args[i] == QLatin1String("--keep")) keep = true;
    }
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--out")) outDir = args[++i];
        else if (args[i] == QLatin1String("--split")) split = args[++i];
        else if (args[i] == QLatin1String("--url")) givenUrl = args[++i];
        else if (args[i] == QLatin1String("--seconds")) seconds = args[++i].toInt();
        else if (args[i] == QLatin1String("--segment")) segmentSeconds = args[++i].toInt();
        else if (args[i] == QLatin1String("--rounds")) rounds = args[++i].toInt();
        else if (args[i] == QLatin1String("--dir")) dir = args[++i];
    }
    if (!split.isEmpty() && split != QLatin1String("mpegts") && split != QLatin1String("fmp4")) {
        out << "--split takes mpegts or fmp4\n";
        return 1;
    }
    QDir().mkpath(dir);
    if (outDir.isEmpty()) outDir = dir;
    QDir().mkpath(outDir);

    QString url = givenUrl;
    QString reference; // the openssl reference of the single-stream playlist
    QStringList segmentFiles; // of the single-stream playlist, in order: what `cat` joins
    QProcess nginx;
    if (url.isEmpty()) {
        // The source: MPEG-2 video at a constant 16 Mbit/s (~2 MB a second), with AAC sound for the
        // split presentation; made once.
        const bool withSound = !split.isEmpty();
        const QString source = dir + QString::fromLatin1(withSound ? "/source_%1_av.ts" : "/source_%1.ts").arg(seconds);
        if (!QFile::exists(source)) {
            out << "making the source stream with ffmpeg (once)...\n";
            out.flush();
            QStringList make{"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25"};
            if (withSound) make << "-f" << "lavfi" << "-i" << "sine=frequency=440:sample_rate=48000";
            make << "-t" << QString::number(seconds) << "-c:v" << "mpeg2video" << "-b:v" << "16M" << "-minrate" << "16M"
                 << "-maxrate" << "16M" << "-bufsize" << "2M" << "-g" << "25";
            if (withSound) make << "-c:a" << "aac" << "-b:a" << "128k";
            make << "-f" << "mpegts" << source + ".tmp";
            if (!runTool(QStringLiteral("ffmpeg"), make) || !QFile::rename(source + ".tmp", source)) {
                out << "ffmpeg failed\n";
                return 1;
            }
        }
        // The playlist: the source cut into segments of --segment seconds, AES-128 with one key (and,
        // for the single stream, one IV written in the key tag; none for fMP4); for the single stream
        // also the reference, every segment decrypted by openssl, in order.
        const QString media = dir + (withSound ? QStringLiteral("/split_%1_%2_%3s").arg(split).arg(seconds).arg(segmentSeconds)
                                               : QStringLiteral("/media_%1_%2s").arg(seconds).arg(segmentSeconds));
        const QString made = media + (withSound ? QStringLiteral("/master.m3u8") : QStringLiteral("/reference.ts"));
        if (!QFile::exists(made)) {
            out << "cutting and encrypting the segments" << (withSound ? "" : ", making the openssl reference") << " (once)...\n";
            out.flush();
            QDir(media).removeRecursively();
            QDir().mkpath(media);
            QByteArray key(16, Qt::Uninitialized), iv(16, Qt::Uninitialized);
            for (int i = 0; i < 16; ++i) {
                key[i] = char(QRandomGenerator::global()->bounded(256));
                iv[i] = char(QRandomGenerator::global()->bounded(256));
            }
            writeFile(media + QStringLiteral("/key.bin"), key);
            writeFile(media + QStringLiteral("/keyinfo.txt"), "key.bin\n" + QFile::encodeName(media + QStringLiteral("/key.bin")) +
                                                                 "\n" + (withSound ? QByteArray() : iv.toHex() + "\n"));
            // ffmpeg encrypts no fragmented MP4: that presentation stays in the clear.
            const bool encrypt = split != QLatin1String("fmp4");
            bool ok = false;
            if (withSound) {
                QStringList cut{"-v", "error", "-y", "-i", source, "-map", "0:v", "-map", "0:a", "-c", "copy", "-f", "hls",
                                "-hls_time", QString::number(segmentSeconds), "-hls_list_size", "0", "-hls_segment_type",
                                split, "-master_pl_name", "master.m3u8.tmp", "-var_stream_map",
                                "v:0,agroup:aud a:0,agroup:aud,default:yes"};
                if (encrypt) cut << "-hls_key_info_file" << "keyinfo.txt";
                if (split == QLatin1String("fmp4"))
                    cut << "-bsf:a" << "aac_adtstoasc" << "-hls_fmp4_init_filename" << "init.mp4" << "-hls_segment_filename"
                        << "s%v_%d.m4s";
                else
                    cut << "-hls_segment_filename" << "s%v_%d.ts";
                cut << "p%v.m3u8";
                ok = runTool(QStringLiteral("ffmpeg"), cut, media) &&
                     QFile::rename(media + QStringLiteral("/master.m3u8.tmp"), made);
            } else {
                const QString script = QStringLiteral("set -e; : > reference.ts.tmp; for s in $(grep -v '^#' enc.m3u8); do "
                                                      "openssl enc -d -aes-128-cbc -K %1 -iv %2 -in $s >> reference.ts.tmp; done; "
                                                      "mv reference.ts.tmp reference.ts")
                                           .arg(QString::fromLatin1(key.toHex()), QString::fromLatin1(iv.toHex()));
                ok = runTool(QStringLiteral("ffmpeg"),
                             {"-v", "error", "-y", "-i", source, "-c", "copy", "-f", "hls", "-hls_time",
                              QString::number(segmentSeconds), "-hls_list_size", "0", "-hls_key_info_file", "keyinfo.txt",
                              "-hls_segment_filename", "seg%d.ts", "enc.m3u8"},
                             media) &&
                     runTool(QStringLiteral("bash"), {"-c", script}, media);
            }
            if (!ok) {
                out << "making the playlist failed\n";
                return 1;
            }
        }
        if (!withSound) reference = made;
        int count = 0;
        qint64 encrypted = 0, largest = 0;
        for (const QString &playlist : withSound ? QStringList{"p0.m3u8", "p1.m3u8"} : QStringList{"enc.m3u8"})
            for (const QByteArray &line : readFile(media + QLatin1Char('/') + playlist).split('\n'))
                if (!line.isEmpty() && !line.startsWith('#')) {
                    ++count;
                    const QString file = media + QLatin1Char('/') + QString::fromLatin1(line.trimmed());
                    if (!withSound) segmentFiles << file;
                    const qint64 size = QFileInfo(file).size();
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
                  "video/mp2t ts; video/iso.segment m4s; video/mp4 mp4; }\n  server {\n    listen 127.0.0.1:" +
                  QByteArray::number(port) + ";\n    root " + QFile::encodeName(media) + ";\n  }\n}\n";
        QDir().mkpath(dir + QStringLiteral("/tmp"));
        writeFile(conf, config);
        nginx.setProcessChannelMode(QProcess::ForwardedChannels);
        nginx.start(QStringLiteral("nginx"), {"-p", dir, "-c", conf, "-g", "daemon off;"});
        if (!nginx.waitForStarted()) {
            out << "nginx did not start\n";
            return 1;
        }
        QProcess::execute(QStringLiteral("sleep"), {"0.5"});
        url = QStringLiteral("http://127.0.0.1:%1/%2").arg(port).arg(withSound ? QStringLiteral("master.m3u8") : QStringLiteral("enc.m3u8"));
        out << QStringLiteral("playlist %1: %2 segments, %3 bytes in them, largest segment %4 bytes\n")
                   .arg(url)
                   .arg(count)
                   .arg(encrypted)
                   .arg(largest);
    } else {
        out << "playlist " << url << "\n";
    }
    out.flush();

    const QString zorbelTarget = outDir + QStringLiteral("/out_zorbel.ts");
    QString zorbelOut = zorbelTarget;
    QString ffmpegOut = outDir + QStringLiteral("/out_ffmpeg.ts");
    const QString catOut = outDir + QStringLiteral("/out_cat.ts");
    QList<double> zorbelTimes, ffmpegTimes, ratios, catTimes, catRatios;
    qint64 worstPeakKb = 0;
    bool allGood = true;
    for (int round = 1; round <= rounds; ++round) {
        for (const QString &f : {zorbelOut, ffmpegOut, catOut}) QFile::remove(f);
        out << QStringLiteral("round %1 (load average %2)\n").arg(round).arg(loadAverage());
        out.flush();
        // HlsDownloadEngine, in this process; its peak resident memory above the idle process.
        const qint64 idleKb = statusKb("VmRSS:");
        resetPeak();
        const QHash<QString, ThreadTimes> threadsBefore = threadTimes();
        QElapsedTimer t;
        t.start();
        bool done = false;
        QString error;
        QEventLoop loop;
        auto stream = EngineParts::program().hls.download(url, zorbelTarget, QStringLiteral("bench"));
        stream.listen(
            [&](const DownloadProgress &p) {
                if (p.filePath) zorbelOut = *p.filePath;
            },
            [&](std::exception_ptr e) { error = errorText(e); },
            [&]() {
                done = true;
                loop.quit();
            });
        if (!done) loop.exec();
        const double zs = double(t.nsecsElapsed()) / 1e9;
        const QHash<QString, ThreadTimes> threadsAfter = threadTimes();
        const qint64 peakKb = statusKb("VmHWM:") - idleKb;
        worstPeakKb = std::max(worstPeakKb, peakKb);
        if (!error.isEmpty()) {
            out << "Zorbel failed: " << error << "\n";
            allGood = false;
        }
        report("HlsDownloadEngine", zs, QFileInfo(zorbelOut).size());
        out << QStringLiteral("  peak memory of the transfer: %1 MiB above the idle process\n").arg(double(peakKb) / 1024.0, 0, 'f', 1);
        reportThreads(threadsBefore, threadsAfter, zs);
        if (!reference.isEmpty()) {
            const bool same = runTool(QStringLiteral("cmp"), {"-s", zorbelOut, reference});
            allGood = allGood && same;
            out << "  output " << (same ? "equals" : "DIFFERS FROM") << " the openssl reference\n";
        }
        out.flush();

        // The floor: `cat` of the same segments (as served, still encrypted) into one file on the
        // same file system, in the same round.
        if (!segmentFiles.isEmpty()) {
            QFile::remove(zorbelOut); // the page cache and the disk as they were for the engine
            QProcess cat;
            cat.setStandardOutputFile(catOut, QIODevice::Truncate);
            t.restart();
            cat.start(QStringLiteral("cat"), segmentFiles);
            const bool catOk = cat.waitForFinished(-1) && cat.exitStatus() == QProcess::NormalExit && cat.exitCode() == 0;
            const double cs = double(t.nsecsElapsed()) / 1e9;
            if (!catOk) out << "cat failed\n";
            report("cat (the floor)", cs, QFileInfo(catOut).size());
            catTimes << cs;
            catRatios << zs / cs;
            out << QStringLiteral("  ratio Zorbel / cat: %1x\n").arg(zs / cs, 0, 'f', 2);
            QFile::remove(catOut);
            out.flush();
        }
        if (!withFfmpeg) {
            zorbelTimes << zs;
            continue;
        }
        // ffmpeg -i URL -c copy, into the container the engine gave.
        const bool mp4 = zorbelOut.endsWith(QLatin1String(".mp4"));
        ffmpegOut = outDir + (mp4 ? QStringLiteral("/out_ffmpeg.mp4") : QStringLiteral("/out_ffmpeg.ts"));
        t.restart();
        const bool ok = runTool(QStringLiteral("ffmpeg"), {"-v", "error", "-y", "-i", url, "-c", "copy", "-f",
                                                           mp4 ? QStringLiteral("mp4") : QStringLiteral("mpegts"), ffmpegOut});
        const double fs = double(t.nsecsElapsed()) / 1e9;
        if (!ok) out << "ffmpeg failed\n";
        report("ffmpeg -c copy", fs, QFileInfo(ffmpegOut).size());
        if (reference.isEmpty()) {
            // Both files have the picture and the sound, and the same length.
            const bool good = hasVideoAndAudio(zorbelOut) && std::abs(probedDuration(zorbelOut) - probedDuration(ffmpegOut)) < 0.5;
            allGood = allGood && good;
            out << "  Zorbel: " << probe(zorbelOut) << "; ffmpeg: " << probe(ffmpegOut) << (good ? "" : "  MISMATCH") << "\n";
        }
        zorbelTimes << zs;
        ffmpegTimes << fs;
        ratios << fs / zs;
        out << QStringLiteral("  ratio ffmpeg / Zorbel: %1x (load average %2)\n").arg(fs / zs, 0, 'f', 2).arg(loadAverage());
        out.flush();
    }
    if (!catTimes.isEmpty())
        out << QStringLiteral("median over %1 rounds: cat %2 s, Zorbel / cat %3x (load average %4)\n")
                   .arg(rounds)
                   .arg(median(catTimes), 0, 'f', 3)
                   .arg(median(catRatios), 0, 'f', 2)
                   .arg(loadAverage());
    out << QStringLiteral("median over %1 rounds: Zorbel %2 s, ffmpeg %3 s, ratio %4x; worst peak %5 MiB; outputs %6\n")
               .arg(rounds)
               .arg(median(zorbelTimes), 0, 'f', 2)
               .arg(median(ffmpegTimes), 0, 'f', 2)
               .arg(median(ratios), 0, 'f', 2)
               .arg(double(worstPeakKb) / 1024.0, 0, 'f', 1)
               .arg(allGood ? (reference.isEmpty() ? QStringLiteral("all checked") : QStringLiteral("all equal the reference"))
                            : QStringLiteral("NOT ALL GOOD"));
    out.flush();
    for (const QString &f : {zorbelOut, ffmpegOut, catOut})
        if (!keep || f != zorbelOut) QFile::remove(f);
    if (nginx.state() != QProcess::NotRunning) {
        nginx.terminate();
        nginx.waitForFinished(5000);
    }
    return allGood ? 0 : 2;
}
