/*
 * Checks how the settings store fills itself from the preferences file, which values it puts right
 * on the way, and what it writes back; the theme notifier is tested at the end. Most tests put raw
 * values into the file, run load() on a new store, and reopen the file after save() to see what
 * arrived. load() takes the process-wide preferences instance and also sets the language of the
 * texts, so the fixture installs and resets both, along with the environment variables that decide
 * the folders. The system locale is tested in child processes, each started with its own
 * environment.
 */
#include "providers/settings_store.h"

#include "core/preferences.h"
#include "providers/theme_notifier.h"
#include "support/event_loop.h"
#include "support/log_capture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zorbel;
using zorbel::test::runSync;

namespace {

// A user of their own: HOME, configuration and documents inside a temporary folder, and the
// preferences in a file there.
class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp() also skips the test's body, so no test goes on to write
        // outside a valid temporary folder.
        ASSERT_TRUE(tmp.isValid());
        home = tmp.filePath(QStringLiteral("home"));
        QDir().mkpath(home);
        // The order matters: TearDown() puts the values back by position, HOME first, then
        // USERPROFILE, then XDG_CONFIG_HOME.
        _saved = {qgetenv("HOME"), qgetenv("USERPROFILE"), qgetenv("XDG_CONFIG_HOME")};
        qputenv("HOME", QFile::encodeName(home));
        // With this unset the default download folder comes from HOME, which lies in the temporary
        // folder; tests that want a profile set it themselves.
        qunsetenv("USERPROFILE");
        qunsetenv("XDG_CONFIG_HOME");
        prefsPath = tmp.filePath(QStringLiteral("config/Zorbel/preferences.ini"));
        reopenPrefs();
        S::_lang = AppLang::ar;
    }
    void TearDown() override {
        Preferences::setInstance(nullptr);
        qputenv("HOME", _saved[0]);
        // An empty saved value is taken as unset, so a variable that was set to nothing before the
        // test is removed afterwards.
        if (_saved[1].isEmpty()) qunsetenv("USERPROFILE"); else qputenv("USERPROFILE", _saved[1]);
        if (_saved[2].isEmpty()) qunsetenv("XDG_CONFIG_HOME"); else qputenv("XDG_CONFIG_HOME", _saved[2]);
        S::_lang = AppLang::ar;
    }
    // Opens the same file with a new object, as the next run of the program would. Call it after
    // writing to the file behind the current object's back, or to check what a save left there.
    void reopenPrefs() {
        Preferences::setInstance(nullptr);
        prefs = std::make_shared<FilePreferences>(prefsPath);
        Preferences::setInstance(prefs);
    }
    // Where Qt places the documents folder when XDG_CONFIG_HOME is unset and the home holds no
    // user-dirs file that names another.
    QString documents() const { return home + QStringLiteral("/Documents"); }

    QTemporaryDir tmp;
    QString home;
    QString prefsPath;
    std::shared_ptr<FilePreferences> prefs;

private:
    std::array<QByteArray, 3> _saved;
};

} // namespace

