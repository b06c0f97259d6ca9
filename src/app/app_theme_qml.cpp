/*
 * Passes the theme announcement on as its own notify signal, which makes QML read the colours
 * again, and turns the gradients' fixed arrays into lists QML can use.
 */
#include "app/app_theme_qml.h"

namespace zorbel {

AppThemeQml::AppThemeQml(QObject *parent) : QObject(parent) {
    connect(AppTheme::notifier(), &ThemeAnnouncer::changed, this, &AppThemeQml::changed);
}

QVariantList AppThemeQml::headerGradient() const {
    QVariantList stops;
    for (QRgb value : AppTheme::current().headerGradient) stops.append(c(value));
    return stops;
}

QVariantList AppThemeQml::brandGradient() const {
    QVariantList stops;
    for (QRgb value : AppTheme::brandGradient) stops.append(c(value));
    return stops;
}

} // namespace zorbel
