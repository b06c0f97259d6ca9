#pragma once

#include <QString>

namespace zorbel {

// What the queue manager can do to a running (or not yet running) transfer of any engine, by task
// id. Every call is allowed whether or not a run of that id is active.
class TransferControl {
public:
    virtual ~TransferControl() = default;

    // Holds the task's transfers before their next block; connections stay open.
    virtual void pause(const QString &taskId) = 0;
    // Lets held transfers go on.
    virtual void resume(const QString &taskId) = 0;
    // Stops the task's transfers: no block is written and no request made after this; the run ends
    // its stream without an event. Part files stay on disk.
    virtual void cancel(const QString &taskId) = 0;
};

} // namespace zorbel
