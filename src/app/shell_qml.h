#pragma once

// The shell actions as the screens use them (the singleton ShellService of the module Zorbel):
// open a finished download, the "open with" chooser, and the file shown in its folder. Each answers
// true when the desktop opened something and false when it could not, through a guarded callback,
// so a screen that is gone by then sees nothing.

#include <QJSValue>
#include <QObject>
#include <QString>

#include <functional>

namespace zorbel {

class ShellQml : public QObject {
    Q_OBJECT
public:
    static ShellQml &instance();

    Q_INVOKABLE void openDownloadedFile(const QString &path, QObject *guard = nullptr, const QJSValue &done = {});
    Q_INVOKABLE void openWith(const QString &path, QObject *guard = nullptr, const QJSValue &done = {});
    Q_INVOKABLE void openFolder(const QString &path, QObject *guard = nullptr, const QJSValue &done = {});
    // The folder itself opened in the file manager.
    Q_INVOKABLE void openDirectory(const QString &folder);
    // Whether a finished file is still at its path (a link counts by what it leads to): a file
    // moved or deleted since is said to be gone instead of handed to the desktop, which would
    // open its folder, or nothing, without a word.
    Q_INVOKABLE bool isThere(const QString &path) const;

    // Tests: every action goes to this function instead of the desktop ("openDownloadedFile",
    // "openWith", "openFolder", "openDirectory" and the path); its answer is the action's. Empty: the desktop.
    using Stand = std::function<bool(const QString &action, const QString &path)>;
    void setStandIn(Stand stand) { _stand = std::move(stand); }

private:
    ShellQml() = default;

    Stand _stand;
};

} // namespace zorbel
