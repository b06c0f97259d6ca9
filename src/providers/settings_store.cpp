/*
 * Moves the settings between the fields of the store and the preferences. load() first settles the
 * download folder, probing it for writing, then overlays the stored values on the defaults and
 * sets the interface language. Only at its end does it keep the preferences object, which is what
 * enables save(). save() writes the whole set each time, so a key added to one of the two has to
 * be added to the other. The static helpers find the folders and the language used when nothing is
 * stored.
 */
#include "providers/settings_store.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <algorithm>

#include "core/preferences.h"

namespace zorbel {

namespace {

QString envValue(const char *name) { return qEnvironmentVariable(name); }

} // namespace

QString SettingsStore::defaultBrowserHomepage() { return QStringLiteral("https://search.brave.com/"); }

QString SettingsStore::_defaultDownloadDir(const QString &documents) {
    QString profile = envValue("USERPROFILE");
    // USERPROFILE comes first and HOME is the second choice; a variable that is set but empty
    // counts as missing. With only HOME=/home/u the result is /home/u/Downloads/Zorbel.
    if (profile.isEmpty()) profile = envValue("HOME");
    if (profile.isEmpty()) return documents;
    return QDir(profile).filePath(QStringLiteral("Downloads/Zorbel"));
}

// The strings are taken by value because a coroutine keeps its parameters in its own frame: a
// reference could outlive the caller's string if the task were suspended. The fallback is returned
// as given, without a probe of its own.
QCoro::Task<QString> SettingsStore::_validateWritable(QString folder, QString fallback) {
    // mkpath() also succeeds when the folder already exists, so success here does not yet show
    // that files can be created in it.
    bool ok = QDir().mkpath(folder);
    if (ok) {
        // A name of its own each time, made anew (O_EXCL): a fixed name would let a link planted
        // there in a folder that others may write to take the probe's write to another file.
        QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".zorbel_write_check-XXXXXX")));
        // The two bytes may only reach a buffer, so flush() is part of the test: a full disk can
        // show itself there and not in write().
        ok = probe.open() && probe.write("ok", 2) == 2 && probe.flush();
        probe.close();
        // remove() stands first so that it runs even after a failed write; the other way round, &&
        // would skip it. A folder in which the probe cannot be deleted counts as not writable.
        ok = probe.remove() && ok;
    }
    if (ok) co_return folder;
    qDebug().noquote() << QStringLiteral("Download dir not writable: ") + folder +
                              QStringLiteral(" — falling back to ") + fallback;
    co_return fallback;
}

AppLang SettingsStore::_langForLocaleName(const std::optional<QString> &name) {
    return languageOfLocale(name.value_or(QString()), AppLang::ar);
}

// The system locale's name has the form language_COUNTRY, such as en_US.
AppLang SettingsStore::_deviceLang() { return _langForLocaleName(QLocale::system().name()); }

QString SettingsStore::documentsFolder() {
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Qt returns an empty string when it cannot determine the location; the path is then built
    // from the home folder.
    if (documents.isEmpty()) documents = QDir::homePath() + QStringLiteral("/Documents");
    QDir().mkpath(documents);
    return documents;
}

