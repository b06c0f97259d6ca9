#include "app/app_theme.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QMetaProperty>

#include <algorithm>
#include <cmath>

#include "app/app_theme_qml.h"
#include "app/speed_chart.h"

using namespace zorbel;

namespace {

// The WCAG contrast ratio of two opaque colours (1 to 21).
double contrast(QRgb a, QRgb b) {
    const auto luminance = [](QRgb c) {
        const auto channel = [](int v) {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Main text reads at the enhanced level (7:1) on every background a screen puts it on, secondary
// text at the normal level (4.5:1), and hints stay visible (2:1) yet below the secondary text, in
// both themes.
TEST(AppTheme, TextIsReadableOnEveryBackgroundOfBothThemes) {
    const struct {
        const char *name;
        QRgb ThemePalette::*field;
    } backgrounds[] = {{"bg", &ThemePalette::bg},
                       {"surface", &ThemePalette::surface},
                       {"card", &ThemePalette::card},
                       {"appBar", &ThemePalette::appBar}};
    for (const ThemePalette *palette : {&AppTheme::dark(), &AppTheme::light()}) {
        SCOPED_TRACE(palette == &AppTheme::dark() ? "dark" : "light");
        for (const auto &b : backgrounds) {
            SCOPED_TRACE(b.name);
            const QRgb under = palette->*b.field;
            EXPECT_GE(contrast(palette->textPrimary, under), 7.0);
            EXPECT_GE(contrast(palette->textSecondary, under), 4.5);
            EXPECT_GE(contrast(palette->textHint, under), 2.0);
            EXPECT_LT(contrast(palette->textHint, under), contrast(palette->textSecondary, under));
        }
        // The header gradient ends in the page background, so the header runs into the page.
        EXPECT_EQ(palette->headerGradient[2], palette->bg);
    }
    // What is secondary in one theme is the hint of the other.
    EXPECT_EQ(AppTheme::dark().textSecondary, AppTheme::light().textHint);
    EXPECT_EQ(AppTheme::dark().textHint, AppTheme::light().textSecondary);
}

// What QML reads is the palette of the theme in force: every named colour follows the switch (each
// switch announced once), the fixed colours and the brand gradient stay.
TEST(AppTheme, QmlColoursFollowTheSwitch) {
    const struct {
        const char *name;
        QRgb ThemePalette::*field;
    } named[] = {{"bg", &ThemePalette::bg},
                 {"surface", &ThemePalette::surface},
                 {"card", &ThemePalette::card},
                 {"border", &ThemePalette::border},
                 {"textPrimary", &ThemePalette::textPrimary},
                 {"textSecondary", &ThemePalette::textSecondary},
                 {"textHint", &ThemePalette::textHint},
                 {"appBar", &ThemePalette::appBar}};
    const auto colours = [](const QVariantList &list) {
        QList<QColor> out;
        for (const QVariant &v : list) out << v.value<QColor>();
        return out;
    };
    const auto palette = [](const ThemePalette &p) {
        return QList<QColor>{QColor::fromRgba(p.headerGradient[0]), QColor::fromRgba(p.headerGradient[1]),
                             QColor::fromRgba(p.headerGradient[2])};
    };

    AppThemeQml theme;
    int announced = 0;
    QObject::connect(&theme, &AppThemeQml::changed, [&announced] { ++announced; });
    QHash<QByteArray, QVariant> fixedInDark;
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        AppTheme::setDark(dark);
        const ThemePalette &p = dark ? AppTheme::dark() : AppTheme::light();
        EXPECT_EQ(theme.isDark(), dark);
        for (const auto &c : named) EXPECT_EQ(theme.property(c.name).value<QColor>(), QColor::fromRgba(p.*c.field)) << c.name;
        EXPECT_EQ(colours(theme.headerGradient()), palette(p));
        // Every constant property (the fixed colours, the brand gradient) reads the same in both.
        const QMetaObject *meta = theme.metaObject();
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            if (!property.isConstant()) continue;
            if (dark) fixedInDark.insert(property.name(), property.read(&theme));
            else EXPECT_EQ(property.read(&theme), fixedInDark.value(property.name())) << property.name();
        }
    }
    EXPECT_EQ(announced, 2);
    EXPECT_TRUE(fixedInDark.contains("primary") && fixedInDark.contains("brandGradient"));
    // The brand gradient runs from the dark brand colour through the brand colour to the accent.
    EXPECT_EQ(colours(theme.brandGradient()),
              (QList<QColor>{theme.primaryDark(), theme.primary(), theme.accent()}));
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
