// Shell actions against a desktop of the test's own: a private session bus with a file manager and
// a portal that record their calls, and an xdg-open first on PATH that records its arguments and
// ends the way the case asks (opened, no handler, a failing handler, a handler that stays).

#include "desktop/shell_service.h"
#include "platform/shell.h"

#include "core/clock.h"

#include "support/event_loop.h"
#include "support/test_bus.h"
#include "support/virtual_time.h"

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <csignal>

using namespace zorbel;
using namespace zorbel::test;
using namespace std::chrono_literals;

namespace {

QString q(const char *text) { return QString::fromUtf8(text); }

class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList calls;
public slots:
    void ShowItems(const QStringList &uris, const QString &startupId) { calls << uris.join(u'|') + u'#' + startupId; }
};

class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.OpenURI")
public:
    QStringList calls;
public slots:
    QDBusObjectPath OpenURI(const QString &parent, const QString &uri, const QVariantMap &options) {
        calls << parent + u'#' + uri + u'#' + (options.value(q("ask")).toBool() ? q("ask") : q("no-ask"));
        return QDBusObjectPath(q("/org/freedesktop/portal/desktop/request/1"));
    }
};

class ShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bus = new TestBus(); }
    static void TearDownTestSuite() {
        delete bus;
        bus = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(bus->running());
        // xdg-open that records what it was asked to open.
        const QString bin = tmp.filePath(q("bin"));
        QDir().mkpath(bin);
        QFile script(bin + q("/xdg-open"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // It ends with the status in the file "status" (0 without one); "stay" makes it stay as a
        // handler run in the foreground does, its process id in the file "stayed".
        const QByteArray dir = QFile::encodeName(tmp.path());
        script.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + dir + "/opened\"; done\n"
                     "status=$(cat \"" + dir + "/status\" 2>/dev/null || echo 0)\n"
                     "if [ \"$status\" = stay ]; then echo $$ > \"" + dir + "/stayed\"; exec sleep 600; fi\n"
                     "[ \"$status\" = 3 ] && echo \"xdg-open: no method available for opening '$1'\" >&2\n"
                     "exit $status\n");
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        savedPath = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin) + ':' + savedPath);
        folder = tmp.filePath(q("my downloads"));
        QDir().mkpath(folder);
    }
    void TearDown() override {
        qputenv("PATH", savedPath);
        unregister();
        Clock::reset();
        // A handler that stayed goes with the case.
        QFile stayed(tmp.filePath(q("stayed")));
        if (stayed.open(QIODevice::ReadOnly)) {
            const qint64 pid = stayed.readAll().trimmed().toLongLong();
            if (pid > 0) ::kill(pid_t(pid), SIGKILL);
        }
    }

    void xdgOpenEnds(const QByteArray &status) {
        QFile f(tmp.filePath(q("status")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(status);
    }

    void registerFakes(bool fileManager, bool portal) {
        desktop = bus->connect(q("fake-desktop-%1").arg(++round));
        if (fileManager) {
            ASSERT_TRUE(desktop.registerObject(q("/org/freedesktop/FileManager1"), &files, QDBusConnection::ExportAllSlots));
            ASSERT_TRUE(desktop.registerService(q("org.freedesktop.FileManager1")));
        }
        if (portal) {
            ASSERT_TRUE(desktop.registerObject(q("/org/freedesktop/portal/desktop"), &chooser, QDBusConnection::ExportAllSlots));
            ASSERT_TRUE(desktop.registerService(q("org.freedesktop.portal.Desktop")));
        }
    }
    void unregister() {
        if (!desktop.isConnected()) return;
        desktop.unregisterService(q("org.freedesktop.FileManager1"));
        desktop.unregisterService(q("org.freedesktop.portal.Desktop"));
        desktop.unregisterObject(q("/org/freedesktop/FileManager1"));
        desktop.unregisterObject(q("/org/freedesktop/portal/desktop"));
    }

    QString file(const char *name) {
        const QString path = folder + u'/' + q(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("x");
        return path;
    }

    // Each argument xdg-open was started with, once it has been.
    QStringList opened(int expected) {
        QStringList lines;
        waitUntil([&] {
            QFile log(tmp.filePath(q("opened")));
            lines = log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts) : QStringList();
            return lines.size() >= expected;
        });
        return lines;
    }

    static inline TestBus *bus = nullptr;
    static inline int round = 0;
    QTemporaryDir tmp;
    QByteArray savedPath;
    QString folder;
    QDBusConnection desktop{q("none")};
    FakeFileManager files;
    FakePortal chooser;
};

} // namespace

