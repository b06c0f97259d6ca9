/*
 * Connects the home screen to the update check, the updater, the desktop and the stored
 * preferences. A check leaves its result in lastUpdate(), and runUpdate works from that, so it
 * answers false until a check has found something. The asynchronous calls answer through a guarded
 * callback. While a fake is set, the check, the run and the installer offer answer from a zero
 * timer and leave the real services alone.
 */
#include "app/home_qml.h"

#include <QTimer>

#include "app/guarded_callback.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/preferences.h"
#include "desktop/app_updater.h"
#include "desktop/shell_service.h"
#include "desktop/update_checker.h"

namespace zorbel {

namespace {

// The info is taken by value, so the coroutine owns its copy and a later check can replace
// lastUpdate() while the run is still going on. A throw is answered like a failed run, with false.
QCoro::Task<void> answerRun(GuardedCallback done, UpdateInfo info) {
    bool ok = false;
    try {
        ok = co_await AppUpdater::instance().run(std::move(info));
    } catch (...) {
        ok = false;
    }
    done({QJSValue(ok)});
}

// Kept from the last check, so that runUpdate hands the updater the whole UpdateInfo.
std::optional<UpdateInfo> &lastUpdate() {
    static std::optional<UpdateInfo> info;
    return info;
}

QCoro::Task<void> checkAndKeep(GuardedCallback done) {
    std::optional<UpdateInfo> info;
    try {
        info = co_await UpdateChecker::check();
    } catch (...) {
        info.reset();
    }
    // Stored even when empty: a check that finds nothing or fails also drops the update found
    // before it, and runUpdate then has nothing to run.
    lastUpdate() = info;
    if (!info) {
        done();
        co_return;
    }
    done({QJSValue(info->version), QJSValue(info->url), QJSValue(info->setup.has_value())});
}

} // namespace

HomeQml &HomeQml::instance() {
    static HomeQml home;
    return home;
}

HomeQml::HomeQml() {
    connect(&AppUpdater::instance(), &AppUpdater::progressChanged, this, &HomeQml::updateProgressChanged);
}

QVariantMap HomeQml::updateProgress() const {
    const UpdateProgress p = AppUpdater::instance().progress();
    QVariantMap map{{QStringLiteral("stage"), toString(p.stage)},
                    {QStringLiteral("received"), double(p.received)},
                    {QStringLiteral("total"), double(p.total)}};
    // The key is left out when there is no fraction, which QML reads as undefined.
    if (const auto f = p.fraction()) map.insert(QStringLiteral("fraction"), *f);
    if (p.error) map.insert(QStringLiteral("error"), *p.error);
    return map;
}

void HomeQml::checkForUpdate(QObject *guard, const QJSValue &done) {
    GuardedCallback answer(guard, done);
    if (_faked) {
        const QVariantList info = _fakeUpdate.toList();
        QTimer::singleShot(0, this, [answer, info] {
            // An undefined fake gives an empty list, so the function is called without arguments,
            // just as the real check does when it finds no update.
            if (info.size() < 3) return answer();
            answer({QJSValue(info[0].toString()), QJSValue(info[1].toString()), QJSValue(info[2].toBool())});
        });
        return;
    }
    detach(checkAndKeep(std::move(answer)), QStringLiteral("update check"));
}

void HomeQml::runUpdate(QObject *guard, const QJSValue &done) {
    GuardedCallback answer(guard, done);
    if (_faked || !lastUpdate()) {
        QTimer::singleShot(0, this, [answer] { answer({QJSValue(false)}); });
        return;
    }
    detach(answerRun(std::move(answer), *lastUpdate()), QStringLiteral("update run"));
}

void HomeQml::showInstaller(const QString &path, QObject *guard, const QJSValue &done) {
    GuardedCallback answer(guard, done);
    if (_faked) {
        _shownInstallers << path;
        QTimer::singleShot(0, this, [answer] { answer({QJSValue(true)}); });
        return;
    }
    guarded::start(ShellService::openFolder(path), std::move(answer), QStringLiteral("installer folder"));
}

bool HomeQml::takeFirstStart() {
    auto prefs = Preferences::instance();
    const QString key = QString::fromLatin1(kGuideSeenKey);
    // Only a stored true counts as seen; a missing value or a stored false still makes this a
    // first start.
    if (prefs->getBool(key) == true) return false;
    prefs->setBool(key, true);
    prefs->flush();
    return true;
}

bool HomeQml::isUpdateSnoozed(const QString &version) const {
    const auto stored = Preferences::instance()->getString(QString::fromLatin1(kUpdateDismissedKey));
    return isSnoozed(stored ? QVariant(*stored) : QVariant(), version, Clock::nowMs());
}

void HomeQml::snoozeUpdate(const QString &version) {
    auto prefs = Preferences::instance();
    prefs->setString(QString::fromLatin1(kUpdateDismissedKey), version + u'|' + QString::number(Clock::nowMs()));
    prefs->flush();
}

// Anything but a string of exactly two pieces with the same version and a whole number counts as
// not snoozed, so the banner shows. With version "2.1" and stored "2.1|1000", a nowMs of 259200999
// gives 259199999 and is snoozed, while 259201000 gives exactly kSnoozeMs and is not.
bool HomeQml::isSnoozed(const QVariant &stored, const QString &version, qint64 nowMs) {
    if (!stored.isValid() || stored.isNull() || stored.typeId() != QMetaType::QString) return false;
    const QStringList pieces = stored.toString().split(u'|');
    if (pieces.size() != 2 || pieces[0] != version) return false;
    bool ok = false;
    const qint64 at = pieces[1].toLongLong(&ok);
    if (!ok) return false;
    return nowMs - at < kSnoozeMs;
}

QString HomeQml::appVersion() const { return UpdateChecker::runningVersion(); }

int HomeQml::realMs(int virtualMs) const { return Clock::realMs(std::chrono::milliseconds(virtualMs)); }

} // namespace zorbel
