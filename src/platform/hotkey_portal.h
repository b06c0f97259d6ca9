#pragma once

// The system-wide shortcut through the desktop portal's GlobalShortcuts interface (Wayland
// sessions): a shortcut session, the binding granted by the desktop, and its Activated signal.

#include <QDBusObjectPath>
#include <QObject>
#include <QVariantMap>

#include "core/async.h"
#include "platform/hotkey.h"

namespace zorbel {

class PortalHotkey : public QObject, public GlobalHotkey {
    Q_OBJECT
public:
    PortalHotkey();
    ~PortalHotkey() override;

    // The portal answers later: registering goes through bind.
    bool registerHotkey(const QString &sequence, std::function<void()> onTrigger, QString *error) override;
    QCoro::Task<QString> bind(QString sequence, std::function<void()> onTrigger) override;
    bool unregisterAll(QString *error) override;

private slots:
    void onActivated(const QDBusObjectPath &session, const QString &id, qulonglong timestamp, const QVariantMap &options);

private:
    static QCoro::Task<QVariantMap> awaitMap(Promise<QVariantMap> promise);

    QString _session;
    QString _id;
    std::function<void()> _onTrigger;
};

} // namespace zorbel
