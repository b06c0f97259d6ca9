// The stored cookies when no Secret Service answers (ctest points the session bus at nothing): the
// cookies work for the run and their clear text is never written.

#include "services/cookie_store.h"

#include "core/preferences.h"
#include "core/secret_store.h"
#include "platform/keychain_secret_store.h"
#include "support/event_loop.h"
#include "support/log_capture.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zorbel;
using zorbel::test::runSync;

TEST(CookieStoreNoKeyring, CookiesLiveInMemoryAndNothingIsWritten) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("prefs.ini"));
    auto prefs = std::make_shared<FilePreferences>(path);
    Preferences::setInstance(prefs);
    auto keychain = std::make_shared<KeychainSecretStore>();
    SecretStore::setInstance(keychain);
    EXPECT_EQ(runSync(keychain->read(QStringLiteral("anything"))).status, SecretRead::Status::unavailable);

    CookieStore &store = CookieStore::instance();
    store._resetForTests();
    test::LogCapture log;
    runSync(store.load());
    EXPECT_FALSE(store.persists());
    EXPECT_EQ(log.matching(QStringLiteral("CookieStore: no secret store answers")).size(), 1);

    store.setForUrl(QStringLiteral("https://www.youtube.com/"), QStringLiteral("SID=memory-only-value"));
    EXPECT_EQ(store.forUrl(QStringLiteral("https://youtube.com/")), QStringLiteral("SID=memory-only-value"));
    store.clearAll();
    store.setForUrl(QStringLiteral("https://example.com/"), QStringLiteral("sid=another-value"));
    prefs->flush();
    QFile file(path);
    const QByteArray onDisk = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    EXPECT_FALSE(onDisk.contains("memory-only-value"));
    EXPECT_FALSE(onDisk.contains("another-value"));
    EXPECT_FALSE(prefs->contains(QLatin1String(CookieStore::kPrefsKey)));

    store._resetForTests();
    Preferences::setInstance(nullptr);
    SecretStore::setInstance(nullptr);
}
