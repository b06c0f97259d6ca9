#include "platform/tray.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

namespace zorbel {

std::unique_ptr<TrayIcon> TrayIcon::create() { return std::make_unique<QtTrayIcon>(); }

QtTrayIcon::QtTrayIcon(bool assumeAvailable, QObject *parent) : TrayIcon(parent), _assumeAvailable(assumeAvailable) {}

QtTrayIcon::~QtTrayIcon() { remove(); }

bool QtTrayIcon::available() const { return _assumeAvailable || QSystemTrayIcon::isSystemTrayAvailable(); }

void QtTrayIcon::show(const QIcon &icon, const Menu &menu) {
    if (!_icon) {
        _icon = std::make_unique<QSystemTrayIcon>();
        connect(_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit activated();
        });
    }
    _menu = std::make_unique<QMenu>();
    for (const auto &[key, label] : menu) {
        if (key.isEmpty()) {
            _menu->addSeparator();
            continue;
        }
        QAction *action = _menu->addAction(label);
        // After the menu has finished with the click or key: a command may remove the icon and
        // this menu with it (Quit does), which must not happen inside the menu's own handling.
        connect(action, &QAction::triggered, this, [this, key = key]() { emit menuTriggered(key); }, Qt::QueuedConnection);
    }
    _icon->setIcon(icon);
    _icon->setContextMenu(_menu.get());
    _icon->show();
}

void QtTrayIcon::setToolTip(const QString &text) {
    if (_icon) _icon->setToolTip(text);
}

QString QtTrayIcon::toolTip() const { return _icon ? _icon->toolTip() : QString(); }

void QtTrayIcon::remove() {
    if (_icon) {
        _icon->hide();
        _icon->setContextMenu(nullptr);
    }
    _icon.reset();
    _menu.reset();
}

} // namespace zorbel
