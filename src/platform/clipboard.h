#pragma once

#include <QString>

namespace zorbel {

// The desktop clipboard's text (needs a QGuiApplication; empty without one, and setText does
// nothing).
class Clipboard {
public:
    static QString text();
    static void setText(const QString &text);
};

} // namespace zorbel
