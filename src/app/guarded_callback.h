#pragma once

// The answer of an asynchronous operation that a screen started: the screen passes its own item as
// the guard and a function to call with the result. The function is called only while the guard is
// alive, so a screen that is gone by the time the answer arrives never sees it ("apply only if
// still shown"). Without a guard the function is always called; without a function nothing is.

#include <QJSValue>
#include <QJSValueList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/async.h"

namespace zorbel {

class GuardedCallback {
public:
    GuardedCallback() = default;
    GuardedCallback(QObject *guard, QJSValue done) : _guard(guard), _guarded(guard != nullptr), _done(std::move(done)) {}

    // The guard was given and is gone.
    bool dropped() const { return _guarded && !_guard; }
    // Calls the function with the arguments unless the answer is dropped.
    void operator()(const QJSValueList &args = {}) const;

private:
    QPointer<QObject> _guard;
    bool _guarded = false;
    QJSValue _done;
};

namespace guarded {

// Awaits the operation and hands its result (or, for void, nothing) to the callback. A failure of
// the operation is logged under `what` and answered with the fallback value.
QCoro::Task<void> deliver(QCoro::Task<void> work, GuardedCallback done, QString what);
QCoro::Task<void> deliver(QCoro::Task<bool> work, GuardedCallback done, QString what);
QCoro::Task<void> deliver(QCoro::Task<QString> work, GuardedCallback done, QString what);

// Starts the operation without awaiting it; its answer goes to the callback.
template <typename T>
void start(QCoro::Task<T> work, GuardedCallback done, QString what) {
    QCoro::Task<void> delivery = deliver(std::move(work), std::move(done), what);
    detach(std::move(delivery), std::move(what));
}

} // namespace guarded

} // namespace zorbel
