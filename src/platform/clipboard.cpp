/*
 * Reads and writes the desktop clipboard's text; both calls share one lookup, which gives null
 * when the running application is not a QGuiApplication, such as a plain QCoreApplication.
 */
#include "platform/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace zorbel {

namespace {

QClipboard *desktopClipboard() {
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) return nullptr;
    return QGuiApplication::clipboard();
}

} // namespace

QString Clipboard::text() {
    const QClipboard *clipboard = desktopClipboard();
    return clipboard ? clipboard->text() : QString();
}

void Clipboard::setText(const QString &text) {
    if (QClipboard *clipboard = desktopClipboard()) clipboard->setText(text);
}

} // namespace zorbel
