#pragma once

// The user's settings for the running program: read once at start from the preferences, the
// download folder checked for writing, and every setting written back whenever one changes.

#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "l10n/strings.h"

namespace zorbel {

class Preferences;

class SettingsStore {
public:
    // The fields in storage order; each is stored under a preferences key of the same name.
    QString downloadDir;
    qint64 maxConcurrent = 3;
    qint64 connectionsPerDownload = 8;
    bool clipboardMonitor = false;
    bool isDark = true;
    AppLang language = AppLang::ar;
    QString proxyAddress;
    bool autoRetry = true;
    qint64 autoRetryMax = 3;
    bool autoCategorize = true;
    bool toastNotif = true;
    bool soundNotif = false;
    bool preventDuplicates = true;
    QString speedTestUrl;
    QString browserHomepage = defaultBrowserHomepage();
    bool browserDesktopMode = false;
    bool browserRememberLast = true;
    bool browserJavaScript = true;
    bool floatingWindow = false;
    qint64 maxTorrentConcurrent = 2;
    qint64 torrentMaxSpeedKbs = 0;
    qint64 torrentUploadLimitKbs = 0;
    bool minimizeToTray = true;
    bool startWithWindows = false;
    bool quickAddHotkey = true;
    bool browserIntegration = true;

    // The preferences store, set by load(); absent before.
    std::shared_ptr<Preferences> prefs;

    // Reads every setting, checks the download folder and sets the interface language.
    QCoro::Task<void> load();
    // Writes all 26 keys; nothing before load().
    void save();

    static QString defaultBrowserHomepage();

    // <profile>/Downloads/Zorbel, the profile being USERPROFILE when set and not empty, else HOME;
    // the documents folder when neither is set.
    static QString _defaultDownloadDir(const QString &documents);
    // Creates the folder and proves it writable with a probe file; the fallback when that fails.
    static QCoro::Task<QString> _validateWritable(QString folder, QString fallback);
    // The interface language of the system locale.
    static AppLang _deviceLang();
    // The language for a locale name (none: the name could not be read).
    static AppLang _langForLocaleName(const std::optional<QString> &name);
    // The user's documents folder, created when missing.
    static QString documentsFolder();
};

} // namespace zorbel
