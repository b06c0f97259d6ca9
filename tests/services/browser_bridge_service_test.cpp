/*
 * Takes the bridge singleton through the life of its list of approved extensions: an empty load,
 * approvals, a reload, a revocation and another reload, then a start and a stop. Each reload first
 * installs a new preferences object on the same path, which can know only what reached the file.
 */
#include "services/browser_bridge_service.h"

#include "core/preferences.h"
#include "support/event_loop.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zorbel;
using zorbel::test::runSync;

TEST(BrowserBridgeService, ApprovalsAreValidatedStoredAndReloaded) {
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("p.ini"));
    Preferences::setInstance(std::make_shared<FilePreferences>(path));
    BrowserBridgeService &bridge = BrowserBridgeService::instance();
    runSync(bridge.load());
    EXPECT_TRUE(bridge.approvedExtensions().isEmpty());

    const QString good = QStringLiteral("abcdefghijklmnop");
    const QString other = QStringLiteral("Z-0123456789-extension");
    // Refused are 5 characters, 65 characters, 16 with an underscore, and the accepted 16 letters
    // plus a newline, which a pattern ending in "$" could let through.
    for (const QString &bad : {QStringLiteral("short"), QString(65, u'a'), QStringLiteral("abcdefghijklmno_"), QStringLiteral("abcdefghijklmnop\n")})
        bridge.approve(bad);
    bridge.approve(other);
    bridge.approve(good);
    EXPECT_EQ(bridge.approvedExtensions(), (QStringList{other, good}));

    Preferences::setInstance(std::make_shared<FilePreferences>(path));
    runSync(bridge.load());
    EXPECT_EQ(bridge.approvedExtensions(), (QStringList{other, good}));
    bridge.revoke(other);
    Preferences::setInstance(std::make_shared<FilePreferences>(path));
    runSync(bridge.load());
    EXPECT_EQ(bridge.approvedExtensions(), QStringList{good});

    runSync(bridge.start());
    EXPECT_FALSE(bridge.port()) << "no listener in this build";
    runSync(bridge.stop());
    // The temporary folder goes when the test ends, so no later test may inherit preferences on
    // it.
    Preferences::setInstance(nullptr);
}
