#pragma once

// The file pickers as the screens use them (the singleton Pickers of the module Zorbel). A pick
// answers later through a guarded callback with the chosen path, or "" when the user cancelled;
// a screen that is gone by then sees nothing. Tests set the answer instead of showing a dialog.

#include <QJSValue>
#include <QObject>
#include <QString>

#include <optional>

namespace zorbel {

class PickersQml : public QObject {
    Q_OBJECT
public:
    static PickersQml &instance();

    // One ".torrent" file, in a picker that opens in startFolder (the download folder), or the
    // nearest folder above it that exists, or the home folder: never the working folder, which
    // for a program started from a menu is anything.
    Q_INVOKABLE void pickTorrentFile(const QString &startFolder, QObject *guard, const QJSValue &done);
    // One folder, in a picker with this title that opens in startFolder (or the nearest folder
    // above it that exists).
    Q_INVOKABLE void pickFolder(const QString &title, const QString &startFolder, QObject *guard, const QJSValue &done);

    // Tests: every pick answers this path ("" for a cancelled pick) on the next turn of the event
    // loop; none shows the dialog again.
    void setFakeAnswer(std::optional<QString> path) { _fake = std::move(path); }
    int picks() const { return _picks; }
    // Where the last pick would have opened.
    QString lastStartFolder() const { return _lastStartFolder; }
    void resetPicks() {
        _picks = 0;
        _lastStartFolder.clear();
    }

private:
    PickersQml() = default;
    // startFolder when it is a folder, else the nearest folder above it that exists; "" when
    // there is none.
    static QString existingFolder(const QString &startFolder);

    std::optional<QString> _fake;
    int _picks = 0;
    QString _lastStartFolder;
};

} // namespace zorbel
