#pragma once

// The asynchronous idioms of Zorbel. Everything runs on the main thread's event loop; a future is a
// QCoro::Task<T>. See docs/architecture.md.

#include <QDebug>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

#include "core/app_error.h"

namespace zorbel {

// A value (or failure) that arrives later, awaited by one coroutine. Copies share one state.
// Settling it twice keeps the first outcome: later results are dropped.
template <typename T = void>
class Promise {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct State {
        std::optional<Value> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;
        bool done = false;
    };

public:
    Promise() : _s(std::make_shared<State>()) {}

    bool isDone() const { return _s->done; }

    template <typename U = T>
        requires(!std::is_void_v<U>)
    void resolve(U value) {
        if (_s->done) return;
        _s->value.emplace(std::move(value));
        settle();
    }
    template <typename U = T>
        requires std::is_void_v<U>
    void resolve() {
        if (_s->done) return;
        _s->value.emplace();
        settle();
    }
    void reject(std::exception_ptr error) {
        if (_s->done) return;
        _s->error = std::move(error);
        settle();
    }

    struct Awaiter {
        std::shared_ptr<State> s;
        bool await_ready() const noexcept { return s->done; }
        void await_suspend(std::coroutine_handle<> h) noexcept { s->waiter = h; }
        T await_resume() {
            if (s->error) std::rethrow_exception(s->error);
            if constexpr (!std::is_void_v<T>) return std::move(*s->value);
        }
    };
    Awaiter operator co_await() const noexcept { return Awaiter{_s}; }

private:
    void settle() {
        auto keep = _s;
        keep->done = true;
        if (auto h = std::exchange(keep->waiter, {})) h.resume();
    }
    std::shared_ptr<State> _s;
};

namespace detail {
void logEscaped(const QString &what, std::exception_ptr error);
}

// Runs a task that nobody awaits. A failure that escapes it is logged, never lost or fatal.
template <typename T>
void detach(QCoro::Task<T> task, QString what) {
    [](QCoro::Task<T> t, QString w) -> QCoro::Task<void> {
        try {
            co_await t;
        } catch (...) {
            detail::logEscaped(w, std::current_exception());
        }
    }(std::move(task), std::move(what));
}

// Awaits one task for at most `limit` (virtual time, see Clock). Past the limit it fails with
// TimeoutError; the task's late result is dropped (the task itself goes on unless it is cancelled
// by other means).
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit, QString what = {});

// Steps that must not interleave: each step starts after the previous one ended; a failed step
// fails its own caller only, never the chain.
class SerialChain {
public:
    template <typename F>
    QCoro::Task<void> run(F step) {
        return runStep(std::function<QCoro::Task<void>()>(std::move(step)), this);
    }
    bool idle() const { return !_tail || _tail->isDone(); }

private:
    static QCoro::Task<void> runStep(std::function<QCoro::Task<void>()> step, SerialChain *self);
    std::shared_ptr<Promise<void>> _tail;
};

} // namespace zorbel

#include "core/clock.h"

namespace zorbel {

template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit, QString what) {
    Promise<T> outcome;
    auto guard = std::make_unique<QObject>();
    singleShot(limit, guard.get(), [outcome, limit, what]() mutable {
        QString text = QStringLiteral("TimeoutException after %1 ms").arg(limit.count());
        if (!what.isEmpty()) text += QStringLiteral(": ") + what;
        outcome.reject(std::make_exception_ptr(TimeoutError(text)));
    });
    [](QCoro::Task<T> t, Promise<T> p) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await t;
                p.resolve();
            } else {
                p.resolve(co_await t);
            }
        } catch (...) {
            p.reject(std::current_exception());
        }
    }(std::move(task), outcome);
    if constexpr (std::is_void_v<T>) {
        co_await outcome;
    } else {
        co_return co_await outcome;
    }
}

} // namespace zorbel
