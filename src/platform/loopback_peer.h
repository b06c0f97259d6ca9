#pragma once

// Who is at the other end of a TCP connection on this machine: the user owning the peer's socket,
// asked of the kernel for that one socket (a sock_diag look-up by its addresses and ports), so the
// cost does not grow with the number of sockets on the machine and a flood of connections cannot
// make each of them dear.

#include <QHostAddress>

#include <optional>

#include <sys/types.h>

namespace zorbel {

// The owner of the socket whose local end is (peer, peerPort) and whose remote end is
// (local, localPort): the client's side of a connection that we accepted on local:localPort.
// None when no such socket exists here (another network namespace, or it is already gone).
std::optional<uid_t> loopbackPeerOwner(const QHostAddress &local, quint16 localPort, const QHostAddress &peer,
                                      quint16 peerPort);

// The same for a connected socket descriptor of ours (its addresses read from the descriptor).
std::optional<uid_t> loopbackPeerOwner(int socketDescriptor);

} // namespace zorbel
