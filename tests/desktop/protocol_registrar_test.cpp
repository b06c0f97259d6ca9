#include "desktop/protocol_registrar.h"

#include "support/log_capture.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zorbel;

TEST(ProtocolRegistrar, ExecIsQuotedPerTheDesktopEntrySpecification) {
    struct Case {
        const char *exe;
        const char *exec;
    };
    for (const Case c : {Case{"/usr/bin/zorbel", "Exec=\"/usr/bin/zorbel\" %U"},
                         Case{"/opt/my apps/zorbel", "Exec=\"/opt/my apps/zorbel\" %U"},
                         Case{"/o/100%/z", "Exec=\"/o/100%%/z\" %U"},
                         Case{"/o/$HOME`x`/\"q\"\\z", "Exec=\"/o/\\\\$HOME\\\\`x\\\\`/\\\\\"q\\\\\"\\\\\\\\z\" %U"}}) {
        const QStringList lines = ProtocolRegistrar::desktopEntry(QString::fromLatin1(c.exe)).split(u'\n');
        EXPECT_TRUE(lines.contains(QString::fromLatin1(c.exec))) << c.exe << "\n" << lines.join(u'\n').toStdString();
    }
}

TEST(ProtocolRegistrar, RegisterAllWritesTheEntryAndLogsFailures) {
    QTemporaryDir tmp;
    qputenv("XDG_DATA_HOME", QFile::encodeName(tmp.path()));
    ProtocolRegistrar::registerAll();
    QFile entry(tmp.filePath(QStringLiteral("applications/zorbel.desktop")));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    EXPECT_TRUE(text.contains("MimeType=x-scheme-handler/magnet;application/x-bittorrent;"));
    EXPECT_TRUE(text.contains(QFile::encodeName(QCoreApplication::applicationFilePath())));

    // A data folder below a plain file cannot hold the entry.
    QFile blocker(tmp.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    qputenv("XDG_DATA_HOME", QFile::encodeName(tmp.filePath(QStringLiteral("blocker/data"))));
    test::LogCapture log;
    ProtocolRegistrar::registerAll();
    EXPECT_EQ(log.matching(QStringLiteral("ProtocolRegistrar: ")).size(), 1);
    qunsetenv("XDG_DATA_HOME");
}
