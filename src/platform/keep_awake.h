#pragma once

// Keeping the machine from going to sleep while downloads run.

#include <memory>

namespace zorbel {

class SleepInhibitor {
public:
    virtual ~SleepInhibitor() = default;
    // Asks the system not to sleep; false when it cannot be asked. The answer may come later.
    virtual bool inhibit() = 0;
    // Hands the choice back to the system.
    virtual void release() = 0;

    static std::unique_ptr<SleepInhibitor> create();
};

// systemd-logind's Inhibit("sleep") on the system bus: the lock lasts while we hold its descriptor.
// The call is made without blocking the event loop; a release before the answer arrives drops the
// descriptor as soon as it does.
class LogindSleepInhibitor : public SleepInhibitor {
public:
    LogindSleepInhibitor();
    ~LogindSleepInhibitor() override;
    bool inhibit() override;
    void release() override;
    // A lock is held now.
    bool holding() const;

private:
    struct State;
    std::shared_ptr<State> _s;
};

} // namespace zorbel
