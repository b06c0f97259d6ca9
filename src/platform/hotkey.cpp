/*
 * Grabs a key combination for the whole desktop and runs a handler when it is pressed. The factory
 * picks the facility: X11 grabs when Qt offers an X connection, the desktop portal for other GUI
 * sessions, and a stub without a GUI application. On X11, registering turns the text into a key
 * symbol, modifiers and key codes, grabs them, and keeps a binding only when the server accepted
 * the whole set. The event filter later compares key presses with those bindings, and releasing
 * uses the values stored in them.
 */
#include "platform/hotkey.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QKeySequence>

#include <xcb/xcb.h>

#include "platform/hotkey_portal.h"

#include <cstdlib>
#include <vector>

namespace zorbel {

namespace {

constexpr xcb_keysym_t kNumLockSym = 0xff7f;

// A passive grab of one key with its modifiers on every root window of the X display, with the
// Caps Lock and Num Lock variants so the shortcut works whichever lock is on. Qt reads the X
// connection; the key presses reach us through a native event filter.
class X11Hotkey : public GlobalHotkey, private QAbstractNativeEventFilter {
public:
    explicit X11Hotkey(xcb_connection_t *connection) : _connection(connection) {
        // The filter needs a living application object; create() builds this class only after
        // finding one.
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~X11Hotkey() override {
        QString ignored;
        unregisterAll(&ignored);
        // The application may already be gone at this point, and the filter can be removed only
        // while it exists.
        if (QCoreApplication *app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
    }

    bool registerHotkey(const QString &sequence, std::function<void()> onTrigger, QString *error) override {
        auto fail = [error](const QString &why) {
            if (error) *error = why;
            return false;
        };
        const QKeySequence keys = QKeySequence::fromString(sequence, QKeySequence::PortableText);
        // A sequence may hold several strokes ("Ctrl+K, Ctrl+C" counts 2) or none when the text is
        // empty; a grab covers exactly one.
        if (keys.count() != 1) return fail(QStringLiteral("not a single key combination: ") + sequence);
        const QKeyCombination combination = keys[0];
        const int key = int(combination.key());
        xcb_keysym_t keysym = 0;
        // Latin letter and digit key symbols equal their ASCII codes, and the lower-case letter is
        // the unshifted symbol of its key: for V, 'a' + 21 gives 'v'. Shift is carried as a
        // modifier instead.
        if (key >= Qt::Key_A && key <= Qt::Key_Z) keysym = xcb_keysym_t('a' + (key - Qt::Key_A));
        else if (key >= Qt::Key_0 && key <= Qt::Key_9) keysym = xcb_keysym_t('0' + (key - Qt::Key_0));
        else return fail(QStringLiteral("only letter and digit keys can be grabbed: ") + sequence);
        uint16_t modifiers = 0;
        const Qt::KeyboardModifiers qtModifiers = combination.keyboardModifiers();
        if (qtModifiers & Qt::ControlModifier) modifiers |= XCB_MOD_MASK_CONTROL;
        if (qtModifiers & Qt::AltModifier) modifiers |= XCB_MOD_MASK_1;
        if (qtModifiers & Qt::ShiftModifier) modifiers |= XCB_MOD_MASK_SHIFT;
        // On X11 the Meta (Super) key is taken as Mod4 and Alt, above, as Mod1, the usual layout;
        // unlike Num Lock, these two are not looked up in the server's mapping.
        if (qtModifiers & Qt::MetaModifier) modifiers |= XCB_MOD_MASK_4;

        const std::vector<xcb_keycode_t> keycodes = keycodesOf(keysym);
        if (keycodes.empty()) return fail(QStringLiteral("the keyboard has no key for ") + sequence);
        const uint16_t numLock = numLockMask();
        // The server matches a grab's modifiers exactly, so a grab for Ctrl+Alt+V alone would miss
        // the press while Caps Lock is on. With a Num Lock bit there are four variants: none, Caps
        // Lock, Num Lock and both.
        std::vector<uint16_t> variants{0, XCB_MOD_MASK_LOCK};
        if (numLock) {
            variants.push_back(numLock);
            variants.push_back(uint16_t(numLock | XCB_MOD_MASK_LOCK));
        }

        Binding binding{modifiers, numLock, keycodes, {}, std::move(onTrigger)};
        std::vector<xcb_void_cookie_t> cookies;
        // Requests are sent first and checked afterwards. One root window, one key code and four
        // lock variants make four grabs; a symbol found on two key codes makes eight.
        for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(_connection)); it.rem; xcb_screen_next(&it)) {
            binding.roots.push_back(it.data->root);
            for (xcb_keycode_t keycode : keycodes)
                for (uint16_t variant : variants)
                    cookies.push_back(xcb_grab_key_checked(_connection, 1, it.data->root, uint16_t(modifiers | variant), keycode,
                                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
        bool held = false;
        int otherError = 0;
        // The loop goes on after a failure so that the outcome of each request is collected.
        // XCB_ACCESS means another client holds the same combination, and that reason wins over
        // other errors in the message.
        for (xcb_void_cookie_t cookie : cookies) {
            if (xcb_generic_error_t *e = xcb_request_check(_connection, cookie)) {
                if (e->error_code == XCB_ACCESS) held = true;
                else otherError = e->error_code;
                std::free(e);
            }
        }
        if (held || otherError) {
            // Nothing half-grabbed stays behind.
            ungrab(binding);
            if (held) return fail(sequence + QStringLiteral(" is already taken by another program"));
            return fail(QStringLiteral("the X server refused the key grab (error %1)").arg(otherError));
        }
        // Stored only after the whole set was granted, so a binding in the list stands for a
        // complete set of grabs.
        _bindings.push_back(std::move(binding));
        return true;
    }

    bool unregisterAll(QString *) override {
        for (const Binding &binding : _bindings) ungrab(binding);
        _bindings.clear();
        return true;
    }

private:
    struct Binding {
        uint16_t modifiers;
        // The Num Lock bit as it was when grabbing; release and matching use this value, so they
        // stay in step with the grabs even if the modifier mapping changes later.
        uint16_t numLock;
        std::vector<xcb_keycode_t> keycodes;
        std::vector<xcb_window_t> roots;
        std::function<void()> onTrigger;
    };

    void ungrab(const Binding &binding) {
        // Goes through the same roots, key codes and lock variants as registering did. When
        // numLock is 0 two variants repeat the others, and releasing a combination that is not
        // grabbed does nothing.
        for (xcb_window_t root : binding.roots)
            for (xcb_keycode_t keycode : binding.keycodes)
                for (uint16_t variant : {uint16_t(0), uint16_t(XCB_MOD_MASK_LOCK), binding.numLock,
                                         uint16_t(binding.numLock | XCB_MOD_MASK_LOCK)})
                    xcb_ungrab_key(_connection, keycode, root, uint16_t(binding.modifiers | variant));
        // The releases only sit in xcb's output buffer until flushed, and nothing after this call
        // is sure to send them.
        xcb_flush(_connection);
    }

    // Every key code whose mapping holds the key symbol.
    std::vector<xcb_keycode_t> keycodesOf(xcb_keysym_t keysym) {
        std::vector<xcb_keycode_t> found;
        const xcb_setup_t *setup = xcb_get_setup(_connection);
        // X key codes lie between 8 and 255, so the count is at most 248 and fits the request's
        // 8-bit field.
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t *reply = xcb_get_keyboard_mapping_reply(
            _connection, xcb_get_keyboard_mapping(_connection, setup->min_keycode, uint8_t(count)), nullptr);
        if (!reply) return found;
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply);
        const int perCode = reply->keysyms_per_keycode;
        for (int code = 0; code < count; ++code) {
            for (int i = 0; i < perCode; ++i) {
                // The reply is one flat table with perCode symbols for each key code. With
                // min_keycode 8 and 7 symbols per code, index 47 covers entries 329 to 335 and
                // stands for key code 55.
                if (syms[code * perCode + i] == keysym) {
                    found.push_back(xcb_keycode_t(setup->min_keycode + code));
                    // One match is enough: a symbol listed in several columns must not add its key
                    // code twice.
                    break;
                }
            }
        }
        // xcb replies are allocated with malloc and belong to the caller; the symbol pointer
        // points into this block, so it is freed only after the scan.
        std::free(reply);
        return found;
    }

    // The modifier bit Num Lock sets, from the server's modifier mapping (0 when no key has it).
    uint16_t numLockMask() {
        const std::vector<xcb_keycode_t> numLockCodes = keycodesOf(kNumLockSym);
        if (numLockCodes.empty()) return 0;
        xcb_get_modifier_mapping_reply_t *reply =
            xcb_get_modifier_mapping_reply(_connection, xcb_get_modifier_mapping(_connection), nullptr);
        if (!reply) return 0;
        const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(reply);
        const int perModifier = reply->keycodes_per_modifier;
        uint16_t mask = 0;
        // The table has eight rows in the order Shift, Lock, Control, Mod1 to Mod5. A Num Lock key
        // found in row 4 gives 1 << 4 = 0x10, which is Mod2. Unused slots hold 0, hence the test
        // for code 0, and the first row that matches ends the search.
        for (int modifier = 0; modifier < 8 && !mask; ++modifier)
            for (int i = 0; i < perModifier && !mask; ++i)
                for (xcb_keycode_t code : numLockCodes)
                    if (code != 0 && codes[modifier * perModifier + i] == code) mask = uint16_t(1u << modifier);
        std::free(reply);
        return mask;
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override {
        if (eventType != "xcb_generic_event_t") return false;
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        // The high bit of the type only marks events sent through SendEvent, so it is masked out
        // before comparing.
        if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
        const auto *press = reinterpret_cast<const xcb_key_press_event_t *>(event);
        for (const Binding &binding : _bindings) {
            // Removes the lock bits, and through 0xff the mouse button bits above the eight
            // modifiers. Ctrl+Alt+V with both locks on arrives as 0x1e (Control 0x04, Mod1 0x08,
            // Caps Lock 0x02, Num Lock 0x10) and becomes 0x0c, the stored value.
            const uint16_t state = uint16_t(press->state & ~(XCB_MOD_MASK_LOCK | binding.numLock) & 0xff);
            if (state != binding.modifiers) continue;
            bool key = false, root = false;
            for (xcb_keycode_t keycode : binding.keycodes) key = key || keycode == press->detail;
            for (xcb_window_t window : binding.roots) root = root || window == press->root;
            if (!key || !root) continue;
            // The handler may release the shortcut: it runs on its own copy.
            const std::function<void()> onTrigger = binding.onTrigger;
            if (onTrigger) onTrigger();
            // True keeps Qt from handling the press further. The loop must end here, because the
            // handler may have cleared _bindings.
            return true;
        }
        return false;
    }

    xcb_connection_t *_connection;
    std::vector<Binding> _bindings;
};

} // namespace

std::unique_ptr<GlobalHotkey> GlobalHotkey::create() {
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        // Qt gives this interface only when the program runs on an X11 platform plugin; on Wayland
        // it is null and the portal is used.
        if (auto *x11 = app->nativeInterface<QNativeInterface::QX11Application>()) {
            if (xcb_connection_t *connection = x11->connection()) return std::make_unique<X11Hotkey>(connection);
        }
        return std::make_unique<PortalHotkey>();
    }
    return std::make_unique<UnavailableHotkey>();
}

// The default for facilities that answer at once: it registers directly and turns the result into
// text. Empty text means success, so a failure without a reason gets a general one.
QCoro::Task<QString> GlobalHotkey::bind(QString sequence, std::function<void()> onTrigger) {
    QString error;
    if (registerHotkey(sequence, std::move(onTrigger), &error)) co_return QString();
    co_return error.isEmpty() ? QStringLiteral("registration failed") : error;
}

bool UnavailableHotkey::registerHotkey(const QString &, std::function<void()>, QString *error) {
    if (error) *error = QStringLiteral("system-wide shortcuts are not available on this desktop");
    return false;
}

bool UnavailableHotkey::unregisterAll(QString *) { return true; }

} // namespace zorbel
