#pragma once

// Programs of other projects that tests run beside ours: real servers, clients and trackers
// (nginx, transmission-daemon, aria2c, opentracker, node, python3 with libtorrent), media tools
// (ffmpeg) and desktop tools (Xvfb, trayer, xdotool, dbus-daemon). scripts/setup.sh installs
// them all.
//
// A test whose program is missing skips itself on a developer's machine, naming what is missing.
// Under CI (the variable CI set, as CI services set it, to anything but "" or "false") the machine
// was set up for the whole suite: a missing program is a broken install, and the test fails
// instead of passing as a skip.
//
// What the tests that talk to real peers share is here too: a free port, a relay that reaches a
// peer over UDP alone, and a transmission-daemon seeding one torrent.

#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <string>

namespace zorbel::test {

// True when a missing peer fails the test (under CI).
bool missingPeersFail();

// The full path of a program on PATH or, for daemons a user's PATH leaves out, in /usr/sbin and
// /sbin; empty when it is not installed.
QString findPeerProgram(const QString &name);

// The programs of `names` that are not installed, in their order.
QStringList missingPeerPrograms(const QStringList &names);

// The text of the skip or the failure: "not installed: <what> (...)", and under CI why it fails.
std::string missingPeerText(const QString &what);

// For helpers that only report: under CI, fails the running test (non-fatally) for `what` and
// gives false; otherwise gives false and leaves the skip to the caller.
bool reportMissingPeer(const QString &what);

// A port with neither a TCP nor a UDP listener on 127.0.0.1 right now.
quint16 freePort();

// Forwards datagrams between a client's uTP socket and a peer's port on 127.0.0.1. Its own port has
// no TCP listener (the number is held for TCP, never listening), so a client pointed at it can only
// reach the peer over uTP. Datagrams either way
// may be dropped (the first of every `dropEvery`, 0 for none) to test what a lossy link does.
class UdpRelay {
public:
    explicit UdpRelay(quint16 target, int dropEvery = 0);
    ~UdpRelay();
    UdpRelay(const UdpRelay &) = delete;
    UdpRelay &operator=(const UdpRelay &) = delete;
    quint16 port() const { return _front.localPort(); }
    // Datagrams dropped so far.
    int dropped() const { return _dropped; }

private:
    bool drop();

    quint16 _target;
    int _dropEvery;
    int _count = 0;
    int _dropped = 0;
    QUdpSocket _front, _back;
    int _tcpHold = -1; // the front's port number, held for TCP
    QHostAddress _client;
    quint16 _clientPort = 0;
};

// transmission-daemon's full path, or "" when it is not installed.
QString transmissionDaemon();

struct TransmissionSeed {
    bool utp = true;
    // Its RPC port on 127.0.0.1 (transmission-remote), 0 for none.
    quint16 rpcPort = 0;
};

// Starts transmission-daemon in `process` with its configuration under `root` (config/ and watch/),
// listening on 127.0.0.1:`port` with DHT, LPD, PEX, port forwarding and encryption off, seeding
// `torrent` from `dataDir` (the folder that holds its data). False when it cannot be started.
bool startTransmission(QProcess &process, const QString &root, const QString &torrent, const QString &dataDir,
                       quint16 port, TransmissionSeed options = {});

// Ends a peer program: closes its input (the libtorrent script quits on that), then asks it to
// end, then kills it.
void stopProgram(QProcess &process);

} // namespace zorbel::test

// Ends the test where `what` (a program, or a package such as "python3-libtorrent") is missing:
// failed under CI, skipped otherwise. Use it where GTEST_SKIP() would go.
#define ZORBEL_MISSING_PEER(what)                                                                   \
    do {                                                                                            \
        if (::zorbel::test::missingPeersFail()) GTEST_FAIL() << ::zorbel::test::missingPeerText(what); \
        GTEST_SKIP() << ::zorbel::test::missingPeerText(what);                                      \
    } while (false)

// Ends the test the same way when any of the programs named is not installed.
#define ZORBEL_NEEDS_PEER_PROGRAMS(...)                                                             \
    do {                                                                                            \
        const QStringList zorbelMissingPeers_ = ::zorbel::test::missingPeerPrograms({__VA_ARGS__}); \
        if (!zorbelMissingPeers_.isEmpty())                                                         \
            ZORBEL_MISSING_PEER(zorbelMissingPeers_.join(QStringLiteral(", ")));                    \
    } while (false)
