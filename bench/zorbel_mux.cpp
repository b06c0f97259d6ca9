// Joins a fragmented video-only and audio-only MP4 file with Zorbel's muxer and prints the bytes
// written and the seconds taken: zorbel_mux VIDEO AUDIO OUT

#include "services/mp4_muxer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>

using namespace zorbel;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: zorbel_mux VIDEO AUDIO OUT\n");
        return 2;
    }
    const QStringList args = app.arguments();
    int rc = 0;
    QElapsedTimer timer;
    QTimer::singleShot(0, [&]() {
        timer.start();
        [](QStringList a, int &code, QElapsedTimer &t) -> QCoro::Task<void> {
            try {
                co_await Mp4Muxer::mux(a[1], a[2], a[3]);
                const double seconds = double(t.nsecsElapsed()) / 1e9;
                std::printf("bytes %lld\nseconds %.3f\n", static_cast<long long>(QFileInfo(a[3]).size()), seconds);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "failed: %s\n", e.what());
                code = 1;
            }
            QCoreApplication::exit(code);
        }(args, rc, timer);
    });
    app.exec();
    return rc;
}
