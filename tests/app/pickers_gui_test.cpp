// The folder picker as the settings sheet opens it: a real file dialog, opened in the folder asked
// for, or in the nearest folder above it when that one is gone.

#include "app/pickers_qml.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/event_loop.h"

using namespace zorbel;
using namespace std::chrono_literals;

namespace {

// Looks for the dialog among the application's top-level widgets, since the pickers hand none
// back. Hidden dialogs are passed over, so null means that none is on screen.
QFileDialog *shownDialog() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<QFileDialog *>(w); dialog && dialog->isVisible()) return dialog;
    return nullptr;
}

} // namespace

TEST(FolderPicker, OpensInTheFolderAskedForOrTheNearestOneAboveIt) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString downloads = tmp.filePath(QStringLiteral("My Downloads/Videos"));
    ASSERT_TRUE(QDir().mkpath(downloads));
    // In the second case both "gone" and "deeper" are missing, so the search has to climb two
    // levels to reach "My Downloads".
    const struct {
        QString asked, opened;
    } cases[] = {
        {downloads, downloads},
        {tmp.filePath(QStringLiteral("My Downloads/gone/deeper")), tmp.filePath(QStringLiteral("My Downloads"))},
    };
    for (const auto &c : cases) {
        PickersQml::instance().pickFolder(QStringLiteral("Choose Save Folder"), c.asked, nullptr, QJSValue());
        QFileDialog *dialog = nullptr;
        // The lambda stores the dialog it finds for the checks below. The wait is an assertion
        // because those checks dereference the pointer.
        ASSERT_TRUE(test::waitUntil([&] { return (dialog = shownDialog()) != nullptr; })) << c.asked.toStdString();
        EXPECT_EQ(dialog->windowTitle().toStdString(), "Choose Save Folder");
        EXPECT_EQ(dialog->directory().absolutePath().toStdString(), c.opened.toStdString()) << c.asked.toStdString();
        // Rejecting closes the dialog without choosing a folder.
        dialog->reject();
        // The next case must not start while this dialog is visible, or shownDialog() could return
        // the old one with the previous folder.
        EXPECT_TRUE(test::waitUntil([] { return shownDialog() == nullptr; }));
    }
}

TEST(TorrentPicker, OpensInTheDownloadFolderOrTheHomeNeverTheWorkingFolder) {
    QTemporaryDir tmp, work;
    ASSERT_TRUE(tmp.isValid() && work.isValid());
    const QString downloads = tmp.filePath(QStringLiteral("Downloads"));
    ASSERT_TRUE(QDir().mkpath(downloads));
    // Started from somewhere else, as from a checkout or a launcher.
    const QString before = QDir::currentPath();
    // The working folder is now a temporary one that matches no expected result, so a picker
    // falling back to it would fail every case.
    ASSERT_TRUE(QDir::setCurrent(work.path()));
    // An existing folder is used as it is, a missing child gives way to its parent, and an empty
    // path leads to the home folder.
    const struct {
        QString asked, opened;
    } cases[] = {
        {downloads, downloads},
        {tmp.filePath(QStringLiteral("Downloads/gone")), downloads},
        {QString(), QDir::homePath()},
    };
    for (const auto &c : cases) {
        PickersQml::instance().pickTorrentFile(c.asked, nullptr, QJSValue());
        QFileDialog *dialog = nullptr;
        ASSERT_TRUE(test::waitUntil([&] { return (dialog = shownDialog()) != nullptr; })) << c.asked.toStdString();
        EXPECT_EQ(dialog->directory().absolutePath().toStdString(), QDir(c.opened).absolutePath().toStdString())
            << "asked: " << c.asked.toStdString();
        EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("*.torrent")});
        dialog->reject();
        EXPECT_TRUE(test::waitUntil([] { return shownDialog() == nullptr; }));
    }
    // The working folder belongs to the whole process, so it is put back for later tests, and
    // before the temporary folder it points to is deleted.
    QDir::setCurrent(before);
}
