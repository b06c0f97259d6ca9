// The stored cookies under a real Secret Service: run by ctest inside a D-Bus session of its own
// with an unlocked GNOME keyring (tests/support/with_keyring.sh).

#include "services/cookie_store.h"
#include "services/cookie_store_test_access.h"

#include "core/preferences.h"
#include "core/secret_store.h"
#include "platform/keychain_secret_store.h"
#include "support/event_loop.h"

#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zorbel;
using zorbel::test::runSync;
using zorbel::test::waitUntil;

namespace {

// Gives each test its own preferences file, while the keyring and the CookieStore instance are
// shared by the whole process. A key written by one test can therefore still be in the keyring for
// the next, and the store has to be reset by hand. Tests use restart() to separate what was really
// stored from what was merely still in memory.
class CookieStoreKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs without
        // a usable folder.
        ASSERT_TRUE(tmp.isValid());
        path = tmp.filePath(QStringLiteral("prefs.ini"));
        SecretStore::setInstance(std::make_shared<KeychainSecretStore>());
        restart();
    }
    void TearDown() override {
        // The store is reset while the preferences and the secret store are still installed; only
        // then are those two taken away.
        inside(CookieStore::instance()).resetForTests();
        Preferences::setInstance(nullptr);
        SecretStore::setInstance(nullptr);
    }
    // A new run of the program: a fresh preferences handle and a store that loads again.
    void restart() {
        Preferences::setInstance(nullptr);
        prefs = std::make_shared<FilePreferences>(path);
        Preferences::setInstance(prefs);
        // The instance outlives the pretended run, so its state in memory is dropped here. After
        // this, cookies can only come from the file at path, and the key only from the keyring.
        inside(CookieStore::instance()).resetForTests();
        runSync(CookieStore::instance().load());
    }
    // Reads the raw file, past the preferences class, to see what is really on disk. A file that
    // cannot be opened gives empty bytes.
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
    EXPECT_FALSE(store.keyAsked()) << "loading asks the keyring nothing";
    store.setForUrl(QStringLiteral("https://www.youtube.com/"), QStringLiteral("SID=yt-secret-value"));
    // setForUrl returns before the key has arrived, so the test has to wait until the store can
    // persist.
    ASSERT_TRUE(waitUntil([&] { return store.persists(); })) << "the first store takes a key from the keyring";
    store.setForUrl(QStringLiteral("https://m.facebook.com/"), QStringLiteral("c_user=fb-secret-value"));
    prefs->flush();
    const QByteArray onDisk = fileBytes();
    // This check gives the next two their meaning: they would also pass on an empty or unreadable
    // file.
    EXPECT_TRUE(onDisk.contains(CookieStore::kProtectedMark));
    // Both cookie values contain this text, so one search covers them. The site name is looked for
    // too, because the whole map is protected and not just its values.
    EXPECT_FALSE(onDisk.contains("secret-value"));
    EXPECT_FALSE(onDisk.contains("youtube.com"));

    restart();
    EXPECT_FALSE(store.keyAsked()) << "nor does a restart";
    // The store can tell that the saved map is protected without its key. Fetching the key is left
    // to ensureOpen, which has to run before the cookies can be read.
    EXPECT_TRUE(store.awaitsKey());
    runSync(store.ensureOpen());
    EXPECT_EQ(store.forUrl(QStringLiteral("https://music.youtube.com/")), QStringLiteral("SID=yt-secret-value"));
    EXPECT_EQ(store.forUrl(QStringLiteral("https://facebook.com/")), QStringLiteral("c_user=fb-secret-value"));

    // clearAll stores an empty object, protected.
    store.clearAll();
    restart();
    runSync(store.ensureOpen());
    EXPECT_EQ(store.size(), 0);
    // restart() replaced prefs, so this reads through the new handle and not from the one that did
    // the writing.
    const auto stored = prefs->getString(QLatin1String(CookieStore::kPrefsKey));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->startsWith(QLatin1String(CookieStore::kProtectedMark)));
}

