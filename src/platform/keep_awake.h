#pragma once

// Keeping the machine from going to sleep while downloads run.

#include <memory>

namespace zorbel {

class SleepInhibitor {
public:
    virtual ~SleepInhibitor() = default;
    // Asks the system not to sleep; false when it cannot be asked.
    virtual bool inhibit() = 0;
    // Hands the choice back to the system.
    virtual void release() = 0;

    static std::unique_ptr<SleepInhibitor> create();
};

// systemd-logind's Inhibit("sleep") on the system bus: the lock lasts while we hold its descriptor.
class LogindSleepInhibitor : public SleepInhibitor {
public:
    ~LogindSleepInhibitor() override;
    bool inhibit() override;
    void release() override;

private:
    int _fd = -1;
};

} // namespace zorbel
