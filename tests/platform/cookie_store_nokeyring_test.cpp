// The stored cookies when no Secret Service answers (ctest points the session bus at nothing): the
// cookies work for the run and their clear text is never written.

#include "services/cookie_store.h"
#include "services/cookie_store_test_access.h"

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

// Follows one run with a real keychain store that cannot reach its service. Cookies must work from
// memory, the failure must be logged a single time, and the file may hold nothing but an empty
// map.
TEST(CookieStoreNoKeyring, CookiesLiveInMemoryAndNothingIsWritten) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString path = tmp.filePath(QStringLiteral("prefs.ini"));
    auto prefs = std::make_shared<FilePreferences>(path);
    Preferences::setInstance(prefs);
    auto keychain = std::make_shared<KeychainSecretStore>();
    SecretStore::setInstance(keychain);
    // Both ways of prompting must give unavailable and not absent, since no service was there to
    // say that the entry is missing.
    for (Prompting prompting : {Prompting::never, Prompting::allowed})
        EXPECT_EQ(runSync(keychain->read(QStringLiteral("anything"), prompting)).status, SecretRead::Status::unavailable);
    EXPECT_FALSE(runSync(keychain->write(QStringLiteral("anything"), QByteArray(32, 'k'))));

    CookieStore &store = CookieStore::instance();
    inside(store).resetForTests();
    // Capturing starts before load(), so the check that loading logs nothing covers the whole
    // load.
    test::LogCapture log;
    runSync(store.load());
    EXPECT_FALSE(store.keyAsked()) << "loading asks the keyring nothing";
    EXPECT_TRUE(log.matching(QStringLiteral("CookieStore: no secret store answers")).isEmpty());

    store.setForUrl(QStringLiteral("https://www.youtube.com/"), QStringLiteral("SID=memory-only-value"));
    // The key is asked for after setForUrl has returned, so the message has to be waited for. Only
    // then does persists() say something about the outcome.
    EXPECT_TRUE(test::waitUntil([&] { return !log.matching(QStringLiteral("CookieStore: no secret store answers")).isEmpty(); }));
    EXPECT_FALSE(store.persists());
    EXPECT_EQ(store.forUrl(QStringLiteral("https://youtube.com/")), QStringLiteral("SID=memory-only-value"));
    store.clearAll();
    // A second cookie after the failure: it must stay in memory as well, and must not bring the
    // message a second time.
    store.setForUrl(QStringLiteral("https://example.com/"), QStringLiteral("sid=another-value"));
    prefs->flush();
    QFile file(path);
    const QByteArray onDisk = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    EXPECT_FALSE(onDisk.contains("memory-only-value"));
    EXPECT_FALSE(onDisk.contains("another-value"));
    // The cleared map holds no secret: it is written, and the cookie stored after it is not.
    EXPECT_EQ(prefs->getString(QLatin1String(CookieStore::kPrefsKey)), QStringLiteral("{}"));
    EXPECT_EQ(log.matching(QStringLiteral("CookieStore: no secret store answers")).size(), 1) << "said once a run";

    inside(store).resetForTests();
    Preferences::setInstance(nullptr);
    SecretStore::setInstance(nullptr);
}
