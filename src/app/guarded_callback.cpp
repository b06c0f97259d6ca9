/*
 * Hands the outcome of an awaited operation to a QML function, whether the operation succeeded or
 * threw. The guard is tested at the moment of the call, not when the work starts.
 */
#include "app/guarded_callback.h"

namespace zorbel {

void GuardedCallback::operator()(const QJSValueList &args) const {
    if (dropped() || !_done.isCallable()) return;
    // A copy: the call may destroy the object that holds this callback.
    QJSValue done = _done;
    done.call(args);
}

namespace guarded {

QCoro::Task<void> deliver(QCoro::Task<void> work, GuardedCallback done, QString what) {
    try {
        co_await std::move(work);
    } catch (...) {
        detail::logEscaped(what, std::current_exception());
    }
    done();
}

QCoro::Task<void> deliver(QCoro::Task<bool> work, GuardedCallback done, QString what) {
    // Set before the await: when the work throws, the assignment below is skipped and the caller
    // is answered with false.
    bool result = false;
    try {
        result = co_await std::move(work);
    } catch (...) {
        detail::logEscaped(what, std::current_exception());
    }
    done({QJSValue(result)});
}

QCoro::Task<void> deliver(QCoro::Task<QString> work, GuardedCallback done, QString what) {
    QString result;
    try {
        result = co_await std::move(work);
    } catch (...) {
        detail::logEscaped(what, std::current_exception());
    }
    done({QJSValue(result)});
}

} // namespace guarded

} // namespace zorbel
