#include "app/keyboard_filter.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <vector>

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

// Whether the last press of the user was a key (rather than a pointer).
bool keyboardInUse = false;

bool isTabStop(const QQuickItem *item) {
    return item && item->activeFocusOnTab() && item->isVisible() && item->isEnabled();
}

// The popup an item is in, or the window's content for the items of the window itself.
QQuickItem *scopeOf(QQuickItem *item, QQuickWindow *window) {
    for (QQuickItem *p = item; p; p = p->parentItem())
        if (p->inherits("QQuickPopupItem")) return p;
    return window->contentItem();
}

void showAsKeyboardFocus(QQuickItem *item) {
    // A control draws its focus mark for a focus the keyboard gave (Tab, Backtab, a shortcut).
    const QVariant reason = item->property("focusReason");
    if (!reason.isValid()) return;
    const int r = reason.toInt();
    if (r == Qt::TabFocusReason || r == Qt::BacktabFocusReason || r == Qt::ShortcutFocusReason) return;
    item->setProperty("focusReason", QVariant::fromValue(Qt::TabFocusReason));
}

bool isInside(const QQuickItem *item, const QQuickItem *ancestor) {
    for (const QQuickItem *p = item; p; p = p->parentItem())
        if (p == ancestor) return true;
    return false;
}

// Keeps the keyboard's focus on a control of a window: when the focused control goes (its row
// removed or filtered out, a button swapped for another as the row's state changes, the control
// that opened a closed dialog gone meanwhile), the focus falls to what held it (or a list hands it
// to a row), where nothing is drawn and Tab would start from the top. A control that took the
// lost one's place takes the focus instead, once the frame is made: in the nearest part of the
// screen around the lost control that still has controls, the one at its place in their order
// (the next row's same button, the button that replaced it). A focus the keyboard moved is drawn
// as the keyboard's (a popup that closes gives the focus back to its opener with a reason of its
// own, which draws nothing).
class FocusKeeper : public QObject {
public:
    explicit FocusKeeper(QQuickWindow *window) : QObject(window), _window(window) {
        connect(window, &QQuickWindow::activeFocusItemChanged, this, &FocusKeeper::focusChanged);
        connect(window, &QQuickWindow::afterAnimating, this, &FocusKeeper::frame);
        focusChanged();
    }

private:
    // What held the last focused control of a scope, each with the control's place among the
    // controls inside it.
    struct Around {
        QPointer<QQuickItem> item;
        qsizetype place = 0;
        bool isView = false;
    };
    struct Held {
        QPointer<QQuickItem> scope;
        QPointer<QQuickItem> control;
        std::vector<Around> around;
    };

    Held *heldIn(QQuickItem *scope) {
        std::erase_if(_held, [](const Held &h) { return h.scope.isNull(); });
        for (Held &h : _held)
            if (h.scope == scope) return &h;
        return nullptr;
    }

    // The controls of a scope in Tab's order.
    std::vector<QQuickItem *> controlsOf(QQuickItem *scope) const {
        std::vector<QQuickItem *> found;
        QQuickItem *start = scope->nextItemInFocusChain(true);
        QQuickItem *at = start;
        for (int i = 0; at && i < 3000; ++i) {
            if (isTabStop(at) && scopeOf(at, _window) == scope && std::find(found.begin(), found.end(), at) == found.end())
                found.push_back(at);
            at = at->nextItemInFocusChain(true);
            if (at == start) break;
        }
        return found;
    }

    void remember(QQuickItem *control) {
        QQuickItem *scope = scopeOf(control, _window);
        Held *h = heldIn(scope);
        if (!h) {
            _held.push_back({scope, nullptr, {}});
            h = &_held.back();
        }
        h->control = control;
        h->around.clear();
        const auto controls = controlsOf(scope);
        const auto at = std::find(controls.begin(), controls.end(), control);
        for (QQuickItem *p = control->parentItem(); p; p = p->parentItem()) {
            const qsizetype place = std::count_if(controls.begin(), at, [p](QQuickItem *c) { return isInside(c, p); });
            h->around.push_back({p, place, p->inherits("QQuickItemView")});
            if (p == scope) break;
        }
    }

    void focusChanged() {
        QQuickItem *item = _window->activeFocusItem();
        if (isTabStop(item)) {
            remember(item);
            if (keyboardInUse) showAsKeyboardFocus(item);
            return;
        }
        QQuickItem *scope = item ? scopeOf(item, _window) : _window->contentItem();
        Held *h = heldIn(scope);
        if (!h || (!h->control.isNull() && h->control->hasActiveFocus())) return;
        // Only a focus that fell from the control to what held it, or that a list gave to one of
        // its rows; whether the control went is seen once the frame is made (a control on its way
        // out may still be shown here).
        const bool fell = !item || std::any_of(h->around.begin(), h->around.end(), [item](const Around &a) {
            return a.item == item || (a.isView && a.item && isInside(item, a.item));
        });
        if (!fell) return;
        _pending = true;
        _fallenTo = item;
        _window->update();
    }

    bool isLive(QQuickItem *control) const {
        return isTabStop(control) && control->window() == _window;
    }

    void frame() {
        // The new layout is made after this signal: the focus moves once it is.
        if (_pending) {
            _pending = false;
            QMetaObject::invokeMethod(this, &FocusKeeper::restore, Qt::QueuedConnection);
        }
    }

