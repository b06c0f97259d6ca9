#pragma once

// What every fuzz target shares: the one application object and a way to run asynchronous code to
// its end inside LLVMFuzzerTestOneInput.

#include <QCoreApplication>

#include <qcoro/qcorotask.h>

#include "support/event_loop.h"

namespace zorbel::fuzz {

// The process's QCoreApplication, created on first use.
inline QCoreApplication &app() {
    static int argc = 1;
    static char name[] = "zorbel-fuzz";
    static char *argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    return *QCoreApplication::instance();
}

// Runs the Qt event loop until the task ends; gives back its value or rethrows its failure.
template <typename T>
T runTask(QCoro::Task<T> task) {
    app();
    return zorbel::test::runSync(std::move(task));
}

} // namespace zorbel::fuzz
