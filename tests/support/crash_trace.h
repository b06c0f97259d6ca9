#pragma once

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

namespace zorbel::test {

// A test program that crashes writes where, to its error output, before it dies of the signal:
// a crash on a loaded CI machine is seldom seen twice.
inline void printTraceOnCrash() {
    static const auto onCrash = [](int signal) {
        void *frames[64];
        const int count = backtrace(frames, 64);
        const char head[] = "\n*** the test program crashed; where:\n";
        [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, head, sizeof head - 1);
        backtrace_symbols_fd(frames, count, STDERR_FILENO);
        ::signal(signal, SIG_DFL);
        raise(signal);
    };
    for (const int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(s, +onCrash);
}

} // namespace zorbel::test
