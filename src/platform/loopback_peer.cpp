#include "platform/loopback_peer.h"

#include <cstring>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace zorbel {

namespace {

struct Endpoint {
    int family = AF_UNSPEC;
    unsigned char address[16] = {};
    quint16 port = 0; // host order
};

std::optional<Endpoint> endpoint(const QHostAddress &address, quint16 port) {
    Endpoint out;
    out.port = port;
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    // A v4-mapped address of a dual-stack socket names the same IPv4 peer.
    if (isV4) {
        out.family = AF_INET;
        const quint32 wire = htonl(v4);
        std::memcpy(out.address, &wire, 4);
        return out;
    }
    if (address.protocol() != QAbstractSocket::IPv6Protocol) return std::nullopt;
    out.family = AF_INET6;
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    std::memcpy(out.address, v6.c, 16);
    return out;
}

std::optional<Endpoint> endpoint(const sockaddr_storage &address) {
    if (address.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(address);
        return endpoint(QHostAddress(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
        return endpoint(QHostAddress(in6.sin6_addr.s6_addr), ntohs(in6.sin6_port));
    }
    return std::nullopt;
}

class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0) ::close(_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

// One exact look-up (no dump): the kernel finds the socket by its two ends in its hash table.
std::optional<uid_t> ownerOf(const Endpoint &socketLocal, const Endpoint &socketRemote) {
    if (socketLocal.family != socketRemote.family) return std::nullopt;
    Fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diag.get() < 0) return std::nullopt;
    // The kernel answers within the send; the limit only guards against a kernel that does not.
    const timeval limit{1, 0};
    ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = quint8(socketLocal.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(socketLocal.port);
    message.request.id.idiag_dport = htons(socketRemote.port);
    std::memcpy(message.request.id.idiag_src, socketLocal.address, sizeof socketLocal.address);
    std::memcpy(message.request.id.idiag_dst, socketRemote.address, sizeof socketRemote.address);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel) < 0)
        return std::nullopt;

    alignas(nlmsghdr) char buffer[8192];
    const ssize_t got = ::recv(diag.get(), buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    int left = int(got);
    for (auto *reply = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(reply, left); reply = NLMSG_NEXT(reply, left)) {
        // NLMSG_ERROR: no such socket (or the look-up was refused).
        if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
        if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        const auto *found = reinterpret_cast<const inet_diag_msg *>(NLMSG_DATA(reply));
        if (found->id.idiag_sport != htons(socketLocal.port) || found->id.idiag_dport != htons(socketRemote.port))
            continue;
        // A socket its program has closed is the kernel's alone (no inode; a time-wait socket
        // reads as uid 0): it has no owner any more.
        if (found->idiag_inode == 0) return std::nullopt;
        return uid_t(found->idiag_uid);
    }
    return std::nullopt;
}

} // namespace

std::optional<uid_t> loopbackPeerOwner(const QHostAddress &local, quint16 localPort, const QHostAddress &peer,
                                      quint16 peerPort) {
    const auto ours = endpoint(local, localPort);
    const auto theirs = endpoint(peer, peerPort);
    if (!ours || !theirs) return std::nullopt;
    // The peer's socket: its local end is the peer, its remote end is us.
    return ownerOf(*theirs, *ours);
}

std::optional<uid_t> loopbackPeerOwner(int socketDescriptor) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localSize = sizeof local;
    socklen_t peerSize = sizeof peer;
    if (::getsockname(socketDescriptor, reinterpret_cast<sockaddr *>(&local), &localSize) != 0 ||
        ::getpeername(socketDescriptor, reinterpret_cast<sockaddr *>(&peer), &peerSize) != 0)
        return std::nullopt;
    const auto ours = endpoint(local);
    const auto theirs = endpoint(peer);
    if (!ours || !theirs) return std::nullopt;
    return ownerOf(*theirs, *ours);
}

} // namespace zorbel
