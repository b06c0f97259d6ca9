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

#include <QString>
#include <QStringList>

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
