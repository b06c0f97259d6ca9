#pragma once

#include <memory>

namespace zorbel {

class SleepInhibitor;

// Keeps the machine awake while downloads run.
class KeepAwakeService {
public:
    // When not yet on: asks the system to keep running and notes that it is on.
    static void enable();
    // When on: hands the choice back to the system and notes that it is off.
    static void disable();
    static bool isOn();

    // Another inhibitor (tests; another desktop).
    static void setInhibitor(std::unique_ptr<SleepInhibitor> inhibitor);
};

} // namespace zorbel
