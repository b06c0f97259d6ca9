#include "app/app_theme.h"

#include <gtest/gtest.h>

#include "app/app_theme_qml.h"
#include "app/speed_chart.h"

using namespace zorbel;

namespace {

struct NamedColour {
    const char *name;
    QRgb ThemePalette::*field;
    QRgb dark;
    QRgb light;
};

// The values the screens are drawn with, as the design fixes them.
TEST(AppTheme, NamedColoursOfBothThemes) {
    const NamedColour table[] = {
        {"bg", &ThemePalette::bg, 0xFF071110, 0xFFF0F8F7},
        {"surface", &ThemePalette::surface, 0xFF0E1C1A, 0xFFFFFFFF},
        {"card", &ThemePalette::card, 0xFF162A27, 0xFFDFF0EE},
        {"border", &ThemePalette::border, 0xFF1E3835, 0xFFB0D4D0},
        {"textPrimary", &ThemePalette::textPrimary, 0xFFE0F4F2, 0xFF102220},
        {"textSecondary", &ThemePalette::textSecondary, 0xFF7AAAA4, 0xFF3D6460},
        {"textHint", &ThemePalette::textHint, 0xFF3D6460, 0xFF7AAAA4},
        {"appBar", &ThemePalette::appBar, 0xFF091816, 0xFFD0ECEC},
    };
    for (const NamedColour &c : table) {
        EXPECT_EQ(AppTheme::dark().*c.field, c.dark) << c.name;
        EXPECT_EQ(AppTheme::light().*c.field, c.light) << c.name;
    }
    EXPECT_EQ(AppTheme::dark().textSecondary, AppTheme::light().textHint) << "secondary and hint swap";
    EXPECT_EQ(AppTheme::dark().textHint, AppTheme::light().textSecondary);
    EXPECT_EQ(AppTheme::dark().headerGradient, (std::array<QRgb, 3>{0xFF030808, 0xFF091816, 0xFF071110}));
    EXPECT_EQ(AppTheme::light().headerGradient, (std::array<QRgb, 3>{0xFFD0ECEC, 0xFFE4F5F3, 0xFFF0F8F7}));
}

TEST(AppTheme, FixedColoursAndTheBrandGradient) {
    EXPECT_EQ(AppTheme::primary, 0xFF0D9488u);
    EXPECT_EQ(AppTheme::primaryDark, 0xFF0F766Eu);
    EXPECT_EQ(AppTheme::accent, 0xFF2DD4BFu);
    EXPECT_EQ(AppTheme::success, 0xFF2DC98Au);
    EXPECT_EQ(AppTheme::warning, 0xFFC89A28u);
    EXPECT_EQ(AppTheme::error, 0xFFE04444u);
    EXPECT_EQ(AppTheme::disabledFill, 0xFF1E3835u);
    EXPECT_EQ(AppTheme::brandGradient, (std::array<QRgb, 3>{0xFF0F766E, 0xFF0D9488, 0xFF2DD4BF}));
    EXPECT_EQ(AppTheme::gradientStops, (std::array<double, 3>{0.0, 0.5, 1.0}));
}

// What QML reads follows the flag, and each switch is announced once.
TEST(AppTheme, QmlColoursFollowTheSwitch) {
    AppThemeQml theme;
    int announced = 0;
    QObject::connect(&theme, &AppThemeQml::changed, [&announced] { ++announced; });
    AppTheme::setDark(true);
    EXPECT_EQ(theme.surface(), QColor::fromRgba(0xFF0E1C1A));
    EXPECT_EQ(theme.textSecondary(), QColor::fromRgba(0xFF7AAAA4));
    AppTheme::setDark(false);
    EXPECT_EQ(theme.surface(), QColor(Qt::white));
    EXPECT_EQ(theme.textSecondary(), QColor::fromRgba(0xFF3D6460));
    EXPECT_EQ(theme.textHint(), QColor::fromRgba(0xFF7AAAA4));
    EXPECT_EQ(theme.headerGradient().value(2).value<QColor>(), QColor::fromRgba(0xFFF0F8F7));
    EXPECT_EQ(theme.primary(), QColor::fromRgba(0xFF0D9488)) << "fixed in both themes";
    EXPECT_EQ(announced, 2);
    AppTheme::setDark(true);
}

TEST(SpeedChart, TopOfTheVerticalAxis) {
    struct Case {
        QList<double> samples;
        double top;
    };
    const Case cases[] = {
        {{10, 20, 50}, 60},
        {{0, 0}, 1},
        {{}, 1},
        {{-5, -1}, 1},
        {{0.5}, 0.6},
    };
    for (const Case &c : cases) EXPECT_DOUBLE_EQ(SpeedChart::yMaxFor(c.samples), c.top) << c.samples.size();
}

} // namespace
