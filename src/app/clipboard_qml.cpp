/*
 * Writes the clipboard at once but puts off the caller's answer, to the event loop or, while held,
 * to releaseAnswers.
 */
#include "app/clipboard_qml.h"

#include <QTimer>

#include "app/guarded_callback.h"
#include "platform/clipboard.h"

namespace zorbel {

ClipboardQml &ClipboardQml::instance() {
    static ClipboardQml clipboard;
    return clipboard;
}

QString ClipboardQml::text() const { return Clipboard::text(); }

void ClipboardQml::copy(const QString &text, QObject *guard, const QJSValue &done) {
    Clipboard::setText(text);
    // The answer comes from the event loop, after the caller's own handler has ended.
    std::function<void()> answer = [callback = GuardedCallback(guard, done)] { callback(); };
    if (_hold) {
        _held.append(std::move(answer));
        return;
    }
    QTimer::singleShot(0, this, std::move(answer));
}

void ClipboardQml::releaseAnswers() {
    // The list is emptied before the calls, so an answer that copies again while held joins a
    // fresh list and waits for the next release.
    const QList<std::function<void()>> answers = std::exchange(_held, {});
    for (const auto &answer : answers) answer();
}

} // namespace zorbel
