// The stored cookies under a real Secret Service: run by ctest inside a D-Bus session of its own
// with an unlocked GNOME keyring (tests/support/with_keyring.sh).

#include "services/cookie_store.h"

#include "core/preferences.h"
#include "core/secret_store.h"
#include "platform/keychain_secret_store.h"
#include "support/event_loop.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zorbel;
using zorbel::test::runSync;

namespace {

class CookieStoreKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        path = tmp.filePath(QStringLiteral("prefs.ini"));
        SecretStore::setInstance(std::make_shared<KeychainSecretStore>());
        restart();
    }
    void TearDown() override {
        CookieStore::instance()._resetForTests();
        Preferences::setInstance(nullptr);
        SecretStore::setInstance(nullptr);
    }
    // A new run of the program: a fresh preferences handle and a store that loads again.
    void restart() {
        Preferences::setInstance(nullptr);
        prefs = std::make_shared<FilePreferences>(path);
        Preferences::setInstance(prefs);
        CookieStore::instance()._resetForTests();
        runSync(CookieStore::instance().load());
    }
    QByteArray fileBytes() const {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QTemporaryDir tmp;
    QString path;
    std::shared_ptr<FilePreferences> prefs;
};

} // namespace

TEST_F(CookieStoreKeyring, CookiesSurviveARestartAndThePreferencesNeverHoldThemInClear) {
    CookieStore &store = CookieStore::instance();
    ASSERT_TRUE(store.persists()) << "the keyring answered";
    store.setForUrl(QStringLiteral("https://www.youtube.com/"), QStringLiteral("SID=yt-secret-value"));
    store.setForUrl(QStringLiteral("https://m.facebook.com/"), QStringLiteral("c_user=fb-secret-value"));
    prefs->flush();
    const QByteArray onDisk = fileBytes();
    EXPECT_TRUE(onDisk.contains(CookieStore::kProtectedMark));
    EXPECT_FALSE(onDisk.contains("secret-value"));
    EXPECT_FALSE(onDisk.contains("youtube.com"));

    restart();
    EXPECT_EQ(store.forUrl(QStringLiteral("https://music.youtube.com/")), QStringLiteral("SID=yt-secret-value"));
    EXPECT_EQ(store.forUrl(QStringLiteral("https://facebook.com/")), QStringLiteral("c_user=fb-secret-value"));

    // clearAll stores an empty object, protected.
    store.clearAll();
    restart();
    EXPECT_EQ(store.size(), 0);
    const auto stored = prefs->getString(QLatin1String(CookieStore::kPrefsKey));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->startsWith(QLatin1String(CookieStore::kProtectedMark)));
}

TEST_F(CookieStoreKeyring, AMapStoredInClearByAnEarlierBuildIsWrittenBackProtected) {
    prefs->setString(QLatin1String(CookieStore::kPrefsKey), QStringLiteral(R"({"example.com":"sid=old-clear-value"})"));
    prefs->flush();
    restart();
    CookieStore &store = CookieStore::instance();
    EXPECT_EQ(store.forUrl(QStringLiteral("https://www.example.com/")), QStringLiteral("sid=old-clear-value"));
    prefs->flush();
    EXPECT_FALSE(fileBytes().contains("old-clear-value"));
    restart();
    EXPECT_EQ(store.forUrl(QStringLiteral("https://www.example.com/")), QStringLiteral("sid=old-clear-value"));
}

TEST_F(CookieStoreKeyring, AProtectedMapWhoseKeyIsGoneIsIgnored) {
    CookieStore::instance().setForUrl(QStringLiteral("https://example.com/"), QStringLiteral("sid=1"));
    // Another key in the keyring (the entry was replaced): the old text no longer opens.
    ASSERT_TRUE(runSync(SecretStore::instance()->write(QLatin1String(CookieStore::kSecretName), QByteArray(32, 'z'))));
    restart();
    EXPECT_EQ(CookieStore::instance().size(), 0);
    EXPECT_TRUE(CookieStore::instance().persists());
}