TEST_F(ShellTest, TheFileManagerAndThePortalGetTheCallsWithTheirArguments) {
    registerFakes(true, true);
    const QString video = file("holiday clip.mp4");
    const QString uri = QUrl::fromLocalFile(video).toString(QUrl::FullyEncoded);

    EXPECT_TRUE(runSync(ShellService::openFolder(video)));
    EXPECT_EQ(files.calls, QStringList{uri + u'#'});
    EXPECT_TRUE(runSync(ShellService::openWith(video)));
    EXPECT_EQ(chooser.calls, QStringList{q("#") + uri + q("#ask")});

    // A video opens with its handler; a path with blanks arrives as one argument.
    EXPECT_TRUE(runSync(ShellService::openFile(video)));
    EXPECT_EQ(opened(1), QStringList{video});
}

TEST_F(ShellTest, WithoutThemTheFolderOpens) {
    const QString video = file("a.mp4");
    EXPECT_TRUE(runSync(ShellService::openFolder(video)));
    EXPECT_TRUE(runSync(ShellService::openWith(video)));
    EXPECT_EQ(opened(2), (QStringList{folder, folder}));
}

TEST_F(ShellTest, ADownloadedProgramIsShownInItsFolderAndNeverStarted) {
    registerFakes(true, true);
    // Programs and scripts by name, by content and by their executable bit.
    QStringList runnable = {file("setup.EXE"), file("tool.msi"), file("x.bat"), file("run.sh"), file("app.AppImage"),
                            file("launcher.desktop")};
    const QString elf = folder + q("/no-extension");
    QFile::copy(q("/bin/true"), elf);
    runnable << elf;
    const QString script = file("plain");
    QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    runnable << script;
    for (const QString &path : runnable) {
        files.calls.clear();
        EXPECT_TRUE(Shell::isRunnable(path)) << path.toStdString();
        EXPECT_TRUE(runSync(ShellService::openFile(path))) << path.toStdString();
        EXPECT_TRUE(runSync(ShellService::runInstaller(path))) << path.toStdString();
        EXPECT_TRUE(runSync(ShellService::openWith(path))) << path.toStdString();
        EXPECT_EQ(files.calls.size(), 3) << "shown selected each time: " << path.toStdString();
    }
    EXPECT_TRUE(chooser.calls.isEmpty()) << "never offered to a handler";

    // A package goes to the software installer; nothing else reached xdg-open.
    const QString package = file("zorbel_2.0_amd64.deb");
    EXPECT_FALSE(Shell::isRunnable(package));
    EXPECT_TRUE(runSync(ShellService::runInstaller(package)));
    EXPECT_EQ(opened(1), QStringList{package});
}

TEST_F(ShellTest, WhenTheDesktopOpensNothingEveryActionAnswersFalse) {
    // No file manager and no portal on the bus: everything ends at xdg-open, which finds no handler
    // (as on a desktop without one), finds one that fails, or is not there at all.
    const QString video = file("clip.mp4");
    const QString package = file("zorbel_2.0_amd64.deb");
    const struct {
        const char *name;
        QByteArray status; // empty: no xdg-open on PATH
    } cases[] = {{"no handler", "3"}, {"the handler failed", "4"}, {"no xdg-open", ""}};
    for (const auto &c : cases) {
        if (c.status.isEmpty()) qputenv("PATH", QFile::encodeName(tmp.filePath(q("nothing"))));
        else xdgOpenEnds(c.status);
        EXPECT_FALSE(runSync(ShellService::openFolder(video))) << c.name;
        EXPECT_FALSE(runSync(ShellService::openDirectory(folder))) << c.name;
        EXPECT_FALSE(runSync(ShellService::openFile(video))) << c.name;
        EXPECT_FALSE(runSync(ShellService::openWith(video))) << c.name;
        EXPECT_FALSE(runSync(openDownloadedFile(video))) << c.name;
        EXPECT_FALSE(runSync(ShellService::runInstaller(package))) << c.name;
    }
}

TEST_F(ShellTest, AHandlerThatStaysCountsAsOpened) {
    // Without a desktop, xdg-open runs the handler itself and ends with it: past the wait it has
    // opened the file. The handler never ends within the case, so the shortened wait races nothing.
    test::VirtualTime time;
    xdgOpenEnds("stay");
    const QString video = file("clip.mp4");
    EXPECT_TRUE(runSync(openDownloadedFile(video)));
    EXPECT_EQ(opened(1), QStringList{video});
    // It is still there (the case's end stops it).
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(tmp.filePath(q("stayed"))); }));
}

#include "shell_service_test.moc"
