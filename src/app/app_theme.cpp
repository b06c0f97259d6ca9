/*
 * Keeps the one theme flag and announces every setDark call, even one that changes nothing.
 */
#include "app/app_theme.h"

namespace zorbel {

bool AppTheme::isDark = true;

void AppTheme::setDark(bool dark) {
    isDark = dark;
    emit notifier()->changed();
}

ThemeAnnouncer *AppTheme::notifier() {
    static ThemeAnnouncer announcer;
    return &announcer;
}

} // namespace zorbel
