#pragma once

#include <QString>

namespace zorbel {

// The desktop clipboard's text (needs a QGuiApplication; empty without one).
class Clipboard {
public:
    static QString text();
};

} // namespace zorbel
