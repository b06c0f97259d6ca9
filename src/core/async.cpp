/*
 * Logs failures of detached tasks and runs serial steps, each awaiting the promise its predecessor
 * leaves in _tail.
 */
#include "core/async.h"

namespace zorbel {

void detail::logEscaped(const QString &what, std::exception_ptr error) {
    qDebug().noquote() << QStringLiteral("Unhandled error in %1: %2").arg(what, errorText(error));
}

QCoro::Task<void> SerialChain::runStep(std::function<QCoro::Task<void>()> step, SerialChain *self) {
    auto previous = self->_tail;
    auto mine = std::make_shared<Promise<void>>();
    // Replaced before the first await, so a step added meanwhile queues behind this one.
    self->_tail = mine;
    if (previous && !previous->isDone()) co_await *previous;
    std::exception_ptr failure;
    try {
        co_await step();
    } catch (...) {
        failure = std::current_exception();
    }
    // Resolved after a failure too, or the steps behind would wait forever; a waiting step resumes
    // inside this call, before the rethrow.
    mine->resolve();
    if (failure) std::rethrow_exception(failure);
}

} // namespace zorbel
