// The CPU time a wake-up costs a process that does next to nothing: the floor under the CPU per
// MiB of a transfer that wakes often (uTP on a slow link).
//
//   zorbel_wakeup_floor [WAKEUPS] [PERIOD_US ...]
//
// For each PERIOD_US (default 1000 5000 17000 40000), a child process sends one 1200-byte UDP
// datagram every PERIOD_US microseconds over the loopback, WAKEUPS times (default 200); this process
// sleeps in poll on its socket, reads what is there and answers with one 26-byte datagram (an ack),
// and prints the user + system time it used per wake-up ("period_us <p> wakeups <n> cpu_us_per_wakeup
// <c>"). No event loop, no allocation: what is left is the system's cost of putting a process to
// sleep and waking it, which grows with the sleep (caches and, on a virtual machine, the idle CPU's
// own wake-up).

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "bench_common.h"

namespace {

double cpuMicroseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval &t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

int boundSocket(sockaddr_in &address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    return fd;
}

// Runs one period; false when the sockets cannot be made.
bool run(int wakeups, long periodUs) {
    sockaddr_in here{}, there{};
    const int a = boundSocket(here), b = boundSocket(there);
    if (a < 0 || b < 0) return false;
    char buffer[1500];
    std::memset(buffer, 1, sizeof buffer);
    const pid_t child = ::fork();
    if (child == 0) {
        for (int i = 0; i < wakeups; ++i) {
            ::sendto(b, buffer, 1200, 0, reinterpret_cast<sockaddr *>(&here), sizeof here);
            const timespec pause{periodUs / 1000000, (periodUs % 1000000) * 1000};
            ::nanosleep(&pause, nullptr);
        }
        ::sendto(b, buffer, 1, 0, reinterpret_cast<sockaddr *>(&here), sizeof here);
        ::_exit(0);
    }
    const double start = cpuMicroseconds();
    long woken = 0;
    for (bool done = false; !done;) {
        pollfd p{a, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) continue;
        ++woken;
        ssize_t n;
        while ((n = ::recv(a, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            if (n == 1) done = true;
        ::sendto(a, buffer, 26, 0, reinterpret_cast<sockaddr *>(&there), sizeof there);
    }
    const double used = cpuMicroseconds() - start;
    ::waitpid(child, nullptr, 0);
    ::close(a);
    ::close(b);
    std::printf("period_us %ld wakeups %ld cpu_us_per_wakeup %.1f\n", periodUs, woken, used / double(woken));
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    constexpr const char *kUsage = "zorbel_wakeup_floor [WAKEUPS] [PERIOD_US ...]";
    if (zorbel::bench::askedForHelp(argc, argv)) return zorbel::bench::printHelp(kUsage);
    const int wakeups = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    std::vector<long> periods;
    for (int i = 2; i < argc; ++i) periods.push_back(std::max(1L, std::atol(argv[i])));
    if (periods.empty()) periods = {1000, 5000, 17000, 40000};
    for (long period : periods)
        if (!run(wakeups, period)) {
            std::fprintf(stderr, "failed: no UDP socket on the loopback\n");
            return 1;
        }
    return 0;
}