TEST_F(CookieStoreKeyring, ChangesMadeBeforeTheKeyArrivesGoOverTheStoredMap) {
    CookieStore &store = CookieStore::instance();
    store.setForUrl(QStringLiteral("https://a.example.com/"), QStringLiteral("a=old"));
    store.setForUrl(QStringLiteral("https://b.example.org/"), QStringLiteral("b=kept"));
    ASSERT_TRUE(waitUntil([&] { return store.persists(); }));

    // The next run stores before anything read the map: the stored map is opened under it.
    restart();
    store.setForUrl(QStringLiteral("https://www.example.com/"), QStringLiteral("a=new"));
    store.setForUrl(QStringLiteral("https://c.example.net/"), QStringLiteral("c=added"));
    // Both conditions are needed: the store must be able to write, and the saved map must have
    // been opened. Otherwise the restart could come before the old and the new entries are joined.
    ASSERT_TRUE(waitUntil([&] { return store.persists() && !store.awaitsKey(); }));
    restart();
    runSync(store.ensureOpen());
    EXPECT_EQ(store.forUrl(QStringLiteral("https://example.com/")), QStringLiteral("a=new"));
    EXPECT_EQ(store.forUrl(QStringLiteral("https://example.org/")), QStringLiteral("b=kept"));
    EXPECT_EQ(store.forUrl(QStringLiteral("https://example.net/")), QStringLiteral("c=added"));
    // One replaced, one kept and one added make three. Four would mean that the replaced site was
    // stored twice, and two that the old map was lost.
    EXPECT_EQ(store.size(), 3);
}

TEST_F(CookieStoreKeyring, AMapStoredInClearByAnEarlierBuildIsWrittenBackProtectedWithTheNextStore) {
    prefs->setString(QLatin1String(CookieStore::kPrefsKey), QStringLiteral(R"({"example.com":"sid=old-clear-value"})"));
    // Written out before the restart, since the new handle reads the file afresh.
    prefs->flush();
    restart();
    CookieStore &store = CookieStore::instance();
    // Readable without ensureOpen, because a map in clear needs no key.
    EXPECT_EQ(store.forUrl(QStringLiteral("https://www.example.com/")), QStringLiteral("sid=old-clear-value"));
    store.setForUrl(QStringLiteral("https://example.org/"), QStringLiteral("sid=new"));
    ASSERT_TRUE(waitUntil([&] { return store.persists(); }));
    prefs->flush();
    // Storing a cookie for another site must rewrite the whole map, so the old value disappears
    // from the file too.
    EXPECT_FALSE(fileBytes().contains("old-clear-value"));
    restart();
    runSync(store.ensureOpen());
    EXPECT_EQ(store.forUrl(QStringLiteral("https://www.example.com/")), QStringLiteral("sid=old-clear-value"));
    EXPECT_EQ(store.forUrl(QStringLiteral("https://example.org/")), QStringLiteral("sid=new"));
}

TEST_F(CookieStoreKeyring, AProtectedMapWhoseKeyIsGoneIsIgnored) {
    CookieStore::instance().setForUrl(QStringLiteral("https://example.com/"), QStringLiteral("sid=1"));
    ASSERT_TRUE(waitUntil([] { return CookieStore::instance().persists(); }));
    // Another key in the keyring (the entry was replaced): the old text no longer opens.
    ASSERT_TRUE(runSync(SecretStore::instance()->write(QLatin1String(CookieStore::kSecretName), QByteArray(32, 'z'))));
    restart();
    runSync(CookieStore::instance().ensureOpen());
    // A map that does not open counts as empty and is no longer waited for, and the store can
    // still persist. A lost key thus costs the old cookies but does not block new ones. Contrast
    // the locked keyring below, where the map keeps waiting.
    EXPECT_EQ(CookieStore::instance().size(), 0);
    EXPECT_FALSE(CookieStore::instance().awaitsKey());
    EXPECT_TRUE(CookieStore::instance().persists());
}

TEST_F(CookieStoreKeyring, AKeyAnEarlierBuildStoredIsFoundAndOursReadsBackWithTheKeyringsOwnTool) {
    // The entry as the earlier build's keychain library wrote it (found by the same attributes).
    const QByteArray key(32, 'q');
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), {QStringLiteral("store"), QStringLiteral("--label=Zorbel"), QStringLiteral("server"),
                                               QStringLiteral("Zorbel"), QStringLiteral("user"), QString::fromLatin1(CookieStore::kSecretName),
                                               QStringLiteral("type"), QStringLiteral("base64"), QStringLiteral("xdg:schema"),
                                               QStringLiteral("org.qt.keychain")});
    ASSERT_TRUE(tool.waitForStarted());
    tool.write(key.toBase64());
    // The tool reads the secret from its standard input up to the end, so the channel must be
    // closed for it to finish.
    tool.closeWriteChannel();
    ASSERT_TRUE(waitUntil([&] { return tool.state() == QProcess::NotRunning; }));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    const SecretRead read = runSync(SecretStore::instance()->read(QLatin1String(CookieStore::kSecretName), Prompting::never));
    ASSERT_EQ(read.status, SecretRead::Status::found);
    EXPECT_EQ(read.value, key);

    // The value starts with a zero byte, so it survives only if its length is kept and it is
    // stored as base64 text, which the lookup below decodes.
    ASSERT_TRUE(runSync(SecretStore::instance()->write(QStringLiteral("another name"), QByteArrayLiteral("\x00\x01binary"))));
    tool.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("server"), QStringLiteral("Zorbel"),
                                               QStringLiteral("user"), QStringLiteral("another name")});
    ASSERT_TRUE(waitUntil([&] { return tool.state() == QProcess::NotRunning; }));
    EXPECT_EQ(QByteArray::fromBase64(tool.readAllStandardOutput().trimmed()), QByteArrayLiteral("\x00\x01binary"));
    // A keyring that answers but has no such entry gives absent. That is a different status from
    // unavailable, which the locked keyring gives in the last test.
    EXPECT_EQ(runSync(SecretStore::instance()->read(QStringLiteral("no such name"), Prompting::never)).status,
              SecretRead::Status::absent);
}

