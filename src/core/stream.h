#pragma once

// Stream<T>: the single-subscription stream every transfer engine reports on.
//
// The producer holds a StreamController<T> and calls add / addError / close. The consumer either
// co_awaits next() or listens with callbacks. Events are buffered until someone listens and are
// always delivered from the event loop, never from inside the producer's add(). One error event
// ends the stream. A consumer that stops listening (cancel) drops later events, but the producer
// goes on: only the engines' own cancel stops a transfer.

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace zorbel {

template <typename T>
class StreamController;

namespace detail {

template <typename T>
struct StreamState {
    struct Done {};
    using Event = std::variant<T, std::exception_ptr, Done>;

    std::deque<Event> buffer;
    bool ended = false;         // the producer closed or failed the stream
    bool delivered = false;     // the consumer has seen the end
    bool cancelled = false;     // the consumer stopped listening
    bool drainPosted = false;
    bool draining = false;      // drain is calling the listener
    std::coroutine_handle<> waiter;
    std::function<void(const T &)> onData;
    std::function<void(std::exception_ptr)> onError;
    std::function<void()> onDone;
    bool listening = false;
    std::function<void()> onCancel; // producer's hook

    void push(Event e) {
        if (ended) return;
        if (!std::holds_alternative<T>(e)) ended = true;
        if (cancelled) return;
        buffer.push_back(std::move(e));
        schedule();
    }

    void schedule() {
        if (drainPosted || (!waiter && !listening)) return;
        drainPosted = true;
        std::weak_ptr<StreamState> weak = self;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak]() {
                if (auto s = weak.lock()) {
                    s->drainPosted = false;
                    s->drain();
                }
            },
            Qt::QueuedConnection);
    }

    // A value handed over at once (see StreamController::addNow): to a listener that is not in
    // its own callback, else as push.
    void pushNow(T value) {
        if (ended || cancelled) return;
        buffer.push_back(std::move(value));
        if (listening && !waiter && !draining) drain();
        else schedule();
    }

    void drain() {
        if (cancelled) return;
        if (auto h = std::exchange(waiter, {})) {
            h.resume();
            return;
        }
        auto keep = self.lock();
        const bool outer = !draining;
        draining = true;
        struct Reset {
            StreamState *s;
            bool outer;
            ~Reset() {
                if (outer) s->draining = false;
            }
        } reset{this, outer};
        while (listening && !cancelled && !buffer.empty()) {
            Event e = std::move(buffer.front());
            buffer.pop_front();
            if (auto *v = std::get_if<T>(&e)) {
                if (onData) onData(*v);
            } else if (auto *err = std::get_if<std::exception_ptr>(&e)) {
                delivered = true;
                listening = false;
                if (onError) onError(*err);
                if (onDone) onDone();
            } else {
                delivered = true;
                listening = false;
                if (onDone) onDone();
            }
        }
    }

    std::weak_ptr<StreamState> self;
};

} // namespace detail

template <typename T>
class Stream {
    using State = detail::StreamState<T>;

public:
    Stream() = default;
    bool isValid() const { return bool(_s); }

    // Awaits the next event: a value, std::nullopt when the stream closed, or the error rethrown.
    struct NextAwaiter {
        std::shared_ptr<State> s;
        bool await_ready() const noexcept { return !s || s->cancelled || !s->buffer.empty() || s->delivered; }
        void await_suspend(std::coroutine_handle<> h) noexcept { s->waiter = h; }
        std::optional<T> await_resume() {
            if (!s || s->cancelled || s->buffer.empty()) return std::nullopt;
            auto e = std::move(s->buffer.front());
            s->buffer.pop_front();
            if (auto *v = std::get_if<T>(&e)) return std::move(*v);
            s->delivered = true;
            if (auto *err = std::get_if<std::exception_ptr>(&e)) std::rethrow_exception(*err);
            return std::nullopt;
        }
    };
    NextAwaiter next() { return NextAwaiter{_s}; }

    // Listens with callbacks (once per stream). onDone follows an error too.
    void listen(std::function<void(const T &)> onData, std::function<void(std::exception_ptr)> onError = {},
                std::function<void()> onDone = {}) {
        if (!_s) return;
        _s->onData = std::move(onData);
        _s->onError = std::move(onError);
        _s->onDone = std::move(onDone);
        _s->listening = true;
        _s->schedule();
    }

    // Stops listening. Buffered and later events are dropped; the producer is told but goes on.
    void cancel() {
        if (!_s || _s->cancelled) return;
        _s->cancelled = true;
        _s->listening = false;
        _s->buffer.clear();
        if (auto h = std::exchange(_s->waiter, {})) {
            std::weak_ptr<State> weak = _s;
            QMetaObject::invokeMethod(QCoreApplication::instance(), [h]() { h.resume(); }, Qt::QueuedConnection);
        }
        if (auto hook = _s->onCancel) hook();
    }

private:
    friend class StreamController<T>;
    explicit Stream(std::shared_ptr<State> s) : _s(std::move(s)) {}
    std::shared_ptr<State> _s;
};

template <typename T>
class StreamController {
    using State = detail::StreamState<T>;

public:
    StreamController() : _s(std::make_shared<State>()) { _s->self = _s; }

    Stream<T> stream() const { return Stream<T>(_s); }
    void add(T value) { _s->push(std::move(value)); }
    // For a producer that runs straight from the event loop (a socket's notification, not a call of
    // the consumer's): a consumer listening by callbacks gets the value at once, after everything
    // buffered before it, which spares a turn of the loop. Otherwise (nobody listening yet, a
    // coroutine waiting, or called from inside the listener) as add.
    void addNow(T value) { _s->pushNow(std::move(value)); }
    void addError(std::exception_ptr error) { _s->push(std::move(error)); }
    template <typename E>
    void addError(E error) { addError(std::make_exception_ptr(std::move(error))); }
    void close() { _s->push(typename State::Done{}); }

    bool isClosed() const { return _s->ended; }
    bool isCancelled() const { return _s->cancelled; }
    void setOnCancel(std::function<void()> hook) { _s->onCancel = std::move(hook); }

private:
    std::shared_ptr<State> _s;
};

} // namespace zorbel
