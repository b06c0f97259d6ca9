#pragma once

// The palette every screen and the mini window draw with: seven named colours with a dark and a
// light value, the fixed brand and status colours and the two gradients. The values are plain ARGB
// constants so that they can be checked without a window; AppThemeQml (app_theme_qml.h) gives them
// to QML as the singleton AppTheme.

#include <QColor>
#include <QObject>
#include <QRgb>

#include <array>

namespace zorbel {

// The colours that differ between the dark and the light theme.
struct ThemePalette {
    QRgb bg;            // page background
    QRgb surface;       // app bar, bottom bar, status bar, input fill
    QRgb card;          // cards, chips, dialogs, snack bars
    QRgb border;        // borders, dividers, progress track, neutral status
    QRgb textPrimary;   // main text
    QRgb textSecondary; // secondary text, icons
    QRgb textHint;      // hints, faint icons, close buttons
    std::array<QRgb, 3> headerGradient; // stops 0, 0.5, 1 from the top-left to the bottom-right corner
    QRgb appBar;        // the toolkit's app bar (pushed pages)

    QColor color(QRgb value) const { return QColor::fromRgba(value); }
};

// Announces a change of AppTheme::isDark.
class ThemeAnnouncer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void changed();
};

class AppTheme {
public:
    // Fixed colours, the same in both themes.
    static constexpr QRgb primary = 0xFF0D9488;     // brand; running downloads; selected chips; main buttons
    static constexpr QRgb primaryDark = 0xFF0F766E; // first stop of the brand gradient
    static constexpr QRgb accent = 0xFF2DD4BF;      // waiting downloads; update and clipboard banners
    static constexpr QRgb success = 0xFF2DC98A;     // completed; installer banner; active-count dot
    static constexpr QRgb warning = 0xFFC89A28;     // paused; failed update
    static constexpr QRgb error = 0xFFE04444;       // failed entries, error banners, clear completed

    // The fill of a GradientButton without an action: the dark border colour, in both themes.
    static constexpr QRgb disabledFill = 0xFF1E3835;
    // The two glows behind the logo.
    static constexpr QRgb logoGlow = 0xFF13C39A;
    static constexpr QRgb logoGlowOuter = 0xFF2FF0C0;

    // The brand gradient, left to right: primaryDark, primary, accent at 0, 0.5 and 1.
    static constexpr std::array<QRgb, 3> brandGradient = {primaryDark, primary, accent};
    static constexpr std::array<double, 3> gradientStops = {0.0, 0.5, 1.0};

    static constexpr ThemePalette darkPalette = {
        .bg = 0xFF071110,
        .surface = 0xFF0E1C1A,
        .card = 0xFF162A27,
        .border = 0xFF1E3835,
        .textPrimary = 0xFFE0F4F2,
        .textSecondary = 0xFF7AAAA4,
        .textHint = 0xFF3D6460,
        .headerGradient = {0xFF030808, 0xFF091816, 0xFF071110},
        .appBar = 0xFF091816,
    };
    static constexpr ThemePalette lightPalette = {
        .bg = 0xFFF0F8F7,
        .surface = 0xFFFFFFFF,
        .card = 0xFFDFF0EE,
        .border = 0xFFB0D4D0,
        .textPrimary = 0xFF102220,
        .textSecondary = 0xFF3D6460,
        .textHint = 0xFF7AAAA4,
        .headerGradient = {0xFFD0ECEC, 0xFFE4F5F3, 0xFFF0F8F7},
        .appBar = 0xFFD0ECEC,
    };

    static const ThemePalette &dark() { return darkPalette; }
    static const ThemePalette &light() { return lightPalette; }
    // The palette the screens draw with now.
    static const ThemePalette &current() { return isDark ? darkPalette : lightPalette; }

    // Dark or light; ThemeNotifier::setDark keeps it equal to the user's setting. Dark before the
    // first setDark of a run, as the notifier itself starts.
    static bool isDark;
    // Sets isDark and announces it on notifier().
    static void setDark(bool dark);
    static ThemeAnnouncer *notifier();
};

} // namespace zorbel
