#include "app/keyboard_filter.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace zorbel {

namespace {

bool tabInOwnOrder(QQuickWindow *window, QKeyEvent *key) {
    if (key->type() != QEvent::KeyPress) return false;
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
    for (QQuickItem *item = window->activeFocusItem(); item; item = item->parentItem()) {
        if (!item->property("ownsTabOrder").toBool()) continue;
        QVariant moved;
        if (!QMetaObject::invokeMethod(item, "moveFocus", Q_RETURN_ARG(QVariant, moved), Q_ARG(QVariant, forward)))
            return false;
        return moved.toBool();
    }
    return false;
}

} // namespace

void KeyboardFilter::install() {
    static KeyboardFilter *filter = nullptr;
    if (filter || !qobject_cast<QGuiApplication *>(QCoreApplication::instance())) return;
    filter = new KeyboardFilter;
    filter->setParent(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(filter);
}

bool KeyboardFilter::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
    auto *window = qobject_cast<QQuickWindow *>(watched);
    if (!window) return false;
    auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) return tabInOwnOrder(window, key);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if (key->modifiers() & ~(Qt::KeypadModifier)) return false;
    QQuickItem *item = window->activeFocusItem();
    if (!item || !item->inherits("QQuickAbstractButton") || !item->isEnabled()) return false;
    // A button that gives Enter a meaning of its own (a preview's format chip: choose and
    // download) takes the key itself.
    if (item->property("ownEnterKey").toBool()) return false;
    // The button gets the Space key it knows: pressed on the press, clicked (and toggled) on the
    // release, as Space would.
    if (key->isAutoRepeat()) return true;
    QKeyEvent space(event->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(item, &space);
    return true;
}

} // namespace zorbel
