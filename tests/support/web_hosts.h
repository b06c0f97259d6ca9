#pragma once

// Site host names for the hidden pages of QtWebEngine, served by test servers on 127.0.0.1.
//
// The engine's own requests reach fake sites through HttpClient::setHostOverridesForTesting; the
// hidden pages (the sniffer, the in-page fetcher) are Chromium's, which resolves names itself. This
// helper gives them the same mapping without any real look-up:
//   - WebHosts::prepare() starts one front on a free loopback port and sets
//     QTWEBENGINE_CHROMIUM_FLAGS to
//       --host-resolver-rules="MAP * 127.0.0.1:<front>, EXCLUDE 127.0.0.1, EXCLUDE localhost"
//       --ignore-certificate-errors --disable-background-networking --disable-component-update
//       --log-level=3 (the certificate complaints of every https request stay out of the output)
//     so that every host name a page asks for (any port, http or https) reaches the front, while
//     the tests' own 127.0.0.1 URLs go straight to their servers. Chromium reads the flags once,
//     when QtWebEngine starts in the process: call prepare() before the first page or profile is
//     made (SetUpTestSuite of the first suite that uses pages, or main). It keeps flags already in
//     QTWEBENGINE_CHROMIUM_FLAGS.
//   - The front takes each connection, speaks TLS when the page does (a certificate made for the
//     process; the page accepts it because of --ignore-certificate-errors, which only the tests
//     set), reads the Host header of the first request and passes the connection, bytes unchanged
//     (plain http), to the server mapped to that host. A host nobody mapped gets a 502 answer.
//     Chromium keeps a connection to one host, so one connection never mixes two sites.
//   - WebHosts::map({"www.facebook.com", "m.facebook.com"}, server.port()) in a test, and
//     WebHosts::clear() at its end. For the engine's side of the same site, set
//     HttpClient::setHostOverridesForTesting as usual.
//
// A page then loads "https://www.facebook.com/watch?v=1" from the test server, with the original
// Host header and Chromium's own headers (its user agent, the cookies of its jar).

#include <QString>
#include <QStringList>

namespace zorbel::test {

class WebHosts {
public:
    // Starts the front and sets the Chromium flags; later calls do nothing. False when the front
    // could not listen. Called after QtWebEngine started in the process, the flags come too late:
    // the pages would then look names up for real (and find nothing in the tests' closed network).
    static bool prepare();
    // The front's port (0 before prepare()).
    static quint16 frontPort();
    // The hidden pages' requests to these hosts (lower case, no port) go to the server on
    // 127.0.0.1:port. Replaces an earlier mapping of the same host.
    static void map(const QStringList &hosts, quint16 port);
    // Forgets every mapping.
    static void clear();
    // Connections the front has passed on so far (tests of the helper).
    static int connectionsPassed();
};

} // namespace zorbel::test