    void restore() {
        QQuickItem *item = _window->activeFocusItem();
        if (item != _fallenTo.data() || isTabStop(item)) return;
        QQuickItem *scope = item ? scopeOf(item, _window) : _window->contentItem();
        Held *h = heldIn(scope);
        if (!h || isLive(h->control)) return;
        // Within the list (or the popup) the lost control was in: the place of a whole screen
        // that went is another screen's, not the control's.
        const bool inPopup = scope != _window->contentItem();
        const bool inView = std::any_of(h->around.begin(), h->around.end(), [](const Around &a) { return a.isView; });
        if (!inPopup && !inView) return;
        const auto controls = controlsOf(scope);
        for (const Around &a : h->around) {
            if (a.item == scope) break;
            if (a.item.isNull() || !a.item->isVisible()) {
                if (a.isView) break;
                continue;
            }
            std::vector<QQuickItem *> inside;
            for (QQuickItem *c : controls)
                if (isInside(c, a.item)) inside.push_back(c);
            if (inside.empty()) {
                if (a.isView) break;
                continue;
            }
            QQuickItem *next = inside[std::min<size_t>(a.place, inside.size() - 1)];
            next->forceActiveFocus(keyboardInUse ? Qt::TabFocusReason : Qt::OtherFocusReason);
            return;
        }
    }

    QQuickWindow *_window;
    std::vector<Held> _held;
    bool _pending = false;
    QPointer<QQuickItem> _fallenTo;
};

// Up and Down on a button of a list's row: the button at the same place in the row above or
// below (a menu's entries keep their own keys).
bool moveBetweenRows(QQuickWindow *window, QKeyEvent *key) {
    if (key->type() != QEvent::KeyPress || (key->modifiers() & ~Qt::KeypadModifier)) return false;
    const int step = key->key() == Qt::Key_Down ? 1 : key->key() == Qt::Key_Up ? -1 : 0;
    if (step == 0) return false;
    QQuickItem *control = window->activeFocusItem();
    if (!isTabStop(control) || !control->inherits("QQuickAbstractButton")) return false;
    QQuickItem *row = nullptr;
    QQuickItem *view = nullptr;
    for (QQuickItem *p = control; p && !view; p = p->parentItem()) {
        if (p->inherits("QQuickPopupItem")) {
            if (p->parent() && p->parent()->inherits("QQuickMenu")) return false;
            break;
        }
        QQuickItem *parent = p->parentItem();
        if (parent && parent->parentItem() && parent->parentItem()->inherits("QQuickItemView")) {
            row = p;
            view = parent->parentItem();
        }
    }
    // Vertical lists only (ListView.Vertical is 2); a row of chips keeps Tab alone.
    if (!view || view->property("orientation").toInt() != 2) return false;
    const QVariant at = row->property("index");
    if (!at.isValid()) return false;
    const int index = at.toInt() + step;
    if (index < 0 || index >= view->property("count").toInt()) return true;
    auto rowAt = [view](int i) {
        QQuickItem *item = nullptr;
        QMetaObject::invokeMethod(view, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, i));
        return item;
    };
    QQuickItem *next = rowAt(index);
    if (!next) {
        // Not made yet: the list brings it in (ListView.Contain is 4).
        QMetaObject::invokeMethod(view, "positionViewAtIndex", Q_ARG(int, index), Q_ARG(int, 4));
        QMetaObject::invokeMethod(view, "forceLayout");
        next = rowAt(index);
    }
    if (!next) return true;
    auto controlsIn = [](QQuickItem *item) {
        std::vector<QQuickItem *> found;
        QQuickItem *start = item->nextItemInFocusChain(true);
        QQuickItem *c = start;
        for (int i = 0; c && i < 500; ++i) {
            if (isTabStop(c) && isInside(c, item) && std::find(found.begin(), found.end(), c) == found.end()) found.push_back(c);
            c = c->nextItemInFocusChain(true);
            if (c == start) break;
        }
        return found;
    };
    const auto here = controlsIn(row);
    const auto there = controlsIn(next);
    if (there.empty()) return true;
    const size_t place = std::find(here.begin(), here.end(), control) - here.begin();
    there[std::min(place, there.size() - 1)]->forceActiveFocus(Qt::TabFocusReason);
    return true;
}

void keepFocusIn(QQuickWindow *window) {
    if (!window || window->property("_zorbelFocusKept").toBool()) return;
    window->setProperty("_zorbelFocusKept", true);
    new FocusKeeper(window);
}

} // namespace

void KeyboardFilter::install() {
    static KeyboardFilter *filter = nullptr;
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (filter || !app) return;
    filter = new KeyboardFilter;
    filter->setParent(app);
    app->installEventFilter(filter);
    QObject::connect(app, &QGuiApplication::focusWindowChanged, filter,
                     [](QWindow *window) { keepFocusIn(qobject_cast<QQuickWindow *>(window)); });
    keepFocusIn(qobject_cast<QQuickWindow *>(QGuiApplication::focusWindow()));
}

bool KeyboardFilter::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::TouchBegin:
    case QEvent::TabletPress:
        keyboardInUse = false;
        return false;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        break;
    default:
        return false;
    }
    auto *window = qobject_cast<QQuickWindow *>(watched);
    if (!window) return false;
    if (event->type() == QEvent::KeyPress) {
        keepFocusIn(window);
        keyboardInUse = true;
    }
    auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) return tabInOwnOrder(window, key);
    if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) return moveBetweenRows(window, key);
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
