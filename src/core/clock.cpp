#include "core/clock.h"

#include "core/async.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>

namespace zorbel {

namespace {

struct Waiting {
    bool hasContext = false;
    QPointer<QObject> context;
    std::function<void()> fn;
};

class IdleWatcher;

struct ClockState {
    qint64 offsetMs = 0; // real time: added by advance()
    qint64 wallShiftMs = 0; // added to "now" only, by shiftNow()
    QElapsedTimer elapsed;

    bool isVirtual = false;
    qint64 virtualMs = 0;    // virtual monotonic time
    qint64 wallAtSwitch = 0; // wall time when virtual time began
    qint64 monoAtSwitch = 0; // monotonic time then
    quint64 nextId = 1;
    std::map<std::pair<qint64, quint64>, Waiting> queue; // by deadline, then by order of making
    std::unordered_map<quint64, qint64> deadlineOf;
    int firing = 0;

    std::atomic<int> holds{0}; // atomic: the writer thread may drop one after the application ended
    std::atomic<int> peerWaits{0};
    bool autoAdvance = false;
    std::chrono::milliseconds settle{5};
    IdleWatcher *watcher = nullptr;

    ClockState() { elapsed.start(); }

    qint64 realMonotonic() const { return elapsed.elapsed() + offsetMs; }
};

ClockState &state() {
    static ClockState s;
    return s;
}

quint64 schedule(qint64 deadline, QObject *context, std::function<void()> fn) {
    auto &s = state();
    const quint64 id = s.nextId++;
    Waiting w;
    w.hasContext = context != nullptr;
    w.context = context;
    w.fn = std::move(fn);
    s.queue.emplace(std::make_pair(deadline, id), std::move(w));
    s.deadlineOf.emplace(id, deadline);
    return id;
}

void cancel(quint64 id) {
    auto &s = state();
    const auto it = s.deadlineOf.find(id);
    if (it == s.deadlineOf.end()) return;
    s.queue.erase({it->second, id});
    s.deadlineOf.erase(it);
}

bool scheduled(quint64 id) { return id != 0 && state().deadlineOf.count(id) != 0; }

// Drops the waits whose context is gone, so that they neither fire nor count as next.
void dropDead() {
    auto &s = state();
    for (auto it = s.queue.begin(); it != s.queue.end();) {
        if (it->second.hasContext && !it->second.context) {
            s.deadlineOf.erase(it->first.second);
            it = s.queue.erase(it);
        } else {
            ++it;
        }
    }
}

// Fires every wait due by `target`, earliest first, handling the events each causes before the
// next; time ends at `target`.
void runUntil(qint64 target) {
    auto &s = state();
    ++s.firing;
    while (!s.queue.empty()) {
        const auto it = s.queue.begin();
        if (it->first.first > target) break;
        Waiting w = std::move(it->second);
        s.virtualMs = std::max(s.virtualMs, it->first.first);
        s.deadlineOf.erase(it->first.second);
        s.queue.erase(it);
        if (w.hasContext && !w.context) continue;
        w.fn();
        QCoreApplication::processEvents();
    }
    s.virtualMs = std::max(s.virtualMs, target);
    --s.firing;
}

// Jumps virtual time when the event loop has handled nothing for the settle time and nothing
// holds time back. It counts the events the application delivers (every event of the main
// thread passes the application's filters) and looks at the count on a real timer of its own:
// when a whole period went by without an event, the loop had nothing to do. Socket notifiers go
// before timers in a pass of the loop, so an answer already in the kernel is always counted
// before the look. (A look on a timer rather than at the loop's going to sleep: a test's own wait
// may spin the loop without ever sleeping in it.)
// Whether another thread of this process is running or ready to run: one that a socket or a
// lock has just woken has work in hand (a network thread taking in an answer's bytes), even
// while this loop has handled nothing.
bool anotherThreadRuns() {
    const pid_t self = pid_t(syscall(SYS_gettid));
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return false;
    bool runs = false;
    while (const dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || atoi(entry->d_name) == self) continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/self/task/%s/stat", entry->d_name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char text[512];
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0) continue;
        text[n] = 0;
        // "tid (name) S ...": the state follows the last ')', as a name may hold one.
        const char *end = strrchr(text, ')');
        if (end && end[1] == ' ' && end[2] == 'R') {
            runs = true;
            break;
        }
    }
    closedir(tasks);
    return runs;
}

class IdleWatcher : public QObject {
public:
    IdleWatcher() {
        QCoreApplication::instance()->installEventFilter(this);
        QObject::connect(&_look, &QTimer::timeout, this, [this] { look(); });
        _look.setTimerType(Qt::PreciseTimer);
    }

    void follow() {
        auto &s = state();
        if (s.autoAdvance && s.isVirtual)
            _look.start(int(s.settle.count()));
        else
            _look.stop();
    }

    // A real timer's tick is no sign of work: the program's own waits are on this clock, and a
    // test's samplers and polls tick on real time. What such a tick starts shows as other events.
    // Neither is a window's next frame while an animation runs.
    bool eventFilter(QObject *, QEvent *event) override {
        switch (event->type()) {
        case QEvent::Timer:
        case QEvent::DeferredDelete:
        case QEvent::UpdateRequest: // a window drawing its next frame (an animation runs on)
            break;
        default:
            ++_events;
        }
        return false;
    }

private:
    void look() {
        auto &s = state();
        if (!s.autoAdvance || !s.isVirtual) {
            _look.stop();
            return;
        }
        const bool quiet = _events == _mark;
        _mark = _events;
        if (!quiet || s.firing || s.holds > s.peerWaits) return;
        // Quiet here is not yet idle: another thread may be taking in bytes for this loop, or
        // have posted them in the moment since this loop last looked. Looked at in that order,
        // so that work handed over between the two looks shows in one of them.
        if (anotherThreadRuns()) return;
        QCoreApplication::sendPostedEvents();
        if (_events != _mark) {
            _mark = _events;
            return;
        }
        if (Clock::advanceToNext()) _mark = _events; // what the jump set off is its own work
    }

