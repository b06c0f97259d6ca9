#pragma once

// Time that belongs to the test. While a VirtualTime lives, the program's clock stands still and
// moves only when the test moves it (Clock::advance, Clock::advanceToNext) or, with auto-advance
// (the default), when the event loop has nothing left to do: then it jumps to the next timer that
// is due. A back-off, a retry, a stall or a rate then comes out the same on a busy machine as on an
// idle one, and a wait of minutes passes at once.

#include "core/clock.h"

#include <chrono>

namespace zorbel::test {

class VirtualTime {
public:
    enum Mode { AutoAdvance, Manual };
    explicit VirtualTime(Mode mode = AutoAdvance) {
        Clock::reset();
        Clock::useVirtualTime();
        if (mode == AutoAdvance) Clock::setAutoAdvance(true);
    }
    ~VirtualTime() { Clock::reset(); }
    VirtualTime(const VirtualTime &) = delete;
    VirtualTime &operator=(const VirtualTime &) = delete;

    // Milliseconds of virtual time since `mark` (a Clock::monotonicMs() value).
    static qint64 since(qint64 mark) { return Clock::monotonicMs() - mark; }
};

} // namespace zorbel::test
