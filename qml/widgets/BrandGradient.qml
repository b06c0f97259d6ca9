import QtQuick
import Zorbel

// The brand gradient, left to right: dark teal, teal, light teal at 0, 0.5 and 1.
Gradient {
    orientation: Gradient.Horizontal
    GradientStop { position: 0.0; color: AppTheme.primaryDark }
    GradientStop { position: 0.5; color: AppTheme.primary }
    GradientStop { position: 1.0; color: AppTheme.accent }
}
