#include "desktop/keep_awake_service.h"

#include "platform/keep_awake.h"

namespace zorbel {

namespace {

struct State {
    std::unique_ptr<SleepInhibitor> inhibitor;
    bool on = false;
};

State &state() {
    static State s;
    return s;
}

} // namespace

void KeepAwakeService::setInhibitor(std::unique_ptr<SleepInhibitor> inhibitor) {
    disable();
    state().inhibitor = std::move(inhibitor);
}

void KeepAwakeService::enable() {
    State &s = state();
    if (s.on) return;
    if (!s.inhibitor) s.inhibitor = SleepInhibitor::create();
    // Desktop services never stop the program: a system that cannot be asked just sleeps as it will.
    s.inhibitor->inhibit();
    s.on = true;
}

void KeepAwakeService::disable() {
    State &s = state();
    if (!s.on) return;
    if (s.inhibitor) s.inhibitor->release();
    s.on = false;
}

bool KeepAwakeService::isOn() { return state().on; }

} // namespace zorbel
