#pragma once

// Helpers that drive the real event loop from a test.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace zorbel::test {

// Runs the event loop until the task ends (or `limit` real time passes, which fails the test with
// an exception) and gives back its result, rethrowing its failure.
template <typename T>
T runSync(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    QEventLoop loop;
    bool finished = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
    auto wrapper = [](QCoro::Task<T> t, QEventLoop &l, bool &done, std::exception_ptr &err, auto &res) -> QCoro::Task<void> {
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
    if (!finished) {
        QTimer::singleShot(int(limit.count()), &loop, [&loop]() { loop.exit(1); });
        if (loop.exec() != 0 && !finished) throw std::runtime_error("runSync: the task did not finish in time");
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Spins the event loop until pred() holds or the limit passes; returns pred().
bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Spins the event loop for a real duration.
void spin(std::chrono::milliseconds duration);

} // namespace zorbel::test
