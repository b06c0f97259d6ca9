// Extracts the audio track of a non-fragmented MP4 file as M4A with Zorbel's extractor and prints
// the bytes written and the seconds taken: zorbel_m4a IN OUT

#include "services/m4a_extractor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>

using namespace zorbel;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: zorbel_m4a IN OUT\n");
        return 2;
    }
    const QStringList args = app.arguments();
    int rc = 0;
    QElapsedTimer timer;
    QTimer::singleShot(0, [&]() {
        timer.start();
        [](QStringList a, int &code, QElapsedTimer &t) -> QCoro::Task<void> {
            try {
                co_await M4aExtractor::extract(a[1], a[2]);
                const double seconds = double(t.nsecsElapsed()) / 1e9;
                std::printf("bytes %lld\nseconds %.3f\n", static_cast<long long>(QFileInfo(a[2]).size()), seconds);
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