// Last of this file: the keyring stays locked afterwards.
TEST_F(CookieStoreKeyring, ALockedKeyringIsNeverAskedToUnlockByAReader) {
    CookieStore &store = CookieStore::instance();
    store.setForUrl(QStringLiteral("https://example.com/"), QStringLiteral("sid=locked-away"));
    // The key must be in the keyring before it is locked, so that the later read fails because of
    // the lock and not for want of an entry.
    ASSERT_TRUE(waitUntil([&] { return store.persists(); }));

    // The keyring gets locked (the screen locked, the session idle): its items need a password.
    const QString service = QStringLiteral("org.freedesktop.secrets");
    const QDBusObjectPath login(QStringLiteral("/org/freedesktop/secrets/collection/login"));
    QDBusInterface keyring(service, QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.Secret.Service"));
    const QDBusMessage locked = keyring.call(QStringLiteral("Lock"), QVariant::fromValue(QList<QDBusObjectPath>{login}));
    ASSERT_EQ(locked.type(), QDBusMessage::ReplyMessage) << locked.errorMessage().toStdString();
    QDBusInterface collection(service, login.path(), QStringLiteral("org.freedesktop.Secret.Collection"));
    // A reply to Lock does not prove that the collection is locked, so its own property is asked.
    ASSERT_TRUE(collection.property("Locked").toBool());

    // Every call to the keyring's service is watched on the bus.
    QProcess monitor;
    monitor.start(QStringLiteral("dbus-monitor"), {QStringLiteral("--session"), QStringLiteral("destination='") + service + u'\''});
    QByteArray seen;
    ASSERT_TRUE(waitUntil([&] {
        // The output arrives in pieces, so it is collected: a word may be split between two reads.
        // NameLost appears when the bus takes the monitor's own name away as it starts to watch,
        // so calls made before that could be missed.
        seen += monitor.readAllStandardOutput();
        return seen.contains("NameLost");
    })) << "the monitor is listening";

    restart();
    runSync(store.ensureOpen());
    EXPECT_TRUE(store.keyAsked());
    EXPECT_TRUE(store.awaitsKey()) << "the stored map waits, unopened, for an unlocked keyring";
    // With the map unopened the reader gets no cookie, rather than a wait or a password dialog.
    EXPECT_FALSE(store.forUrl(QStringLiteral("https://example.com/")));
    EXPECT_EQ(runSync(SecretStore::instance()->read(QLatin1String(CookieStore::kSecretName), Prompting::never)).status,
              SecretRead::Status::unavailable);
    // A last call, seen by the monitor after everything sent before it.
    keyring.call(QStringLiteral("ReadAlias"), QStringLiteral("zorbel-test-marker"));
    // Without this wait, a missing Unlock could simply mean that the monitor's output had not
    // arrived yet.
    ASSERT_TRUE(waitUntil([&] {
        seen += monitor.readAllStandardOutput();
        return seen.contains("zorbel-test-marker");
    }));
    monitor.kill();
    monitor.waitForFinished();
    // Shows that the monitor really saw the readers' calls; the two checks for absence below would
    // pass on an empty log as well.
    EXPECT_TRUE(seen.contains("member=SearchItems")) << "the readers asked";
    EXPECT_FALSE(seen.contains("member=Unlock")) << "a reader never asks for the keyring's password";
    EXPECT_FALSE(seen.contains("member=Prompt"));
    EXPECT_TRUE(collection.property("Locked").toBool());
}