// The values a store holds on its own, which are also what load() leaves for a missing or
// unreadable key. The download folder is the exception: it stays empty until load() chooses one.
TEST_F(SettingsStoreTest, HoldsTheDefaultsBeforeLoad) {
    SettingsStore s;
    EXPECT_EQ(s.downloadDir, QString());
    EXPECT_EQ(s.maxConcurrent, 3);
    EXPECT_EQ(s.connectionsPerDownload, 8);
    EXPECT_FALSE(s.clipboardMonitor);
    EXPECT_TRUE(s.isDark);
    EXPECT_EQ(s.language, AppLang::ar);
    EXPECT_EQ(s.proxyAddress, QString());
    EXPECT_TRUE(s.autoRetry);
    EXPECT_EQ(s.autoRetryMax, 3);
    EXPECT_TRUE(s.autoCategorize);
    EXPECT_TRUE(s.toastNotif);
    EXPECT_FALSE(s.soundNotif);
    EXPECT_TRUE(s.preventDuplicates);
    EXPECT_EQ(s.speedTestUrl, QString());
    EXPECT_TRUE(s.browserHomepage.startsWith(QLatin1String("https://")));
    EXPECT_FALSE(s.browserDesktopMode);
    EXPECT_TRUE(s.browserRememberLast);
    EXPECT_TRUE(s.browserJavaScript);
    EXPECT_FALSE(s.floatingWindow);
    EXPECT_EQ(s.maxTorrentConcurrent, 2);
    EXPECT_EQ(s.torrentMaxSpeedKbs, 0);
    EXPECT_EQ(s.torrentUploadLimitKbs, 0);
    EXPECT_TRUE(s.minimizeToTray);
    EXPECT_FALSE(s.startWithWindows);
    EXPECT_TRUE(s.quickAddHotkey);
    EXPECT_TRUE(s.browserIntegration);
    // load() supplies the preferences; until then save() has nowhere to write.
    EXPECT_EQ(s.prefs, nullptr);
}

TEST_F(SettingsStoreTest, SaveBeforeLoadWritesNothing) {
    SettingsStore s;
    s.maxConcurrent = 5;
    s.save();
    reopenPrefs();
    EXPECT_FALSE(prefs->contains(QStringLiteral("maxConcurrent")));
    // Counts the keys in the file itself, so a key written under some other name would show up
    // too.
    EXPECT_EQ(QSettings(prefsPath, QSettings::IniFormat).allKeys().size(), 0);
}

TEST_F(SettingsStoreTest, FirstStartMakesTheProfileDownloadFolder) {
    const QString profile = tmp.filePath(QStringLiteral("profile"));
    // The folder does not exist yet, so load() has to make the whole path down to
    // Downloads/Zorbel.
    qputenv("USERPROFILE", QFile::encodeName(profile));
    {
        SettingsStore s;
        runSync(s.load());
        EXPECT_EQ(s.downloadDir, profile + QStringLiteral("/Downloads/Zorbel"));
        EXPECT_TRUE(QFileInfo(s.downloadDir).isDir());
        // The file made to try out writing must be gone again once the folder is accepted.
        EXPECT_FALSE(QFile::exists(s.downloadDir + QStringLiteral("/.zorbel_write_check")));
    }
    // An empty USERPROFILE counts as unset: the home folder takes its place.
    qputenv("USERPROFILE", "");
    {
        // The first store was never saved, so the file still names no folder and the default is
        // worked out afresh.
        SettingsStore s;
        runSync(s.load());
        EXPECT_EQ(s.downloadDir, home + QStringLiteral("/Downloads/Zorbel"));
        EXPECT_TRUE(QFileInfo(s.downloadDir).isDir());
    }
    EXPECT_TRUE(QFileInfo(documents()).isDir()) << "the documents folder is created when missing";
}

// The check that the download folder can be written to writes nothing through a link planted in
// it, and leaves nothing behind.
TEST_F(SettingsStoreTest, TheWriteCheckNeverWritesThroughALink) {
    const QString folder = tmp.filePath(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString victim = tmp.filePath(QStringLiteral("victim.txt"));
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("the user's own");
    }
    // The link carries the very name the check is known to use, so a check that simply opened that
    // name for writing would empty the user's file.
    ASSERT_TRUE(QFile::link(victim, folder + QStringLiteral("/.zorbel_write_check")));
    // The folder itself comes back and not the fallback: a taken name does not make it count as
    // unwritable.
    EXPECT_EQ(runSync(SettingsStore::_validateWritable(folder, QStringLiteral("/fallback"))), folder);
    QFile file(victim);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("the user's own"));
    // The name begins with a dot, so it is listed only with the Hidden flag. The planted link must
    // be the single entry: neither removed nor joined by a file of the check's own.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral(".zorbel_write_check")});
}

