#include "app/app_theme.h"

namespace zorbel {

bool AppTheme::isDark = true;

const ThemeData &AppTheme::light() {
    static const ThemeData t = [] {
        ThemeData d;
        d.dark = false;
        d.background = QColor(0xF5, 0xF6, 0xFA);
        d.surface = QColor(0xFF, 0xFF, 0xFF);
        d.card = QColor(0xFF, 0xFF, 0xFF);
        d.border = QColor(0xE2, 0xE5, 0xEE);
        d.primary = QColor(0x6C, 0x5C, 0xE7);
        d.accent = QColor(0x00, 0xB8, 0xD4);
        d.text = QColor(0x1E, 0x20, 0x2B);
        d.textMuted = QColor(0x6B, 0x70, 0x80);
        d.success = QColor(0x2E, 0xB8, 0x72);
        d.warning = QColor(0xF2, 0xA1, 0x00);
        d.error = QColor(0xE5, 0x48, 0x4D);
        return d;
    }();
    return t;
}

const ThemeData &AppTheme::dark() {
    static const ThemeData t = [] {
        ThemeData d;
        d.dark = true;
        d.background = QColor(0x0F, 0x11, 0x1A);
        d.surface = QColor(0x18, 0x1B, 0x27);
        d.card = QColor(0x20, 0x24, 0x33);
        d.border = QColor(0x2C, 0x31, 0x44);
        d.primary = QColor(0x8B, 0x7C, 0xFF);
        d.accent = QColor(0x22, 0xD3, 0xEE);
        d.text = QColor(0xEC, 0xEE, 0xF5);
        d.textMuted = QColor(0x9A, 0xA0, 0xB4);
        d.success = QColor(0x3D, 0xD6, 0x8C);
        d.warning = QColor(0xFF, 0xB7, 0x4D);
        d.error = QColor(0xFF, 0x6B, 0x6B);
        return d;
    }();
    return t;
}

} // namespace zorbel
