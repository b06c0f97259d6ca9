// zorbel_fetch URL OUTPUT [--connections N] [--task-id ID]
//
// Downloads one URL through DirectDownloadService exactly as the program does (the segmented engine
// for plain files, the HLS engine for playlists; the same part and resume files), prints progress on stderr and one final line on stdout:
//   bytes=<n> seconds=<s> MBps=<x>
// Exit 0 on success; non-zero with the error text on stderr otherwise. Started again with the same
// OUTPUT and task id after an interruption, it resumes from the resume file. See bench/README.md.

#include "bench_common.h"

#include "core/async.h"
#include "core/app_error.h"
#include "services/http/direct_download_service.h"
#include "services/runs/engine_parts.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>

using namespace zorbel;

namespace {

constexpr const char *kUsage = "zorbel_fetch URL OUTPUT [--connections N] [--task-id ID]";

int usage() {
    std::fprintf(stderr, "usage: %s\n", kUsage);
    return 2;
}

long peakRssKib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

} // namespace

int main(int argc, char **argv) {
    if (bench::askedForHelp(argc, argv)) return bench::printHelp(kUsage);
    QCoreApplication app(argc, argv);
    bench::useSystemLanguage();
    const QStringList args = app.arguments().mid(1);
    QStringList positional;
    int connections = 8;
    QString taskId = QStringLiteral("zorbel_fetch");
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--connections") && i + 1 < args.size()) {
            bool ok = false;
            connections = args[++i].toInt(&ok);
            if (!ok) return usage();
        } else if (args[i] == QLatin1String("--task-id") && i + 1 < args.size()) {
            taskId = args[++i];
        } else if (args[i].startsWith(QLatin1String("--"))) {
            return usage();
        } else {
            positional.append(args[i]);
        }
    }
    if (positional.size() != 2) return usage();

    DirectDownloadRequest request;
    request.url = positional[0];
    request.outputPath = QFileInfo(positional[1]).absoluteFilePath();
    request.taskId = taskId;
    request.connections = connections;

    QElapsedTimer clock;
    clock.start();
    qint64 lastPrint = -1000;
    int exitCode = 1;
    QString finalPath;

    auto stream = EngineParts::program().direct.download(request);
    stream.listen(
        [&](const DownloadProgress &p) {
            if (p.filePath) finalPath = *p.filePath;
            if (clock.elapsed() - lastPrint >= 1000 || p.filePath) {
                lastPrint = clock.elapsed();
                std::fprintf(stderr, "%5.1f%%  %s  %s  eta %s\n", p.percent, qPrintable(p.totalSize),
                             qPrintable(p.speed.isEmpty() ? QStringLiteral("-") : p.speed), qPrintable(p.eta));
            }
        },
        [&](std::exception_ptr e) {
            std::fprintf(stderr, "error: %s\n", qPrintable(errorText(e)));
            exitCode = 1;
            finalPath.clear();
        },
        [&]() {
            const double seconds = double(clock.nsecsElapsed()) / 1e9;
            if (!finalPath.isEmpty()) {
                const qint64 bytes = QFileInfo(finalPath).size();
                std::fprintf(stderr, "saved %s (peak RSS %ld KiB)\n", qPrintable(finalPath), peakRssKib());
                std::printf("bytes=%lld seconds=%.3f MBps=%.1f\n", (long long)bytes, seconds, double(bytes) / 1048576.0 / seconds);
                std::fflush(stdout);
                exitCode = 0;
            } else if (exitCode == 0) {
                exitCode = 1;
            }
            QCoreApplication::exit(exitCode);
        });
    app.exec();
    return exitCode;
}
