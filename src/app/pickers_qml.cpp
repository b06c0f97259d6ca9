#include "app/pickers_qml.h"

#include <QApplication>
#include <QFileDialog>
#include <QTimer>

#include "app/guarded_callback.h"

namespace zorbel {

PickersQml &PickersQml::instance() {
    static PickersQml pickers;
    return pickers;
}

void PickersQml::pickTorrentFile(QObject *guard, const QJSValue &done) {
    ++_picks;
    GuardedCallback answer(guard, done);
    if (_fake || !qobject_cast<QApplication *>(QCoreApplication::instance())) {
        const QString path = _fake.value_or(QString());
        QTimer::singleShot(0, this, [answer, path] { answer({QJSValue(path)}); });
        return;
    }
    auto *dialog = new QFileDialog(nullptr, QString(), QString(), QStringLiteral("*.torrent"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [answer](const QString &file) { answer({QJSValue(file)}); });
    connect(dialog, &QFileDialog::rejected, this, [answer] { answer({QJSValue(QString())}); });
    dialog->open();
}

} // namespace zorbel
