#pragma once

// The desktop's tray (status notifier) icon with its menu.

#include <QIcon>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace zorbel {

class TrayIcon : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // (key, label) of each menu item, in order.
    using Menu = QList<QPair<QString, QString>>;

    // The desktop shows tray icons.
    virtual bool available() const = 0;
    virtual void show(const QIcon &icon, const Menu &menu) = 0;
    virtual void setToolTip(const QString &text) = 0;
    virtual QString toolTip() const = 0;
    virtual void remove() = 0;

    // The tray of this desktop: QSystemTrayIcon.
    static std::unique_ptr<TrayIcon> create();

signals:
    void menuTriggered(const QString &key);
    // The icon itself was clicked.
    void activated();
};

// QSystemTrayIcon (it needs a QApplication). assumeAvailable skips the desktop check.
class QtTrayIcon : public TrayIcon {
    Q_OBJECT
public:
    explicit QtTrayIcon(bool assumeAvailable = false, QObject *parent = nullptr);
    ~QtTrayIcon() override;

    bool available() const override;
    void show(const QIcon &icon, const Menu &menu) override;
    void setToolTip(const QString &text) override;
    QString toolTip() const override;
    void remove() override;

private:
    bool _assumeAvailable;
    std::unique_ptr<QSystemTrayIcon> _icon;
    std::unique_ptr<QMenu> _menu;
};

} // namespace zorbel
