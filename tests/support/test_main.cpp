#include <QCoreApplication>
#include <gtest/gtest.h>

#include "crash_trace.h"
#include "l10n/strings.h"
#include "services/bridge_protocol.h"
#include "services/torrent/dht.h"
#include "youtube_client/youtube_client_settings.h"

int main(int argc, char **argv) {
    zorbel::test::printTraceOnCrash();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Tests read the English texts unless they switch the language themselves.
    zorbel::S::_lang = zorbel::AppLang::en;
    // No test reaches YouTube: until a test points them at its fake site, the YouTube endpoints are
    // a loopback port where nothing listens.
    zorbel::YoutubeClientSettings::setMainSiteOrigin(QStringLiteral("http://127.0.0.1:1"));
    zorbel::YoutubeClientSettings::setMusicSiteOrigin(QStringLiteral("http://127.0.0.1:1"));
    // The browser bridge of a test listens on a free port, never on the ports of a running Zorbel.
    zorbel::bridge::setPortsForTesting({0});
    // And so does every copy of the program that a test starts (it inherits the variable).
    qputenv(zorbel::bridge::kPortsVariable, "0");
    // No test looks up the public DHT routers: a lookup starts from the nodes its test names.
    zorbel::DhtSettings::setBootstrapRouters({});
    const int result = RUN_ALL_TESTS();
    // As the program's own exec() does when its loop ends: the objects whose deletion is still
    // pending go now, while Qt is whole. An HTTP client's network access manager is one, and its
    // HTTP thread would otherwise still run while the program's statics are torn down.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}
