/*
 * Checks the desktop entry that makes the program the handler for magnet links and torrent files.
 * The text of the entry is compared first, then registerAll is run against temporary data folders,
 * and last the result is read back with the desktop's own tools. registerAll writes the entry
 * before it returns and reports the end through its callback, so the tests wait for that callback
 * before they look at what xdg-mime did. The folders are chosen through environment variables,
 * which belong to the whole process and therefore have to be put back.
 */
#include "desktop/protocol_registrar.h"

#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/peer_programs.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zorbel;

TEST(ProtocolRegistrar, ExecIsQuotedPerTheDesktopEntrySpecification) {
    struct Case {
        const char *exe;
        const char *exec;
    };
    // Two layers of escaping meet in the last case. Inside the quotes a dollar sign, backquote,
    // double quote or backslash gets a backslash, and then each backslash is doubled because the
    // value is a desktop entry string. So $ ends up behind two backslashes, and a single backslash
    // becomes four. A percent sign is doubled instead, since %u and the like are field codes.
    for (const Case c : {Case{"/usr/bin/zorbel", "Exec=\"/usr/bin/zorbel\" %u"},
                         Case{"/opt/my apps/zorbel", "Exec=\"/opt/my apps/zorbel\" %u"},
                         Case{"/o/100%/z", "Exec=\"/o/100%%/z\" %u"},
                         Case{"/o/$HOME`x`/\"q\"\\z", "Exec=\"/o/\\\\$HOME\\\\`x\\\\`/\\\\\"q\\\\\"\\\\\\\\z\" %u"}}) {
        // Split into lines so that the Exec line has to match as a whole; a substring search would
        // accept trailing text.
        const QStringList lines = ProtocolRegistrar::desktopEntry(QString::fromLatin1(c.exe)).split(u'\n');
        EXPECT_TRUE(lines.contains(QString::fromLatin1(c.exec))) << c.exe << "\n" << lines.join(u'\n').toStdString();
    }
}

TEST(ProtocolRegistrar, RegisterAllWritesTheEntryAndLogsFailures) {
    QTemporaryDir tmp;
    qputenv("XDG_DATA_HOME", QFile::encodeName(tmp.path()));
    bool done = false;
    ProtocolRegistrar::registerAll([&done] { done = true; });
    // The entry is written before registerAll returns; xdg-mime ends later.
    QFile entry(tmp.filePath(QStringLiteral("applications/zorbel.desktop")));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    EXPECT_TRUE(text.contains("MimeType=x-scheme-handler/magnet;application/x-bittorrent;"));
    EXPECT_TRUE(text.contains(QFile::encodeName(QCoreApplication::applicationFilePath())));
    // Waiting here also keeps the first run's callback from setting the flag after it is cleared
    // for the second run.
    ASSERT_TRUE(test::waitUntil([&done] { return done; }, std::chrono::seconds(60)));

    // A data folder below a plain file cannot hold the entry.
    QFile blocker(tmp.filePath(QStringLiteral("blocker")));
    // Opening for writing creates the empty file; a folder cannot be made beneath it, whatever
    // rights the user has.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    qputenv("XDG_DATA_HOME", QFile::encodeName(tmp.filePath(QStringLiteral("blocker/data"))));
    test::LogCapture log;
    done = false;
    ProtocolRegistrar::registerAll([&done] { done = true; });
    // On failure the callback still runs, and before registerAll returns, so a caller waiting for
    // it is not left hanging.
    EXPECT_TRUE(done); // nothing was started
    EXPECT_EQ(log.matching(QStringLiteral("ProtocolRegistrar: ")).size(), 1);
    qunsetenv("XDG_DATA_HOME");
}

TEST(ProtocolRegistrar, TheEntryIsValidAndBecomesTheDefaultForBothTypes) {
    ZORBEL_NEEDS_PEER_PROGRAMS(QStringLiteral("desktop-file-validate"), QStringLiteral("xdg-mime"));
    QTemporaryDir tmp;
    // qgetenv gives an empty array for an unset variable, which the restoring loop at the end
    // relies on.
    const QByteArray saved[] = {qgetenv("HOME"), qgetenv("XDG_DATA_HOME"), qgetenv("XDG_CONFIG_HOME")};
    qputenv("HOME", QFile::encodeName(tmp.path()));
    // Data and configuration get separate folders: the entry is looked for under data, the
    // defaults under config. The user's real settings stay untouched.
    qputenv("XDG_DATA_HOME", QFile::encodeName(tmp.filePath(QStringLiteral("data"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(tmp.filePath(QStringLiteral("config"))));
    test::LogCapture log;
    bool done = false;
    ProtocolRegistrar::registerAll([&done] { done = true; });
    // xdg-mime runs beside the event loop.
    ASSERT_TRUE(test::waitUntil([&done] { return done; }, std::chrono::seconds(60)));
    EXPECT_TRUE(log.matching(QStringLiteral("ProtocolRegistrar: ")).isEmpty()) << log.lines().join(u'\n').toStdString();

    // Returns the exit code with standard output and error merged, so a complaint is seen
    // whichever stream the tool uses.
    auto run = [](const QString &tool, const QStringList &args) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(tool, args);
        process.waitForFinished(10000);
        return std::make_pair(process.exitCode(), process.readAll().trimmed());
    };
    const auto [valid, complaints] =
        run(QStringLiteral("desktop-file-validate"), {tmp.filePath(QStringLiteral("data/applications/zorbel.desktop"))});
    EXPECT_EQ(valid, 0) << complaints.toStdString();
    // Checked besides the exit code, so that a mere warning with exit code 0 fails the test too.
    EXPECT_EQ(complaints, QByteArray());
    // The defaults as the desktop reads them: the user's mimeapps.list, and xdg-mime's own answer.
    // xdg-mime's query splits the folders it reads at blanks, so it is asked only where the
    // temporary folder has none (its "default", which the registrar runs, writes them right).
    QFile mimeapps(tmp.filePath(QStringLiteral("config/mimeapps.list")));
    ASSERT_TRUE(mimeapps.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = mimeapps.readAll().split('\n');
    const bool blankInPath = tmp.path().contains(QRegularExpression(QStringLiteral("\\s")));
    for (const char *type : {"x-scheme-handler/magnet", "application/x-bittorrent"}) {
        QByteArray section, value;
        // The current section is carried from line to line, because the same type may also be
        // listed under another heading, such as added associations. The equals sign is part of the
        // match, so a longer type that begins the same way is not taken.
        for (const QByteArray &line : lines) {
            if (line.startsWith('[')) section = line.trimmed();
            else if (section == "[Default Applications]" && line.startsWith(QByteArray(type) + '=')) value = line.mid(qstrlen(type) + 1).trimmed();
        }
        EXPECT_EQ(value, "zorbel.desktop") << type;
        if (!blankInPath)
            EXPECT_EQ(run(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), QString::fromLatin1(type)}).second,
                      "zorbel.desktop")
                << type;
    }

    qputenv("HOME", saved[0]);
    for (auto [name, value] : {std::pair{"XDG_DATA_HOME", saved[1]}, std::pair{"XDG_CONFIG_HOME", saved[2]}}) {
        // An XDG variable that was unset must become unset again rather than empty.
        if (value.isEmpty()) qunsetenv(name);
        else qputenv(name, value);
    }
}
