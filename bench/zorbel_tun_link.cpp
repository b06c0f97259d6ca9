// zorbel_tun_link [--delay MS] [--loss PERCENT] [--limit PACKETS] [--device NAME]
//
// A slow, lossy link for the uTP bench where tc netem is not at hand, in the kernel's path as netem
// is: every IPv4 packet, TCP segment and UDP datagram alike, is held MS milliseconds (default 20) in
// each direction and PERCENT of them (default 0.5) are dropped at random in each direction, and at
// most PACKETS (default 1000, as netem) wait on the link; more are dropped. Both ends are this host:
// the device NAME (default zl0, a TUN device made by this program, run as root in a network
// namespace of its own) gets 10.77.0.1/24, and a packet to 10.77.0.2 comes back to 10.77.0.1 as
// sent from 10.77.0.3 (and an answer to 10.77.0.3 comes back as sent from 10.77.0.2). So a leecher
// that connects to 10.77.0.2:PORT reaches a seed that listens on 10.77.0.1:PORT through the link, with
// its own TCP or uTP on either side meeting the whole round trip and every loss. The script sets the
// address (ip addr add 10.77.0.1/24 dev zl0; ip link set zl0 up) once "READY" is printed. Runs
// until killed; prints the packets passed and dropped on SIGTERM. See bench/compare_utp_cpu.sh.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;

using Clock = std::chrono::steady_clock;

struct Held {
    Clock::time_point due;
    std::vector<unsigned char> bytes;
};

uint32_t sum16(const unsigned char *p, size_t n, uint32_t sum = 0) {
    for (; n > 1; p += 2, n -= 2) sum += uint32_t(p[0]) << 8 | p[1];
    if (n) sum += uint32_t(p[0]) << 8;
    return sum;
}

uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// Rewrites the addresses as the header says and sets the IPv4, TCP and UDP checksums again.
bool rewrite(std::vector<unsigned char> &p) {
    if (p.size() < 20 || (p[0] >> 4) != 4) return false;
    const size_t ihl = size_t(p[0] & 0x0F) * 4;
    if (ihl < 20 || p.size() < ihl) return false;
    const uint32_t local = 0x0A4D0001, front = 0x0A4D0002, back = 0x0A4D0003;
    uint32_t dst;
    std::memcpy(&dst, &p[16], 4);
    dst = ntohl(dst);
    uint32_t newSrc, newDst = local;
    if (dst == front) newSrc = back;
    else if (dst == back) newSrc = front;
    else return false;
    const uint32_t s = htonl(newSrc), d = htonl(newDst);
    std::memcpy(&p[12], &s, 4);
    std::memcpy(&p[16], &d, 4);
    p[10] = p[11] = 0;
    const uint16_t ipSum = fold(sum16(p.data(), ihl));
    p[10] = uint8_t(ipSum >> 8);
    p[11] = uint8_t(ipSum);
    const uint8_t protocol = p[9];
    const size_t total = std::min<size_t>(p.size(), size_t(p[2]) << 8 | p[3]);
    if (total < ihl) return false;
    // A fragment after the first carries no transport header.
    if ((size_t(p[6] & 0x1F) << 8 | p[7]) != 0) return true;
    unsigned char *l4 = p.data() + ihl;
    const size_t length = total - ihl;
    size_t at;
    if (protocol == 6 && length >= 20) at = 16;
    else if (protocol == 17 && length >= 8) at = 6;
    else return true;
    // Fragmented UDP is left alone (its checksum spans every fragment).
    if (p[6] & 0x20) return true;
    l4[at] = l4[at + 1] = 0;
    uint32_t sum = sum16(&p[12], 8);
    sum += protocol;
    sum += uint32_t(length);
    uint16_t l4Sum = fold(sum16(l4, length, sum));
    if (protocol == 17 && l4Sum == 0) l4Sum = 0xFFFF;
    l4[at] = uint8_t(l4Sum >> 8);
    l4[at + 1] = uint8_t(l4Sum);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    double delayMs = 20, lossPercent = 0.5;
    size_t limit = 1000;
    std::string device = "zl0";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--delay" || a == "--loss" || a == "--limit" || a == "--device") && i + 1 < argc) {
            const char *v = argv[++i];
            if (a == "--delay") delayMs = std::atof(v);
            else if (a == "--loss") lossPercent = std::atof(v);
            else if (a == "--limit") limit = size_t(std::atol(v));
            else device = v;
        } else {
            std::printf("usage: zorbel_tun_link [--delay MS] [--loss PERCENT] [--limit PACKETS] [--device NAME]\n");
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        std::perror("zorbel_tun_link: /dev/net/tun");
        return 1;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, device.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        std::perror("zorbel_tun_link: TUNSETIFF");
        return 1;
    }
    struct sigaction sa{};
    sa.sa_handler = [](int) { stopping = 1; };
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::printf("READY %s\n", ifr.ifr_name);
    std::fflush(stdout);

    std::mt19937_64 random(std::random_device{}());
    std::uniform_real_distribution<double> unit(0, 100);
    const auto delay = std::chrono::microseconds(int64_t(delayMs * 1000));
    std::deque<Held> line;
    long long passed = 0, lost = 0, overflowed = 0;
    std::vector<unsigned char> buffer(65536);
    while (!stopping) {
        int timeoutMs = -1;
        if (!line.empty()) {
            const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(line.front().due - Clock::now());
            timespec ts{};
            if (wait.count() > 0) {
                ts.tv_sec = wait.count() / 1000000;
                ts.tv_nsec = (wait.count() % 1000000) * 1000;
            }
            pollfd pfd{fd, POLLIN, 0};
            if (ppoll(&pfd, 1, &ts, nullptr) < 0 && errno != EINTR) break;
        } else {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, timeoutMs) < 0 && errno != EINTR) break;
        }
        for (;;) {
            const ssize_t n = read(fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            if (unit(random) < lossPercent) {
                ++lost;
                continue;
            }
            if (line.size() >= limit) {
                ++overflowed;
                continue;
            }
            line.push_back({Clock::now() + delay, std::vector<unsigned char>(buffer.begin(), buffer.begin() + n)});
        }
        const auto now = Clock::now();
        while (!line.empty() && line.front().due <= now) {
            Held held = std::move(line.front());
            line.pop_front();
            if (!rewrite(held.bytes)) continue;
            if (write(fd, held.bytes.data(), held.bytes.size()) > 0) ++passed;
        }
    }
    std::fprintf(stderr, "passed %lld lost %lld overflowed %lld\n", passed, lost, overflowed);
    return 0;
}
