#pragma once

// The two themes of the application shell and the dark/light flag every screen reads.

#include <QColor>
#include <QObject>

namespace zorbel {

// One theme: the named colours the screens and the mini window draw with.
struct ThemeData {
    Q_GADGET
    Q_PROPERTY(bool dark MEMBER dark CONSTANT)
    Q_PROPERTY(QColor background MEMBER background CONSTANT)
    Q_PROPERTY(QColor surface MEMBER surface CONSTANT)
    Q_PROPERTY(QColor card MEMBER card CONSTANT)
    Q_PROPERTY(QColor border MEMBER border CONSTANT)
    Q_PROPERTY(QColor primary MEMBER primary CONSTANT)
    Q_PROPERTY(QColor accent MEMBER accent CONSTANT)
    Q_PROPERTY(QColor text MEMBER text CONSTANT)
    Q_PROPERTY(QColor textMuted MEMBER textMuted CONSTANT)
    Q_PROPERTY(QColor success MEMBER success CONSTANT)
    Q_PROPERTY(QColor warning MEMBER warning CONSTANT)
    Q_PROPERTY(QColor error MEMBER error CONSTANT)

public:
    bool dark = false;
    QColor background;
    QColor surface;
    QColor card;
    QColor border;
    QColor primary;
    QColor accent;
    QColor text;
    QColor textMuted;
    QColor success;
    QColor warning;
    QColor error;
};

class AppTheme {
public:
    static const ThemeData &light();
    static const ThemeData &dark();
    // The theme the screens draw with now: dark() while isDark, else light().
    static const ThemeData &current() { return isDark ? dark() : light(); }

    // Written by ThemeNotifier::setDark; read by every screen.
    static bool isDark;
};

} // namespace zorbel
