#pragma once

// What every fuzz target shares: the one application object and a way to run asynchronous code to
// its end inside LLVMFuzzerTestOneInput.

#include <QCoreApplication>
#include <QEventLoop>

#include <exception>
#include <optional>
#include <type_traits>

#include <qcoro/qcorotask.h>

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
    QEventLoop loop;
    bool finished = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
    auto wrapper = [](QCoro::Task<T> t, QEventLoop &l, bool &done, std::exception_ptr &err,
                      auto &res) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await t;
                res.emplace(0);
            } else {
                res.emplace(co_await t);
            }
        } catch (...) {
            err = std::current_exception();
        }
        done = true;
        l.quit();
    };
    auto running = wrapper(std::move(task), loop, finished, error, result);
    if (!finished) loop.exec();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

} // namespace zorbel::fuzz
