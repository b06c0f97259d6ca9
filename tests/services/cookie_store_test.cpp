/*
 * Checks how the cookie store files a cookie header under the site of its URL, what it reads from
 * and writes to preferences, and how it seals text with a key. The store is a singleton, so the
 * fixture resets it around each case and gives it a new preferences file. Cases about stored data
 * put raw text under the store's preferences key and then call load(), while the host table and
 * the sealing cases call static functions and need no fixture.
 */
#include "services/cookie_store.h"
#include "services/cookie_store_test_access.h"

#include "core/preferences.h"
#include "support/event_loop.h"
#include "support/log_capture.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zorbel;
using zorbel::test::runSync;

namespace {

class CookieStoreTest : public ::testing::Test {
protected:
    // No secret store is installed here: the cookies live in memory only (the keyring cases run in
    // tests/platform).
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        path = tmp.filePath(QStringLiteral("prefs.ini"));
        // The preferences must be in place before load() reads them, and the reset comes before
        // the load so that nothing from an earlier case is left to mix with it.
        reopen();
        inside(CookieStore::instance()).resetForTests();
        runSync(CookieStore::instance().load());
    }
    void TearDown() override {
        inside(CookieStore::instance()).resetForTests();
        Preferences::setInstance(nullptr);
    }
    // Puts a new object on the same path, so that a later check sees what was written to the file
    // and not what the previous object held.
    void reopen() {
        Preferences::setInstance(nullptr);
        prefs = std::make_shared<FilePreferences>(path);
        Preferences::setInstance(prefs);
    }
    QTemporaryDir tmp;
    QString path;
    std::shared_ptr<FilePreferences> prefs;
};

} // namespace

TEST(CookieStoreRootDomain, Table) {
    struct Case {
        const char *host;
        const char *root;
    };
    const Case cases[] = {
        {"www.youtube.com", "youtube.com"},   {"m.youtube.com", "youtube.com"},
        {"m.facebook.com", "facebook.com"},   {"a.b.co.uk", "b.co.uk"},
        {"127.0.0.1", "127.0.0.1"},           {"mbasic.facebook.com", "facebook.com"},
        {"web.whatsapp.com", "whatsapp.com"}, {"mobile.twitter.com", "twitter.com"},
        {"m.www.example.com", "example.com"}, {"  Www.Example.com ", "example.com"},
        {"user.github.io", "user.github.io"}, {"a.b.user.github.io", "user.github.io"},
        {"co.uk", "co.uk"},                   {"www.co.uk", "co.uk"},
        {"youtube.com", "youtube.com"},       {"a.b.c.instagram.com", "instagram.com"},
        {"WWW.Example.ORG.", "example.org"},  {"shop.example.co.uk", "example.co.uk"},
        {"example.co.uk", "example.co.uk"},   {"news.bbc.com.au", "bbc.com.au"},
        {"drive.google.com", "google.com"},   {"192.168.1.20", "192.168.1.20"},
        {"localhost", "localhost"},           {"x.y.io", "y.io"},
    };
    for (const Case &c : cases) EXPECT_EQ(CookieStore::rootDomain(QString::fromLatin1(c.host)), QString::fromLatin1(c.root)) << c.host;
}