// With neither a profile nor a home, the folder passed in is returned as it is; with a profile,
// Downloads/Zorbel is added to it, so /u/me gives /u/me/Downloads/Zorbel.
TEST_F(SettingsStoreTest, DefaultDownloadDirIsTheDocumentsFolderWithoutAProfile) {
    qunsetenv("USERPROFILE");
    qputenv("HOME", "");
    EXPECT_EQ(SettingsStore::_defaultDownloadDir(QStringLiteral("/docs")), QStringLiteral("/docs"));
    qputenv("USERPROFILE", "/u/me");
    EXPECT_EQ(SettingsStore::_defaultDownloadDir(QStringLiteral("/docs")), QStringLiteral("/u/me/Downloads/Zorbel"));
}

TEST_F(SettingsStoreTest, UnwritableFolderFallsBackToDocumentsWithItsLogLine) {
    // A folder below a plain file can never be created, whoever runs the test.
    const QString blocker = tmp.filePath(QStringLiteral("blocker"));
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    const QString wanted = blocker + QStringLiteral("/downloads");
    prefs->setString(QStringLiteral("downloadDir"), wanted);

    // Must exist before load(), which writes both expected lines: the one about the fallback and
    // the one naming the folder finally used.
    test::LogCapture log;
    SettingsStore s;
    runSync(s.load());
    EXPECT_EQ(s.downloadDir, documents());
    EXPECT_TRUE(log.contains(QStringLiteral("Download dir not writable: ") + wanted +
                             QStringLiteral(" — falling back to ") + documents()))
        << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Settings loaded. Download dir: ") + documents()));

    // The replacement is stored at the next save.
    s.save();
    reopenPrefs();
    EXPECT_EQ(prefs->getString(QStringLiteral("downloadDir")), documents());
}

// Connections are brought into 1 to 16 on loading, so 64 becomes 16 and -3 becomes 1. The stored
// 12 tasks at once and 40 retries come through untouched, although the provider's setter would
// hold the first to 8.
TEST_F(SettingsStoreTest, LoadClampsConnectionsPerDownloadOnly) {
    struct Case {
        qint64 stored;
        qint64 connections;
    };
    for (const Case c : {Case{0, 1}, Case{64, 16}, Case{-3, 1}, Case{1, 1}, Case{16, 16}, Case{9, 9}}) {
        prefs->setInt(QStringLiteral("connectionsPerDownload"), c.stored);
        prefs->setInt(QStringLiteral("maxConcurrent"), 12);
        prefs->setInt(QStringLiteral("autoRetryMax"), 40);
        SettingsStore s;
        runSync(s.load());
        EXPECT_EQ(s.connectionsPerDownload, c.connections) << c.stored;
        EXPECT_EQ(s.maxConcurrent, 12);
        EXPECT_EQ(s.autoRetryMax, 40);
    }
}

// The match is exact and minds the case: "FR" and the unknown "de" both give Arabic, as does an
// empty text. A stored value that fails to match does not fall back on the system's language; only
// a missing key does.
TEST_F(SettingsStoreTest, StoredLanguageByMemberNameElseArabic) {
    struct Case {
        const char *stored;
        AppLang lang;
    };
    for (const Case c : {Case{"fr", AppLang::fr}, Case{"en", AppLang::en}, Case{"ar", AppLang::ar},
                         Case{"de", AppLang::ar}, Case{"FR", AppLang::ar}, Case{"", AppLang::ar}}) {
        prefs->setString(QStringLiteral("language"), QString::fromLatin1(c.stored));
        S::_lang = AppLang::en;
        // The texts must start in a language other than the expected one, or the last check would
        // pass even if load() never switched them. English serves for the French and Arabic rows,
        // French for the English one.
        if (c.lang == AppLang::en) S::_lang = AppLang::fr;
        SettingsStore s;
        runSync(s.load());
        EXPECT_EQ(s.language, c.lang) << c.stored;
        EXPECT_EQ(S::_lang, c.lang) << "the loaded language becomes the texts' language";
    }
}

