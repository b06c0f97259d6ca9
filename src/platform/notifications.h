#pragma once

// Desktop notifications (toasts).

#include <QString>

#include <functional>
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

    // Called when the user clicks one of our notifications.
    std::function<void()> onActivated;

    static std::unique_ptr<Notifier> create();
};

// The freedesktop notification service on the session bus (org.freedesktop.Notifications). The
// body may be read as markup by the server: it is escaped, so outside text shows as written. Each
// notification names our desktop entry ("desktop-entry" hint) and offers the default action, so a
// click on it reaches onActivated.
class FreedesktopNotifier : public Notifier {
public:
    static constexpr const char *kDesktopEntry = "zorbel";

    FreedesktopNotifier();
    ~FreedesktopNotifier() override;
    bool available() override;
    QCoro::Task<void> notify(QString title, QString body) override;

    // &, < and > as entities.
    static QString escapeBody(const QString &text);

    struct Listener;

private:
    std::unique_ptr<Listener> _listener;
};

} // namespace zorbel
