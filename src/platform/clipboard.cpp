#include "platform/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace zorbel {

QString Clipboard::text() {
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) return {};
    const QClipboard *clipboard = QGuiApplication::clipboard();
    return clipboard ? clipboard->text() : QString();
}

} // namespace zorbel