TEST_F(CookieStoreTest, SetForUrlStoresPerSiteAndNeverLogsTheValue) {
    CookieStore &store = CookieStore::instance();
    test::LogCapture log;
    store.setForUrl(QStringLiteral("https://www.youtube.com/watch?v=x"), QStringLiteral("  SID=secret-value; HSID=abc  "));
    // Saved under www and read under m and music: all three hosts reduce to youtube.com, which is
    // the key. The spaces around the header are trimmed, those inside it stay.
    EXPECT_EQ(store.forUrl(QStringLiteral("https://m.youtube.com/")), QStringLiteral("SID=secret-value; HSID=abc"));
    EXPECT_EQ(store.forUrl(QStringLiteral("https://music.youtube.com/x")), QStringLiteral("SID=secret-value; HSID=abc"));
    EXPECT_FALSE(store.forUrl(QStringLiteral("https://example.com/")));
    EXPECT_EQ(log.matching(QStringLiteral("CookieStore: saved")), QStringList{QStringLiteral("CookieStore: saved cookies for youtube.com")});
    // Searches all captured lines, not only the store's own "saved" line.
    EXPECT_TRUE(log.matching(QStringLiteral("secret-value")).isEmpty());

    // An empty header is ignored; a new one replaces the old.
    store.setForUrl(QStringLiteral("https://youtube.com/"), QStringLiteral("   "));
    EXPECT_EQ(store.forUrl(QStringLiteral("https://youtube.com/")), QStringLiteral("SID=secret-value; HSID=abc"));
    store.setForUrl(QStringLiteral("https://youtube.com/"), QStringLiteral("SID=new"));
    EXPECT_EQ(store.forUrl(QStringLiteral("https://youtube.com/")), QStringLiteral("SID=new"));
}

TEST_F(CookieStoreTest, ForUrlGivesNothingForUnparsableOrHostlessUrls) {
    CookieStore &store = CookieStore::instance();
    store.setForUrl(QStringLiteral("https://example.com/"), QStringLiteral("a=1"));
    // In turn: empty, plain words, a file path without a host, a scheme that has no host, and an
    // IPv6 bracket that is never closed.
    for (const char *url : {"", "not a url at all", "file:///etc/passwd", "mailto:someone", "http://[::1"})
        EXPECT_FALSE(store.forUrl(QString::fromLatin1(url))) << url;
    store.setForUrl(QStringLiteral("no host"), QStringLiteral("b=2"));
    // Only example.com is held; a URL without a host must not add an entry, for instance under an
    // empty key.
    EXPECT_EQ(store.size(), 1);
}

TEST_F(CookieStoreTest, WithoutAKeyTheStoredMapIsReadButTheClearTextIsNeverWritten) {
    CookieStore &store = CookieStore::instance();
    EXPECT_FALSE(store.persists());
    store.setForUrl(QStringLiteral("https://www.instagram.com/p/1"), QStringLiteral("sessionid=1"));
    EXPECT_EQ(store.forUrl(QStringLiteral("https://instagram.com/")), QStringLiteral("sessionid=1"));
    reopen();
    // The save above reached memory only, so the key is absent from the file, not merely empty.
    EXPECT_FALSE(prefs->contains(QLatin1String(CookieStore::kPrefsKey)));

    // A map an earlier build stored in clear is read, in its order, and left as it is by a store;
    // clearing it writes the empty map, which holds nothing secret.
    const QString plain = QStringLiteral(R"({"instagram.com":"sessionid=1","google.com":"NID=2"})");
    prefs->setString(QLatin1String(CookieStore::kPrefsKey), plain);
    runSync(store.load());
    EXPECT_EQ(store.forUrl(QStringLiteral("https://instagram.com/")), QStringLiteral("sessionid=1"));
    // The Instagram cookie was already in memory with the same value, so this one shows that the
    // stored map was really read.
    EXPECT_EQ(store.forUrl(QStringLiteral("https://docs.google.com/")), QStringLiteral("NID=2"));
    store.setForUrl(QStringLiteral("https://example.com/"), QStringLiteral("new=3"));
    // The text is compared whole: adding example.com must neither rewrite the map nor reorder it.
    EXPECT_EQ(prefs->getString(QLatin1String(CookieStore::kPrefsKey)), plain);
    store.clearAll();
    EXPECT_EQ(prefs->getString(QLatin1String(CookieStore::kPrefsKey)), QStringLiteral("{}"));
    // Reads the raw file, since a value could linger there without showing through the
    // preferences.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray onDisk = file.readAll();
    EXPECT_FALSE(onDisk.contains("new=3"));
    EXPECT_FALSE(onDisk.contains("sessionid=1")) << "cleared browsing data leaves no cookie on disk";
    // Loading the empty map must not bring back any of the cleared sites.
    runSync(store.load());
    EXPECT_EQ(store.size(), 0);
}

