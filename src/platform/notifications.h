#pragma once

// Desktop notifications (toasts).

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace zorbel {

class Notifier {
public:
    virtual ~Notifier() = default;
    // The desktop has a notification service.
    virtual bool available() = 0;
    // Shows one notification; fails when the service refuses it.
    virtual QCoro::Task<void> notify(QString title, QString body) = 0;

    static std::unique_ptr<Notifier> create();
};

// The freedesktop notification service on the session bus (org.freedesktop.Notifications). The
// body may be read as markup by the server: it is escaped, so outside text shows as written.
class FreedesktopNotifier : public Notifier {
public:
    bool available() override;
    QCoro::Task<void> notify(QString title, QString body) override;

    // &, < and > as entities.
    static QString escapeBody(const QString &text);
};

} // namespace zorbel