TEST_F(SettingsStoreTest, MissingLanguageComesFromTheDevice) {
    SettingsStore s;
    runSync(s.load());
    // Compared with the store's own detection and not with a fixed language, so the test holds
    // under any locale.
    EXPECT_EQ(s.language, SettingsStore::_deviceLang());
    EXPECT_EQ(S::_lang, s.language);
}

// French and Arabic are known by their language part in either case, so "FR_ca" gives French.
// Other names, "C" among them, give English, while a missing or empty name gives Arabic.
TEST(SettingsDeviceLang, LocaleNameTable) {
    struct Case {
        std::optional<QString> name;
        AppLang lang;
    };
    const Case cases[] = {
        {QStringLiteral("fr_FR"), AppLang::fr}, {QStringLiteral("fr"), AppLang::fr},
        {QStringLiteral("FR_ca"), AppLang::fr}, {QStringLiteral("en_US"), AppLang::en},
        {QStringLiteral("de_DE"), AppLang::en}, {QStringLiteral("C"), AppLang::en},
        {QStringLiteral("ar_EG"), AppLang::ar}, {QStringLiteral("AR"), AppLang::ar},
        {std::nullopt, AppLang::ar},            {QString(), AppLang::ar},
    };
    for (const Case &c : cases) EXPECT_EQ(SettingsStore::_langForLocaleName(c.name), c.lang) << c.name.value_or("<none>").toStdString();
}

// Run only as a child process of SystemLocaleDecidesTheLanguage, whose environment sets the locale.
TEST(SettingsDeviceLang, DISABLED_ChildReadsTheSystemLocale) {
    const QByteArray expected = qgetenv("ZORBEL_EXPECT_LANG");
    // Fails at once when the variable is missing, as when this test is started by hand and not by
    // its parent.
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(toString(SettingsStore::_deviceLang()), QString::fromLatin1(expected));
}

// The test program runs itself again for each locale, since the locale comes from the environment
// a process starts with and could not be switched reliably inside this one.
TEST(SettingsDeviceLang, SystemLocaleDecidesTheLanguage) {
    struct Case {
        const char *locale;
        const char *lang;
    };
    for (const Case c : {Case{"fr_FR.UTF-8", "fr"}, Case{"de_DE.UTF-8", "en"}, Case{"en_GB.UTF-8", "en"},
                         Case{"ar_EG.UTF-8", "ar"}}) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // LC_ALL overrides the other locale variables, so settings inherited from the machine
        // cannot change the result.
        env.insert(QStringLiteral("LC_ALL"), QString::fromLatin1(c.locale));
        env.insert(QStringLiteral("LANG"), QString::fromLatin1(c.locale));
        env.insert(QStringLiteral("ZORBEL_EXPECT_LANG"), QString::fromLatin1(c.lang));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=SettingsDeviceLang.DISABLED_ChildReadsTheSystemLocale"),
                     QStringLiteral("--gtest_also_run_disabled_tests")});
        ASSERT_TRUE(child.waitForFinished(30000));
        const QByteArray out = child.readAllStandardOutput();
        EXPECT_EQ(child.exitCode(), 0) << c.locale << "\n" << out.toStdString();
        // GoogleTest also exits with 0 when its filter matches nothing, so a renamed child test
        // would go unnoticed without this count.
        EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
    }
}

