/*
 * Checks the autostart entry that starts the program at login: where it is placed, what it
 * contains, and when enabling it must fail. Every test points XDG_CONFIG_HOME at a temporary
 * folder, so that the user's real entry is not touched, and gives the class a name and a program
 * path before using it. The name and the path are process-wide state, as is the environment, so
 * both are put back after each test.
 */
#include "platform/launch_at_login.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/app_error.h"

#include <gtest/gtest.h>

using namespace zorbel;

namespace {

// Returns empty text when the file cannot be opened, so a missing entry fails the comparison of
// its contents.
QString readAll(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

// XDG_CONFIG_HOME for one test, and the entry's names; both put back afterwards.
class LaunchAtLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept apart from the value, because qgetenv returns empty bytes both for an unset
        // variable and for one set to nothing, and TearDown has to restore the right one.
        _had = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        _old = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        LaunchAtLogin::setup(QStringLiteral("Zorbel"), QStringLiteral("/opt/zorbel/bin/zorbel"));
    }
    void TearDown() override {
        if (_had) qputenv("XDG_CONFIG_HOME", _old);
        else qunsetenv("XDG_CONFIG_HOME");
        // Empty names return the class to the state before setup, in which enable() throws.
        LaunchAtLogin::setup(QString(), QString());
    }
    QTemporaryDir dir;

private:
    bool _had = false;
    QByteArray _old;
};

} // namespace

TEST_F(LaunchAtLoginTest, TheEntryFollowsXdgConfigHome) {
    const QString path = dir.path() + QStringLiteral("/autostart/zorbel.desktop");
    EXPECT_EQ(LaunchAtLogin::entryPath(), path);
    EXPECT_FALSE(LaunchAtLogin::isEnabled());

    LaunchAtLogin::enable();
    EXPECT_TRUE(LaunchAtLogin::isEnabled());
    EXPECT_EQ(readAll(path), QStringLiteral("[Desktop Entry]\nType=Application\nName=Zorbel\nExec=\"/opt/zorbel/bin/zorbel\"\n"
                                            "Terminal=false\nX-GNOME-Autostart-enabled=true\n"));
    LaunchAtLogin::enable(); // again: the same entry, no failure
    EXPECT_TRUE(LaunchAtLogin::isEnabled());

    LaunchAtLogin::disable();
    EXPECT_FALSE(QFileInfo::exists(path));
    LaunchAtLogin::disable(); // nothing to remove is no failure
}

TEST_F(LaunchAtLoginTest, WithoutAUsableXdgConfigHomeTheEntryGoesUnderDotConfig) {
    const QString expected = QDir::homePath() + QStringLiteral("/.config/autostart/zorbel.desktop");
    // An empty value and a relative path are both passed over in favour of the home folder. Only
    // entryPath() is called here, so nothing is written there.
    for (const QByteArray &value : {QByteArray(), QByteArray("relative/config")}) {
        qputenv("XDG_CONFIG_HOME", value);
        EXPECT_EQ(LaunchAtLogin::entryPath(), expected) << value.constData();
    }
}

// Two layers of escaping meet here. Inside the quotes, a quote, backtick, dollar sign or backslash
// gets a backslash; then each backslash is doubled for the file's string format. So $ becomes \$
// and then \\$, and a single backslash ends up as four. A percent sign is doubled because Exec
// uses it for field codes. The quotes are added even when the path has no spaces.
TEST_F(LaunchAtLoginTest, ThePathIsQuotedAndEscapedAsOneExecArgument) {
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
    for (const Case &c : cases) EXPECT_EQ(LaunchAtLogin::execArgument(QString::fromUtf8(c.path)), QString::fromUtf8(c.exec)) << c.path;
}

TEST_F(LaunchAtLoginTest, ANameOrPathThatCannotBeOneLineIsRefusedAndNothingIsWritten) {
    // A line break would end the value and start a key of its own: the first pair would add a
    // second Exec line, the second a Hidden line. The path and the name are tested one at a time,
    // so each needs its own check in enable().
    for (const auto &[name, path] : {std::pair{"Zorbel", "/tmp/x\nExec=/bin/sh"}, std::pair{"Zorbel\r\nHidden=true", "/usr/bin/zorbel"}}) {
        LaunchAtLogin::setup(QString::fromLatin1(name), QString::fromLatin1(path));
        EXPECT_THROW(LaunchAtLogin::enable(), FilesystemError);
        EXPECT_FALSE(LaunchAtLogin::isEnabled());
    }
}

TEST_F(LaunchAtLoginTest, BeforeSetUpOrWithoutAWritableFolderItFails) {
    LaunchAtLogin::setup(QString(), QString());
    EXPECT_THROW(LaunchAtLogin::enable(), FilesystemError);

    LaunchAtLogin::setup(QStringLiteral("Zorbel"), QStringLiteral("/usr/bin/zorbel"));
    // A plain file of that name keeps the folder from being created, whatever rights the user
    // running the test has.
    QFile blocker(dir.path() + QStringLiteral("/autostart")); // a file where the folder should be
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_THROW(LaunchAtLogin::enable(), FilesystemError);
}
