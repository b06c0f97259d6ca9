/*
 * Hands the dark flag to AppTheme before emitting changed(), so directly connected slots run after
 * the switch.
 */
#include "providers/theme_notifier.h"

namespace zorbel {

void ThemeNotifier::setDark(bool dark) {
    _isDark = dark;
    AppTheme::setDark(dark);
    emit changed();
}

} // namespace zorbel