QCoro::Task<void> SettingsStore::load() {
    auto p = Preferences::instance();
    const QString documents = documentsFolder();

    // A stored empty string is treated like a missing key, and both lead to the default folder.
    QString folder = p->getString(QStringLiteral("downloadDir")).value_or(QString());
    if (folder.isEmpty()) folder = _defaultDownloadDir(documents);
    // The field receives the folder that came out of the check, which may be the documents folder,
    // and that is the value a later save() stores.
    downloadDir = co_await _validateWritable(folder, documents);

    // These three readers leave the field alone when the key is absent, so the initial values in
    // the class serve as the defaults. They hold p by reference and so must be used before it is
    // moved away below.
    auto readInt = [&p](const char *key, qint64 &field) {
        if (auto v = p->getInt(QLatin1String(key))) field = *v;
    };
    auto readBool = [&p](const char *key, bool &field) {
        if (auto v = p->getBool(QLatin1String(key))) field = *v;
    };
    auto readText = [&p](const char *key, QString &field) {
        if (auto v = p->getString(QLatin1String(key))) field = *v;
    };

    readInt("maxConcurrent", maxConcurrent);
    readInt("connectionsPerDownload", connectionsPerDownload);
    readBool("clipboardMonitor", clipboardMonitor);
    readBool("isDark", isDark);
    readText("proxyAddress", proxyAddress);
    readBool("autoRetry", autoRetry);
    readInt("autoRetryMax", autoRetryMax);
    readBool("autoCategorize", autoCategorize);
    readBool("toastNotif", toastNotif);
    readBool("soundNotif", soundNotif);
    readBool("preventDuplicates", preventDuplicates);
    readText("speedTestUrl", speedTestUrl);
    readText("browserHomepage", browserHomepage);
    readBool("browserDesktopMode", browserDesktopMode);
    readBool("browserRememberLast", browserRememberLast);
    readBool("browserJavaScript", browserJavaScript);
    readBool("floatingWindow", floatingWindow);
    readInt("maxTorrentConcurrent", maxTorrentConcurrent);
    readInt("torrentMaxSpeedKbs", torrentMaxSpeedKbs);
    readInt("torrentUploadLimitKbs", torrentUploadLimitKbs);
    readBool("minimizeToTray", minimizeToTray);
    readBool("startWithWindows", startWithWindows);
    readBool("quickAddHotkey", quickAddHotkey);
    readBool("browserIntegration", browserIntegration);
    // Keeps a stored number within 1 to 16: 0 becomes 1 and 40 becomes 16. It has to follow the
    // read, which takes the value as stored.
    connectionsPerDownload = std::clamp<qint64>(connectionsPerDownload, 1, 16);

    if (auto stored = p->getString(QStringLiteral("language"))) {
        // A stored text that names no known language gives Arabic; the system's language is asked
        // for only when nothing is stored.
        language = appLangFromString(*stored).value_or(AppLang::ar);
    } else {
        language = _deviceLang();
    }
    S::setLanguage(language);

    // Assigned last: while load() is suspended or still reading, save() finds no preferences and
    // returns, so it cannot write defaults over stored values.
    prefs = std::move(p);
    qDebug().noquote() << QStringLiteral("Settings loaded. Download dir: ") + downloadDir;
}

void SettingsStore::save() {
    if (!prefs) return;
    Preferences &p = *prefs;
    p.setString(QStringLiteral("downloadDir"), downloadDir);
    p.setInt(QStringLiteral("maxConcurrent"), maxConcurrent);
    p.setInt(QStringLiteral("connectionsPerDownload"), connectionsPerDownload);
    p.setBool(QStringLiteral("clipboardMonitor"), clipboardMonitor);
    p.setBool(QStringLiteral("isDark"), isDark);
    // Stored as text, which load() turns back with appLangFromString().
    p.setString(QStringLiteral("language"), toString(language));
    p.setString(QStringLiteral("proxyAddress"), proxyAddress);
    p.setBool(QStringLiteral("autoRetry"), autoRetry);
    p.setInt(QStringLiteral("autoRetryMax"), autoRetryMax);
    p.setBool(QStringLiteral("autoCategorize"), autoCategorize);
    p.setBool(QStringLiteral("toastNotif"), toastNotif);
    p.setBool(QStringLiteral("soundNotif"), soundNotif);
    p.setBool(QStringLiteral("preventDuplicates"), preventDuplicates);
    p.setString(QStringLiteral("speedTestUrl"), speedTestUrl);
    p.setString(QStringLiteral("browserHomepage"), browserHomepage);
    p.setBool(QStringLiteral("browserDesktopMode"), browserDesktopMode);
    p.setBool(QStringLiteral("browserRememberLast"), browserRememberLast);
    p.setBool(QStringLiteral("browserJavaScript"), browserJavaScript);
    p.setBool(QStringLiteral("floatingWindow"), floatingWindow);
    p.setInt(QStringLiteral("maxTorrentConcurrent"), maxTorrentConcurrent);
    p.setInt(QStringLiteral("torrentMaxSpeedKbs"), torrentMaxSpeedKbs);
    p.setInt(QStringLiteral("torrentUploadLimitKbs"), torrentUploadLimitKbs);
    p.setBool(QStringLiteral("minimizeToTray"), minimizeToTray);
    p.setBool(QStringLiteral("startWithWindows"), startWithWindows);
    p.setBool(QStringLiteral("quickAddHotkey"), quickAddHotkey);
    p.setBool(QStringLiteral("browserIntegration"), browserIntegration);
    // Follows the last key, so that it covers the whole set.
    p.flush();
}

} // namespace zorbel
