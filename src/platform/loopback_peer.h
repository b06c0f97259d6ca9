#pragma once

// Who is at the other end of a TCP connection on the loopback interface: the user owning the
// peer's socket, read from the kernel's socket tables (/proc/net/tcp and /proc/net/tcp6).

#include <QHostAddress>

#include <optional>

#include <sys/types.h>

namespace zorbel {

// The owner of the socket whose local end is (peer, peerPort) and whose remote end is
// (local, localPort): the client's side of a connection that we accepted on local:localPort.
// None when no such socket is listed (another network namespace, or it is already gone).
std::optional<uid_t> loopbackPeerOwner(const QHostAddress &local, quint16 localPort, const QHostAddress &peer,
                                      quint16 peerPort);

// The same lookup over the text of a socket table (the format of /proc/net/tcp or tcp6).
std::optional<uid_t> findSocketOwner(const QByteArray &table, const QHostAddress &local, quint16 localPort,
                                     const QHostAddress &peer, quint16 peerPort);

} // namespace zorbel
