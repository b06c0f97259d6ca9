#include "services/cookie_store.h"

#include "core/preferences.h"
#include "support/event_loop.h"
#include "support/log_capture.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zorbel;
using zorbel::test::runSync;

namespace {

class CookieStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        path = tmp.filePath(QStringLiteral("prefs.ini"));
        reopen();
        CookieStore::instance().clearAll();
    }
    void TearDown() override {
        CookieStore::instance().clearAll();
        Preferences::setInstance(nullptr);
    }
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
    EXPECT_EQ(store.forUrl(QStringLiteral("https://m.youtube.com/")), QStringLiteral("SID=secret-value; HSID=abc"));
    EXPECT_EQ(store.forUrl(QStringLiteral("https://music.youtube.com/x")), QStringLiteral("SID=secret-value; HSID=abc"));
    EXPECT_FALSE(store.forUrl(QStringLiteral("https://example.com/")));
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral("CookieStore: saved cookies for youtube.com")});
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
    for (const char *url : {"", "not a url at all", "file:///etc/passwd", "mailto:someone", "http://[::1"})
        EXPECT_FALSE(store.forUrl(QString::fromLatin1(url))) << url;
    store.setForUrl(QStringLiteral("no host"), QStringLiteral("b=2"));
    EXPECT_EQ(store.size(), 1);
}

TEST_F(CookieStoreTest, LoadReadsTheStoredObjectAndSurvivesARestart) {
    CookieStore &store = CookieStore::instance();
    store.setForUrl(QStringLiteral("https://www.instagram.com/p/1"), QStringLiteral("sessionid=1"));
    store.setForUrl(QStringLiteral("https://drive.google.com/"), QStringLiteral("NID=2"));
    reopen();
    store.clearAll();
    EXPECT_FALSE(store.forUrl(QStringLiteral("https://instagram.com/")));

    prefs->setString(QLatin1String(CookieStore::kPrefsKey), QStringLiteral(R"({"instagram.com":"sessionid=1","google.com":"NID=2"})"));
    runSync(store.load());
    EXPECT_EQ(store.forUrl(QStringLiteral("https://instagram.com/")), QStringLiteral("sessionid=1"));
    EXPECT_EQ(store.forUrl(QStringLiteral("https://docs.google.com/")), QStringLiteral("NID=2"));
}

TEST_F(CookieStoreTest, AStoredValueThatIsNotAnObjectOfTextsIsIgnored) {
    CookieStore &store = CookieStore::instance();
    store.setForUrl(QStringLiteral("https://example.com/"), QStringLiteral("keep=1"));
    for (const char *bad : {"[1,2]", "\"text\"", "not json", R"({"a.com": 5})", "null"}) {
        prefs->setString(QLatin1String(CookieStore::kPrefsKey), QString::fromLatin1(bad));
        runSync(store.load());
        EXPECT_EQ(store.forUrl(QStringLiteral("https://example.com/")), QStringLiteral("keep=1")) << bad;
        EXPECT_EQ(store.size(), 1) << bad;
    }
}

TEST_F(CookieStoreTest, ClearAllEmptiesMemoryAndTheStoredObject) {
    CookieStore &store = CookieStore::instance();
    store.setForUrl(QStringLiteral("https://example.com/"), QStringLiteral("a=1"));
    store.clearAll();
    EXPECT_EQ(store.size(), 0);
    reopen();
    EXPECT_EQ(prefs->getString(QLatin1String(CookieStore::kPrefsKey)), QStringLiteral("{}"));
    runSync(store.load());
    EXPECT_FALSE(store.forUrl(QStringLiteral("https://example.com/")));
}
