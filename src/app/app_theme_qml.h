#pragma once

// AppTheme as QML reads it (the singleton AppTheme of the module Zorbel): every named colour is a
// property that follows AppTheme::isDark, so bindings on them re-colour a live screen when the theme
// changes; the fixed colours are constants.

#include <QColor>
#include <QObject>
#include <QVariantList>

#include "app/app_theme.h"

namespace zorbel {

class AppThemeQml : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isDark READ isDark NOTIFY changed)
    Q_PROPERTY(QColor bg READ bg NOTIFY changed)
    Q_PROPERTY(QColor surface READ surface NOTIFY changed)
    Q_PROPERTY(QColor card READ card NOTIFY changed)
    Q_PROPERTY(QColor border READ border NOTIFY changed)
    Q_PROPERTY(QColor textPrimary READ textPrimary NOTIFY changed)
    Q_PROPERTY(QColor textSecondary READ textSecondary NOTIFY changed)
    Q_PROPERTY(QColor textHint READ textHint NOTIFY changed)
    Q_PROPERTY(QColor appBar READ appBar NOTIFY changed)
    // The three stops (0, 0.5, 1) of the header gradient, top-left to bottom-right.
    Q_PROPERTY(QVariantList headerGradient READ headerGradient NOTIFY changed)

    Q_PROPERTY(QColor primary READ primary CONSTANT)
    Q_PROPERTY(QColor primaryDark READ primaryDark CONSTANT)
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(QColor success READ success CONSTANT)
    Q_PROPERTY(QColor warning READ warning CONSTANT)
    Q_PROPERTY(QColor error READ error CONSTANT)
    Q_PROPERTY(QColor disabledFill READ disabledFill CONSTANT)
    Q_PROPERTY(QColor logoGlow READ logoGlow CONSTANT)
    Q_PROPERTY(QColor logoGlowOuter READ logoGlowOuter CONSTANT)
    // The three stops (0, 0.5, 1) of the brand gradient, left to right.
    Q_PROPERTY(QVariantList brandGradient READ brandGradient CONSTANT)
    // The widest the home screen's content and its sheets grow; bars span the window.
    Q_PROPERTY(int contentMaxWidth READ contentMaxWidth CONSTANT)

public:
    explicit AppThemeQml(QObject *parent = nullptr);

    bool isDark() const { return AppTheme::isDark; }
    QColor bg() const { return c(AppTheme::current().bg); }
    QColor surface() const { return c(AppTheme::current().surface); }
    QColor card() const { return c(AppTheme::current().card); }
    QColor border() const { return c(AppTheme::current().border); }
    QColor textPrimary() const { return c(AppTheme::current().textPrimary); }
    QColor textSecondary() const { return c(AppTheme::current().textSecondary); }
    QColor textHint() const { return c(AppTheme::current().textHint); }
    QColor appBar() const { return c(AppTheme::current().appBar); }
    QVariantList headerGradient() const;

    QColor primary() const { return c(AppTheme::primary); }
    QColor primaryDark() const { return c(AppTheme::primaryDark); }
    QColor accent() const { return c(AppTheme::accent); }
    QColor success() const { return c(AppTheme::success); }
    QColor warning() const { return c(AppTheme::warning); }
    QColor error() const { return c(AppTheme::error); }
    QColor disabledFill() const { return c(AppTheme::disabledFill); }
    QColor logoGlow() const { return c(AppTheme::logoGlow); }
    QColor logoGlowOuter() const { return c(AppTheme::logoGlowOuter); }
    QVariantList brandGradient() const;
    static constexpr int contentMaxWidth() { return 1100; }

signals:
    void changed();

private:
    static QColor c(QRgb value) { return QColor::fromRgba(value); }
};

} // namespace zorbel