TEST_F(SettingsStoreTest, SaveWritesAll26KeysWithTheirKindsOwnerOnly) {
    // Stored before loading, so finding 7 after the save shows that the value passed through the
    // store and was not replaced by the default of 3.
    prefs->setInt(QStringLiteral("maxConcurrent"), 7);
    SettingsStore s;
    runSync(s.load());
    s.language = AppLang::fr;
    s.proxyAddress = QStringLiteral("10.0.0.1:8080");
    s.torrentUploadLimitKbs = 250;
    s.floatingWindow = true;
    s.save();

    // Read straight from the file, so the count also catches a key added or dropped without this
    // test being changed.
    const QStringList keys = QSettings(prefsPath, QSettings::IniFormat).allKeys();
    EXPECT_EQ(keys.size(), 26) << keys.join(u',').toStdString();

    reopenPrefs();
    const Preferences &p = *prefs;
    EXPECT_EQ(p.getString(QStringLiteral("downloadDir")), s.downloadDir);
    EXPECT_EQ(p.getInt(QStringLiteral("maxConcurrent")), 7);
    EXPECT_EQ(p.getInt(QStringLiteral("connectionsPerDownload")), 8);
    EXPECT_EQ(p.getString(QStringLiteral("language")), QStringLiteral("fr"));
    EXPECT_EQ(p.getString(QStringLiteral("proxyAddress")), QStringLiteral("10.0.0.1:8080"));
    EXPECT_EQ(p.getInt(QStringLiteral("torrentUploadLimitKbs")), 250);
    EXPECT_EQ(p.getBool(QStringLiteral("floatingWindow")), true);
    EXPECT_EQ(p.getBool(QStringLiteral("isDark")), true);
    EXPECT_EQ(p.getString(QStringLiteral("browserHomepage")), SettingsStore::defaultBrowserHomepage());
    // The optional is empty because the stored kind differs; a value of 0 would still count as
    // present and fail here.
    EXPECT_FALSE(p.getInt(QStringLiteral("isDark"))) << "a bool is not read as an integer";

    // Loading again gives back what was saved.
    SettingsStore again;
    runSync(again.load());
    EXPECT_EQ(again.language, AppLang::fr);
    EXPECT_TRUE(again.floatingWindow);
    EXPECT_EQ(again.torrentUploadLimitKbs, 250);

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(prefsPath).constData(), &st), 0);
    // The mask drops the file type bits. 0600 leaves reading and writing to the owner alone, and
    // 0700 below does the same for the folder, which also needs the right to enter it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(prefsPath).absolutePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SettingsStoreTest, AValueOfTheWrongKindLoadsAsTheDefault) {
    // Writes past the preferences object to get values it would not store itself. The letter
    // before the colon gives the kind, s for text and i for a whole number; "garbage" has none.
    QSettings raw(prefsPath, QSettings::IniFormat);
    raw.setValue(QStringLiteral("maxConcurrent"), QStringLiteral("s:twelve"));
    raw.setValue(QStringLiteral("autoRetry"), QStringLiteral("i:0"));
    raw.setValue(QStringLiteral("proxyAddress"), QStringLiteral("garbage"));
    // Puts the values on disk before the file is opened again.
    raw.sync();
    reopenPrefs();
    SettingsStore s;
    runSync(s.load());
    EXPECT_EQ(s.maxConcurrent, 3);
    // The stored whole number 0 is not taken as false: the kind does not fit, so the default of
    // true stays.
    EXPECT_TRUE(s.autoRetry);
    EXPECT_EQ(s.proxyAddress, QString());
}

TEST(ThemeNotifier, ToggleTwiceRestoresAndNotifiesTwice) {
    ThemeNotifier theme;
    EXPECT_TRUE(theme.isDark());
    int notified = 0;
    QObject::connect(&theme, &ThemeNotifier::changed, [&notified]() { ++notified; });
    theme.toggle();
    EXPECT_FALSE(theme.isDark());
    // The notifier also drives the process-wide theme, which this test leaves dark again after its
    // second toggle.
    EXPECT_FALSE(AppTheme::isDark);
    EXPECT_EQ(AppTheme::current().bg, AppTheme::light().bg);
    theme.toggle();
    EXPECT_TRUE(theme.isDark());
    EXPECT_TRUE(AppTheme::isDark);
    EXPECT_EQ(notified, 2);
    theme.setDark(true);
    EXPECT_EQ(notified, 3) << "setDark notifies even when the value stays";
}
