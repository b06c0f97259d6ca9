#pragma once

// What the file-to-file benchmarks share: one job run on the event loop, then the bytes of the file
// it wrote and the seconds it took, printed as "bytes <n>\nseconds <s>\n".

#include <QCoreApplication>
#include <QLocale>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>

#include <qcoro/qcorotask.h>

#include "l10n/strings.h"

namespace zorbel::bench {

// The texts a bench prints (failures, sizes) in the language of the system's locale, English
// when it names none of ours (C, POSIX, de_DE) or none at all: not the program's built-in default.
inline void useSystemLanguage() { S::setLanguage(languageOfLocale(QLocale::system().name(), AppLang::en)); }
// True when any argument is "--help" or "-h": the program then prints its usage and starts nothing.
inline bool askedForHelp(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

// Prints "usage: <usage>" on stdout, for --help; returns the exit code 0.
inline int printHelp(const char *usage) {
    std::printf("usage: %s\n", usage);
    return 0;
}

using FileJob = std::function<QCoro::Task<void>(QStringList arguments)>;

// Runs `job` with the program's arguments (the program's name first) when it was given exactly
// `argumentCount` of them, else prints "usage: <usage>" and returns 2 (0 for --help). The job writes the file named
// by the last argument. Returns 0 after printing that file's size and the seconds taken, or 1 after
// printing "failed: <error>".
inline int runFileJob(int argc, char **argv, int argumentCount, const char *usage, FileJob job) {
    if (askedForHelp(argc, argv)) return printHelp(usage);
    QCoreApplication app(argc, argv);
    useSystemLanguage();
    if (argc != argumentCount + 1) {
        std::fprintf(stderr, "usage: %s\n", usage);
        return 2;
    }
    const QStringList args = app.arguments();
    int rc = 0;
    QElapsedTimer timer;
    QTimer::singleShot(0, [&]() {
        timer.start();
        [](FileJob run, QStringList a, int &code, QElapsedTimer &t) -> QCoro::Task<void> {
            try {
                co_await run(a);
                const double seconds = double(t.nsecsElapsed()) / 1e9;
                std::printf("bytes %lld\nseconds %.3f\n", static_cast<long long>(QFileInfo(a.last()).size()), seconds);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "failed: %s\n", e.what());
                code = 1;
            }
            QCoreApplication::exit(code);
        }(job, args, rc, timer);
    });
    app.exec();
    return rc;
}

} // namespace zorbel::bench
