/*
 * Opens non-blocking file and folder dialogs and passes the result to a QML callback. Both picks
 * count themselves, resolve the start folder through existingFolder() and wrap the callback in a
 * GuardedCallback; then a queued answer or a real dialog delivers the path, with "" for a cancel.
 */
#include "app/pickers_qml.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QTimer>

#include "app/guarded_callback.h"

namespace zorbel {

PickersQml &PickersQml::instance() {
    static PickersQml pickers;
    return pickers;
}

QString PickersQml::existingFolder(const QString &startFolder) {
    QString start = startFolder.isEmpty() ? QString() : QFileInfo(startFolder).absoluteFilePath();
    // Climbs one level per turn: with only /home/a present, /home/a/x/y is tried, then /home/a/x,
    // then /home/a. The root is its own parent, which ends the loop with "".
    while (!start.isEmpty() && !QFileInfo(start).isDir()) {
        const QString up = QFileInfo(start).path();
        start = up == start ? QString() : up;
    }
    return start;
}

void PickersQml::pickTorrentFile(const QString &startFolder, QObject *guard, const QJSValue &done) {
    ++_picks;
    _lastStartFolder = existingFolder(startFolder);
    if (_lastStartFolder.isEmpty()) _lastStartFolder = QDir::homePath();
    GuardedCallback answer(guard, done);
    // QFileDialog is a widget and needs a QApplication; under a plainer application object the
    // pick answers like a cancelled one.
    if (_fake || !qobject_cast<QApplication *>(QCoreApplication::instance())) {
        const QString path = _fake.value_or(QString());
        // Queued, so the callback runs after this call has returned, as it does with a real
        // dialog.
        QTimer::singleShot(0, this, [answer, path] { answer({QJSValue(path)}); });
        return;
    }
    auto *dialog = new QFileDialog(nullptr, QString(), _lastStartFolder, QStringLiteral("*.torrent"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    // The dialog has no parent to delete it, so it deletes itself on closing.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [answer](const QString &file) { answer({QJSValue(file)}); });
    connect(dialog, &QFileDialog::rejected, this, [answer] { answer({QJSValue(QString())}); });
    dialog->open();
}

void PickersQml::pickFolder(const QString &title, const QString &startFolder, QObject *guard, const QJSValue &done) {
    ++_picks;
    // May stay empty: unlike pickTorrentFile(), there is no fallback to the home folder here.
    _lastStartFolder = existingFolder(startFolder);
    GuardedCallback answer(guard, done);
    if (_fake || !qobject_cast<QApplication *>(QCoreApplication::instance())) {
        const QString path = _fake.value_or(QString());
        QTimer::singleShot(0, this, [answer, path] { answer({QJSValue(path)}); });
        return;
    }
    auto *dialog = new QFileDialog(nullptr, title, _lastStartFolder);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [answer](const QString &dir) { answer({QJSValue(dir)}); });
    connect(dialog, &QFileDialog::rejected, this, [answer] { answer({QJSValue(QString())}); });
    // Returns at once; the answer arrives through one of the two connections above.
    dialog->open();
}

} // namespace zorbel
