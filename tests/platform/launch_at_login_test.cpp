#include "platform/launch_at_login.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "models/app_error.h"

using namespace zorbel;

namespace {

class LaunchAtLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        _saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(temp.path()));
    }
    void TearDown() override {
        LaunchAtLogin::setup({}, {});
        if (_saved.isEmpty()) qunsetenv("XDG_CONFIG_HOME");
        else qputenv("XDG_CONFIG_HOME", _saved);
    }
    QTemporaryDir temp;

private:
    QByteArray _saved;
};

TEST_F(LaunchAtLoginTest, SetupOnlyNamesTheEntry) {
    LaunchAtLogin::setup(QStringLiteral("Zorbel"), QStringLiteral("/opt/zorbel/zorbel"));
    EXPECT_EQ(LaunchAtLogin::appName(), QStringLiteral("Zorbel"));
    EXPECT_EQ(LaunchAtLogin::entryPath(), temp.path() + QStringLiteral("/autostart/zorbel.desktop"));
    EXPECT_FALSE(LaunchAtLogin::isEnabled()) << "switching it on is the setting's business";
}

TEST_F(LaunchAtLoginTest, EnableWritesAQuotedEntryAndDisableRemovesIt) {
    LaunchAtLogin::setup(QStringLiteral("Zorbel"), QStringLiteral("/home/a b/100%/zorbel"));
    LaunchAtLogin::enable();
    ASSERT_TRUE(LaunchAtLogin::isEnabled());
    QFile file(LaunchAtLogin::entryPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nName=Zorbel\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"/home/a b/100%%/zorbel\"\n"))) << text.toStdString();
    LaunchAtLogin::disable();
    EXPECT_FALSE(LaunchAtLogin::isEnabled());
    EXPECT_NO_THROW(LaunchAtLogin::disable()) << "removing a missing entry is no failure";
}

TEST_F(LaunchAtLoginTest, EnableBeforeSetupFails) {
    EXPECT_THROW(LaunchAtLogin::enable(), FilesystemError);
    EXPECT_FALSE(LaunchAtLogin::isEnabled());
}

} // namespace