TEST_F(CookieStoreTest, AMemberThatIsNotATextEndsTheLoadThere) {
    CookieStore &store = CookieStore::instance();
    // The members are read in order: a.com is kept, the number at b.com stops the load, and c.com
    // is never reached although it is well formed. What was read before the stop stays, hence a
    // size of 1.
    prefs->setString(QLatin1String(CookieStore::kPrefsKey), QStringLiteral(R"({"a.com":"x=1","b.com":5,"c.com":"y=2"})"));
    runSync(store.load());
    EXPECT_EQ(store.forUrl(QStringLiteral("https://a.com/")), QStringLiteral("x=1"));
    EXPECT_FALSE(store.forUrl(QStringLiteral("https://c.com/")));
    EXPECT_EQ(store.size(), 1);
}

TEST(CookieStoreSeal, RoundTripsAndRefusesAWrongKeyOrATamperedText) {
    // AES-256 takes a key of 32 bytes; the last check below uses 16 of the same letter to show
    // that the length alone is enough for a refusal.
    const QByteArray key(32, 'k');
    const QString sealed = CookieStore::seal(key, QByteArrayLiteral(R"({"a.com":"SID=secret"})"));
    ASSERT_TRUE(sealed.startsWith(QLatin1String(CookieStore::kProtectedMark)));
    EXPECT_FALSE(sealed.contains(QLatin1String("secret")));
    // Repeating a nonce under one key breaks GCM, so sealing the same text twice must give
    // different results.
    EXPECT_NE(sealed, CookieStore::seal(key, QByteArrayLiteral(R"({"a.com":"SID=secret"})"))) << "a fresh nonce each time";
    EXPECT_EQ(CookieStore::open(key, sealed), QByteArrayLiteral(R"({"a.com":"SID=secret"})"));
    EXPECT_FALSE(CookieStore::open(QByteArray(32, 'x'), sealed));
    QString tampered = sealed;
    const qsizetype at = tampered.size() - 5;
    // Swaps in a letter that surely differs from the one there: an A becomes B, anything else
    // becomes A. The length stays the same, so only the content can give the change away.
    tampered[at] = tampered[at] == u'A' ? u'B' : u'A';
    EXPECT_FALSE(CookieStore::open(key, tampered));
    // The mark is followed by two characters, too few to hold a nonce and a tag.
    EXPECT_FALSE(CookieStore::open(key, QStringLiteral("aes256gcm:!!")));
    EXPECT_FALSE(CookieStore::open(QByteArray(16, 'k'), sealed));
}

TEST_F(CookieStoreTest, AStoredValueThatIsNotAnObjectOfTextsIsIgnored) {
    CookieStore &store = CookieStore::instance();
    // Put in memory first, so that a load which emptied the map before it had checked the stored
    // text would lose this cookie and fail.
    store.setForUrl(QStringLiteral("https://example.com/"), QStringLiteral("keep=1"));
    // An array, a bare string, text that is no JSON and a null: none is an object, so each load
    // must leave memory as it was.
    for (const char *bad : {"[1,2]", "\"text\"", "not json", "null"}) {
        prefs->setString(QLatin1String(CookieStore::kPrefsKey), QString::fromLatin1(bad));
        runSync(store.load());
        EXPECT_EQ(store.forUrl(QStringLiteral("https://example.com/")), QStringLiteral("keep=1")) << bad;
        EXPECT_EQ(store.size(), 1) << bad;
    }
}

TEST_F(CookieStoreTest, ClearAllEmptiesMemory) {
    CookieStore &store = CookieStore::instance();
    store.setForUrl(QStringLiteral("https://example.com/"), QStringLiteral("a=1"));
    store.clearAll();
    EXPECT_EQ(store.size(), 0);
    EXPECT_FALSE(store.forUrl(QStringLiteral("https://example.com/")));
}
