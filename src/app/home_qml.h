#pragma once

// What the home screen needs beyond the provider (the singleton Home of the module Zorbel): the
// update check and the updater's progress, the installer offer, the first-start guide and the
// snooze rule of the update banner with their preference keys, all on the Clock so tests can move
// time.
//
// Nothing downloaded is ever run: the installer offer shows the file in its folder.

#include <QJSValue>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

namespace zorbel {

class HomeQml : public QObject {
    Q_OBJECT
    // {stage: "idle"|"downloading"|"verifying"|"ready"|"failed", received, total, fraction}; the
    // fraction is undefined while the total is not known.
    Q_PROPERTY(QVariantMap updateProgress READ updateProgress NOTIFY updateProgressChanged)

public:
    static constexpr qint64 kSnoozeMs = 259'200'000; // 72 hours

    static HomeQml &instance();

    QVariantMap updateProgress() const;

    // Answers {version, url, hasSetup} for a newer version, or undefined (also on any failure).
    Q_INVOKABLE void checkForUpdate(QObject *guard, const QJSValue &done);
    // Downloads, verifies and hands over the installer of the last update found; answers true when
    // all happened.
    Q_INVOKABLE void runUpdate(QObject *guard, const QJSValue &done);
    // Shows a downloaded installer in its folder; answers when the desktop was asked.
    Q_INVOKABLE void showInstaller(const QString &path, QObject *guard, const QJSValue &done);

    // The preference keys of the home screen.
    static constexpr const char *kGuideSeenKey = "zorbel_guide_seen";
    static constexpr const char *kUpdateDismissedKey = "zorbel_update_dismissed";

    // True on the program's first start (the guide was never shown), false afterwards. The first
    // answer stores the guide as seen before it opens, so a guide closed at once stays seen.
    Q_INVOKABLE bool takeFirstStart();

    // The update banner's snooze: a version dismissed within the last 72 hours is not offered
    // again. Stored as "<version>|<ms>".
    Q_INVOKABLE bool isUpdateSnoozed(const QString &version) const;
    Q_INVOKABLE void snoozeUpdate(const QString &version);
    static bool isSnoozed(const QVariant &stored, const QString &version, qint64 nowMs);

    // The running program's version (the build's ZORBEL_VERSION unless a test set another).
    Q_INVOKABLE QString appVersion() const;

    // The real time of a wait on the Clock (a speed-up shortens it).
    Q_INVOKABLE int realMs(int virtualMs) const;

    // Tests: the check answers this instead of asking the site (undefined: no update), and the
    // installer offer records its path instead of asking the desktop.
    void setFakeUpdate(QVariant info) { _fakeUpdate = std::move(info); _faked = true; }
    void clearFake() { _faked = false; _fakeUpdate = {}; _shownInstallers.clear(); }
    QStringList shownInstallers() const { return _shownInstallers; }

signals:
    void updateProgressChanged();

private:
    HomeQml();

    bool _faked = false;
    QVariant _fakeUpdate;
    QStringList _shownInstallers;
};

} // namespace zorbel
