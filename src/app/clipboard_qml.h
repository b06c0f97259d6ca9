#pragma once

// The clipboard as the screens use it (the singleton Clipboard of the module Zorbel): copy puts the
// text on the clipboard and answers once that is done, through a guarded callback, so a screen that
// is gone by then sees nothing.

#include <QJSValue>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace zorbel {

class ClipboardQml : public QObject {
    Q_OBJECT
public:
    static ClipboardQml &instance();

    Q_INVOKABLE QString text() const;
    Q_INVOKABLE void copy(const QString &text, QObject *guard = nullptr, const QJSValue &done = {});

    // Tests: while held, answers wait until releaseAnswers().
    void setHoldAnswers(bool hold) { _hold = hold; }
    int heldAnswers() const { return int(_held.size()); }
    void releaseAnswers();

private:
    ClipboardQml() = default;

    bool _hold = false;
    QList<std::function<void()>> _held;
};

} // namespace zorbel
