#pragma once

// The dark or light choice that the root of the user interface watches.

#include <QObject>

#include "app/app_theme.h"

namespace zorbel {

class ThemeNotifier : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isDark READ isDark NOTIFY changed)

public:
    explicit ThemeNotifier(QObject *parent = nullptr) : QObject(parent) {}

    bool isDark() const { return _isDark; }

    // Sets the choice and AppTheme::isDark, then notifies.
    Q_INVOKABLE void setDark(bool dark);
    Q_INVOKABLE void toggle() { setDark(!_isDark); }

signals:
    void changed();

private:
    bool _isDark = true;
};

} // namespace zorbel
