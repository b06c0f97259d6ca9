#pragma once

// The quick-add hotkey (Ctrl + Alt + V): takes a link from the clipboard from anywhere.

#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace zorbel {

class GlobalHotkey;

class QuickAddService {
public:
    static constexpr const char *kSequence = "Ctrl+Alt+V";

    static QuickAddService &instance();
    explicit QuickAddService(std::unique_ptr<GlobalHotkey> hotkey);
    ~QuickAddService();

    // Stores the receiver, releases every registered hotkey, and registers it when enabled.
    QCoro::Task<void> init(bool enabled, std::function<void(QString)> receiver);
    // Registers or releases the hotkey when the value differs from the state; a failure logs
    // "Quick-add shortcut could not be registered: ..." (or "released") and leaves it off.
    QCoro::Task<void> setEnabled(bool enabled);
    bool isRegistered() const { return _registered; }

    // What the hotkey does: the trimmed clipboard text read, the window brought forward (out of the
    // mini form, restored, shown, pulled into a work area, focused), then the receiver called when
    // the text is not empty.
    void trigger();

private:
    static QCoro::Task<void> run(QuickAddService *self);

    std::unique_ptr<GlobalHotkey> _hotkey;
    std::function<void(QString)> _receiver;
    bool _registered = false;
};

} // namespace zorbel