    QTimer _look;
    quint64 _events = 0;
    quint64 _mark = 0;
};

} // namespace

qint64 Clock::monotonicMs() {
    auto &s = state();
    return s.isVirtual ? s.virtualMs : s.realMonotonic();
}

qint64 Clock::nowMs() {
    auto &s = state();
    if (s.isVirtual) return s.wallAtSwitch + (s.virtualMs - s.monoAtSwitch) + s.wallShiftMs;
    return QDateTime::currentMSecsSinceEpoch() + (s.realMonotonic() - s.elapsed.elapsed()) + s.wallShiftMs;
}

QDateTime Clock::now() { return QDateTime::fromMSecsSinceEpoch(nowMs()); }

void Clock::useVirtualTime() {
    auto &s = state();
    if (s.isVirtual) return;
    s.monoAtSwitch = s.realMonotonic();
    s.wallAtSwitch = nowMs() - s.wallShiftMs;
    s.virtualMs = s.monoAtSwitch;
    s.isVirtual = true;
}

bool Clock::isVirtual() { return state().isVirtual; }

void Clock::advance(std::chrono::milliseconds by) {
    auto &s = state();
    if (!s.isVirtual) {
        s.offsetMs += by.count();
        return;
    }
    if (by.count() > 0) runUntil(s.virtualMs + by.count());
}

void Clock::shiftNow(std::chrono::milliseconds by) { state().wallShiftMs += by.count(); }

bool Clock::advanceToNext() {
    auto &s = state();
    if (!s.isVirtual) return false;
    dropDead();
    if (s.queue.empty()) return false;
    runUntil(s.queue.begin()->first.first);
    return true;
}

std::optional<std::chrono::milliseconds> Clock::untilNext() {
    auto &s = state();
    if (!s.isVirtual) return std::nullopt;
    dropDead();
    if (s.queue.empty()) return std::nullopt;
    return std::chrono::milliseconds(std::max<qint64>(0, s.queue.begin()->first.first - s.virtualMs));
}

void Clock::setAutoAdvance(bool on, std::chrono::milliseconds settle) {
    auto &s = state();
    s.autoAdvance = on;
    s.settle = std::max(settle, std::chrono::milliseconds(1));
    if (on && !s.watcher && QCoreApplication::instance()) s.watcher = new IdleWatcher; // lives as long as the program
    if (s.watcher) s.watcher->follow();
}

void Clock::reset() {
    auto &s = state();
    s.isVirtual = false;
    s.autoAdvance = false;
    if (s.watcher) s.watcher->follow();
    s.queue.clear();
    s.deadlineOf.clear();
    s.offsetMs = 0;
    s.wallShiftMs = 0;
}


Clock::IdleHold::IdleHold(bool peerWaits) : _peerWaits(peerWaits) {
    auto &s = state();
    ++(peerWaits ? s.peerWaits : s.holds);
}

Clock::IdleHold::~IdleHold() {
    auto &s = state();
    --(_peerWaits ? s.peerWaits : s.holds);
}

int Clock::realMs(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) return 0;
    return int(std::min<qint64>(duration.count(), std::numeric_limits<int>::max()));
}

ClockTimer::ClockTimer(QObject *parent) : QObject(parent) {
    QObject::connect(&_real, &QTimer::timeout, this, [this] { emit timeout(); });
}

ClockTimer::~ClockTimer() { cancel(_virtualId); }

void ClockTimer::start(std::chrono::milliseconds interval) {
    stop();
    _interval = std::max(interval, std::chrono::milliseconds(0));
    if (Clock::isVirtual() && _interval.count() > 0) {
        _virtualId = schedule(Clock::monotonicMs() + _interval.count(), this, [this] { fire(); });
        return;
    }
    _real.setSingleShot(_singleShot);
    _real.start(Clock::realMs(_interval));
}

void ClockTimer::stop() {
    cancel(_virtualId);
    _virtualId = 0;
    _real.stop();
}

bool ClockTimer::isActive() const { return _real.isActive() || scheduled(_virtualId); }

void ClockTimer::fire() {
    _virtualId = 0;
    if (!_singleShot) _virtualId = schedule(Clock::monotonicMs() + _interval.count(), this, [this] { fire(); });
    emit timeout();
}

QCoro::Task<void> delay(std::chrono::milliseconds duration) {
    Promise<void> done;
    if (Clock::isVirtual() && duration.count() > 0)
        schedule(Clock::monotonicMs() + duration.count(), nullptr, [done]() mutable { done.resolve(); });
    else
        QTimer::singleShot(Clock::realMs(duration), [done]() mutable { done.resolve(); });
    co_await done;
}

void singleShot(std::chrono::milliseconds duration, QObject *context, std::function<void()> fn) {
    if (Clock::isVirtual() && duration.count() > 0) {
        schedule(Clock::monotonicMs() + duration.count(), context, std::move(fn));
        return;
    }
    QTimer::singleShot(Clock::realMs(duration), context, std::move(fn));
}

} // namespace zorbel
