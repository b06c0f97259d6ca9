#pragma once

// What the tests that talk to real peer programs share: a free port, a relay that reaches a peer
// over UDP alone, a transmission-daemon seeding one torrent, and the rule for a program that is not
// installed: skipped on a developer's machine, failed under CI (the environment variable CI set),
// where a missing program means a broken set-up and must not pass.
//
//   const QString daemon = transmissionDaemon();
//   if (daemon.isEmpty()) ZORBEL_SKIP_MISSING("transmission-daemon is not installed");

#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <QUdpSocket>

#include <string>

#include <gtest/gtest.h>

namespace zorbel::test {

// True under CI: CI is set and neither empty, "0" nor "false".
bool underCi();
// The text a missing program gives: the reason, and under CI that the set-up is broken.
std::string missingText(const QString &reason);

// Ends the test for a missing program: a skip, or a failure under CI. Use it where GTEST_SKIP()
// would stand; more text may be streamed behind it.
#define ZORBEL_SKIP_MISSING(reason)                                                                        \
    return GTEST_MESSAGE_AT_(__FILE__, __LINE__, ::zorbel::test::missingText(reason).c_str(),              \
                             ::zorbel::test::underCi() ? ::testing::TestPartResult::kFatalFailure            \
                                                       : ::testing::TestPartResult::kSkip)

// A port with neither a TCP nor a UDP listener on 127.0.0.1 right now.
quint16 freePort();

// Forwards datagrams between a client's uTP socket and a peer's port on 127.0.0.1. Its own port has
// no TCP listener, so a client pointed at it can only reach the peer over uTP. Datagrams either way
// may be dropped (the first of every `dropEvery`, 0 for none) to test what a lossy link does.
class UdpRelay {
public:
    explicit UdpRelay(quint16 target, int dropEvery = 0);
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
    QHostAddress _client;
    quint16 _clientPort = 0;
};

// transmission-daemon from the PATH, or "" when it is not installed.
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
