#include "platform/launch_at_login.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include "models/app_error.h"

#include <gtest/gtest.h>

using namespace zorbel;

namespace {

QString readAll(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

// Sets an environment variable for one test and puts the old value back.
class EnvGuard {
public:
    EnvGuard(const char *name, const QByteArray &value) : _name(name), _had(qEnvironmentVariableIsSet(name)), _old(qgetenv(name)) {
        qputenv(name, value);
    }
    ~EnvGuard() {
        if (_had) qputenv(_name, _old);
        else qunsetenv(_name);
    }

private:
    const char *_name;
    bool _had;
    QByteArray _old;
};

} // namespace

TEST(XdgAutostart, TheEntryFollowsXdgConfigHome) {
    QTemporaryDir dir;
    EnvGuard config("XDG_CONFIG_HOME", dir.path().toUtf8());
    XdgAutostart autostart(QStringLiteral("/opt/zorbel/bin/zorbel"));
    EXPECT_EQ(autostart.entryPath(), dir.path() + QStringLiteral("/autostart/zorbel.desktop"));
    EXPECT_FALSE(autostart.isEnabled());

    autostart.setEnabled(true);
    EXPECT_TRUE(autostart.isEnabled());
    const QString text = readAll(autostart.entryPath());
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\nType=Application\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nName=Zorbel\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"/opt/zorbel/bin/zorbel\"\n")));

    autostart.setEnabled(true); // again: the same entry, no failure
    EXPECT_EQ(readAll(autostart.entryPath()), text);

    autostart.setEnabled(false);
    EXPECT_FALSE(autostart.isEnabled());
    EXPECT_FALSE(QFileInfo::exists(autostart.entryPath()));
    autostart.setEnabled(false); // nothing to remove is no failure
}

TEST(XdgAutostart, WithoutAUsableXdgConfigHomeTheEntryGoesUnderDotConfig) {
    const QString expected = QDir::homePath() + QStringLiteral("/.config/autostart/zorbel.desktop");
    for (const QByteArray &value : {QByteArray(), QByteArray("relative/config")}) {
        EnvGuard config("XDG_CONFIG_HOME", value);
        EXPECT_EQ(XdgAutostart().entryPath(), expected) << value.constData();
    }
}

TEST(XdgAutostart, ThePathIsQuotedAndEscapedAsOneExecArgument) {
    struct Case {
        const char *path;
        const char *exec;
    } cases[] = {
        {"/usr/bin/zorbel", R"("/usr/bin/zorbel")"},
        {"/home/a b/zorbel", R"("/home/a b/zorbel")"},
        {R"(/opt/"q"/zorbel)", R"("/opt/\\"q\\"/zorbel")"},
        {"/opt/$HOME/`x`", R"("/opt/\\$HOME/\\`x\\`")"},
        {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
        {"/opt/100%/zorbel", R"("/opt/100%%/zorbel")"},
    };
    for (const Case &c : cases) EXPECT_EQ(XdgAutostart::execArgument(QString::fromUtf8(c.path)), QString::fromUtf8(c.exec)) << c.path;
}

TEST(XdgAutostart, APathWithALineBreakIsRefusedAndNothingIsWritten) {
    QTemporaryDir dir;
    XdgAutostart autostart(QStringLiteral("/tmp/x\nExec=/bin/sh"), dir.path());
    EXPECT_THROW(autostart.setEnabled(true), FilesystemError);
    EXPECT_FALSE(autostart.isEnabled());
}

TEST(XdgAutostart, AnUnwritableFolderFails) {
    QTemporaryDir dir;
    // The autostart folder's place is taken by a file.
    QFile blocker(dir.path() + QStringLiteral("/autostart"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    XdgAutostart autostart(QStringLiteral("/usr/bin/zorbel"), dir.path());
    EXPECT_THROW(autostart.setEnabled(true), FilesystemError);
}

TEST(LaunchAtLogin, TheProcessWideOneCanBeReplaced) {
    QTemporaryDir dir;
    auto mine = std::make_shared<XdgAutostart>(QStringLiteral("/usr/bin/zorbel"), dir.path());
    LaunchAtLogin::setInstance(mine);
    EXPECT_EQ(LaunchAtLogin::instance(), mine);
    LaunchAtLogin::setInstance(nullptr);
    EXPECT_NE(LaunchAtLogin::instance(), nullptr);
    LaunchAtLogin::setInstance(nullptr);
}
