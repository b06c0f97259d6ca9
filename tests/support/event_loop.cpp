#include "support/event_loop.h"

namespace zorbel::test {

bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    // Looked at again after every batch of events, and at least every 20 ms for what changes without
    // an event of this loop (a file another process writes). The loop blocks in between, so that a
    // test's virtual clock sees it idle and may move on.
    QTimer poll;
    poll.start(20);
    while (!pred()) {
        if (timer.elapsed() > limit.count()) return pred();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // As a running loop would, outside any nested one: what was left for deletion goes now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void spin(std::chrono::milliseconds duration) {
    QEventLoop loop;
    QTimer::singleShot(int(duration.count()), &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace zorbel::test
