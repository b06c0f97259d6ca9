/*
 * Exercises direct downloads from the choice of a file name to the bytes and leftovers on disk
 * after a run. The name, category and speed tests call the provider's helpers and compare plain
 * values. The completion tests hand a ready-made finished task to onDownloadComplete and read back
 * its path, its category and the installer offer. The run tests set a route on a local HTTP
 * server, create a task, wait for its status to change, then compare file contents and folder
 * listings. Settings and routes are in place before a task may start, because a created task can
 * begin to run at once.
 */
#include "intake_fixture.h"

#include <algorithm>

#include <QScopeGuard>

#include <unistd.h>

#include "app/task_list_model.h"

#include "support/log_capture.h"
#include "support/peer_programs.h"
#include "support/test_http_server.h"
#include "services/runs/engine_parts.h"

using namespace zorbel;
using namespace zorbel::test;
using namespace std::chrono_literals;

namespace {

// Adds a local server to the intake fixture. As a member of the derived class it is built after
// the base fixture's members and destroyed before them.
class DirectRunTest : public IntakeFixture {
protected:
    TestHttpServer server;

    // Builds a task that looks finished although no run took place and the queue does not hold it,
    // so completion can be tested alone. An empty path leaves filePath unset, which is the "no
    // file" case, and not a path with empty text.
    std::shared_ptr<DownloadTask> doneTask(const QString &path, const QString &title = q("A title")) {
        auto task = std::make_shared<DownloadTask>();
        task->id = q("task_done");
        task->info.title = title;
        task->outputDir = downloadDir();
        task->status = DownloadStatus::completed;
        if (!path.isEmpty()) task->filePath = path;
        return task;
    }

    // Only joins text: the file need not exist, and the name may include a subfolder, as in
    // "Documents/notes.pdf".
    QString dl(const QString &name) const { return QDir(downloadDir()).filePath(name); }
};

// Builds a task for name tests. A null ext leaves the list of formats empty, which stands for an
// unknown extension; otherwise the task has one format carrying it. The output folder is a fixed
// path, since only the resulting text is compared.
DownloadTask titled(const QString &title, const QString &ext, std::optional<QString> customName = std::nullopt) {
    DownloadTask task;
    task.outputDir = q("/downloads");
    task.info.title = title;
    if (!ext.isNull()) {
        VideoFormat f;
        f.ext = ext;
        task.info.formats = {f};
    }
    // When set, this wins over the title: "server name.zip" with the custom name "my notes" and
    // extension "zip" gives "my notes.zip".
    task.customName = customName;
    return task;
}

} // namespace

// ---- file names ---------------------------------------------------------------------------

TEST(FileNames, SanitizeTable) {
    // The rules the rows pin down: a forbidden character becomes one underscore, a run of white
    // space becomes one blank, blanks at the ends go, and the result has at most 120 UTF-16 units.
    // A name made only of dots has each dot replaced, since "." and ".." mean folders, while dots
    // within a name stay. Empty or blank input gives an empty name, which the caller must handle.
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {q("What: a day? <yes> \"no\" a/b\\c|d*"), q("What_ a day_ _yes_ _no_ a_b_c_d_")},
        {q("  many \t\n  blanks  "), q("many blanks")},
        {QString(130, QLatin1Char('a')), QString(120, QLatin1Char('a'))},
        {QString(119, QLatin1Char('a')) + q(" bcd"), QString(119, QLatin1Char('a')) + q(" ")}, // the cut may leave a blank
        {q(".."), q("__")},
        {q("."), q("_")},
        {q(""), q("")},
        {q("  "), q("")},
        {q("..."), q("___")},
        {q("a..b"), q("a..b")},
    };
    for (const auto &c : cases) EXPECT_EQ(DownloadProviderTestAccess::sanitize(c.in), c.out) << c.in.toStdString();
}

// Two limits hold together: 120 UTF-16 units, and 255 bytes of UTF-8 including the suffix that a
// running download adds to the name. ASCII names meet the first limit, CJK names the second.
TEST(FileNames, TheCutNeverSplitsACharacterAndKeepsWithin255BytesWithThePartSuffixes) {
    // 119 units and then a character outside the BMP: the pair is not split, the name has 119 units.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    // The emoji takes units 120 and 121, so a plain cut at 120 would keep the first half of the
    // pair and leave an invalid string.
    const QString name = DownloadProviderTestAccess::sanitize(QString(119, QLatin1Char('x')) + emoji + q("tail"));
    EXPECT_EQ(name, QString(119, QLatin1Char('x')));
    EXPECT_FALSE(name.back().isHighSurrogate());

    // 120 CJK characters are 360 bytes: cut at a character boundary within the byte limit.
    const QString cjk = DownloadProviderTestAccess::sanitize(QString(120, QChar(0x6F22)));
    // The suffix takes 14 bytes, which leaves 241 for the name. This character takes 3 bytes, so
    // at most 80 of them fit (240 bytes).
    EXPECT_LE(cjk.toUtf8().size() + qsizetype(strlen(".download.meta")), 255);
    // The expected text takes its length from the result: this line checks that the characters are
    // intact, the one above checks the size.
    EXPECT_EQ(cjk, QString(cjk.size(), QChar(0x6F22)));

    DownloadProvider provider(nullptr);
    for (const QString &ext : {q("mp4"), q("webm")}) {
        // The extension counts within the same 255 bytes: with ".webm" (5) and a suffix (14), 236
        // bytes remain, or 78 of these characters. The title has to give way, because a cut
        // extension would change the file's type.
        const QString path = inside(provider).taskOutputPath(titled(QString(150, QChar(0x6F22)), ext));
        const QString file = QFileInfo(path).fileName();
        EXPECT_TRUE(file.endsWith(q(".") + ext)) << "the extension stays whole";
        EXPECT_LE(file.toUtf8().size() + qsizetype(strlen(".download.meta")), 255);
        EXPECT_LE(file.toUtf8().size() + qsizetype(strlen(".combined.part")), 255);
    }
}

// The path is the output folder, the sanitized name and the extension. The extension is left off
// when the name already ends with it in either case, so "Holiday.MP4" does not become
// "Holiday.MP4.mp4". A name that sanitizes to nothing becomes "_". The limit of 120 units applies
// to the name before the extension: 130 letters give 120 and then ".mkv".
TEST(FileNames, TaskOutputPath) {
    DownloadProvider provider(nullptr);
    const struct {
        DownloadTask task;
        QString path;
    } cases[] = {
        {titled(q("Clip: part 1?"), q("mp4")), q("/downloads/Clip_ part 1_.mp4")},
        {titled(q("Holiday.MP4"), q("mp4")), q("/downloads/Holiday.MP4")},
        {titled(q("report final.pdf"), q("pdf")), q("/downloads/report final.pdf")},
        {titled(q("archive"), QString()), q("/downloads/archive")},
        {titled(q(""), QString()), q("/downloads/_")},
        {titled(q(".."), QString()), q("/downloads/__")},
        {titled(q(" "), q("pdf")), q("/downloads/_.pdf")},
        {titled(q("server name.zip"), q("zip"), q("my notes")), q("/downloads/my notes.zip")},
        {titled(QString(130, QLatin1Char('t')), q("mkv")), q("/downloads/") + QString(120, QLatin1Char('t')) + q(".mkv")},
    };
    for (const auto &c : cases) EXPECT_EQ(inside(provider).taskOutputPath(c.task), c.path);
}

// Only the last extension counts, and its case does not: "x.exe.zip" is Other and not Apps. A path
// with no extension, or with one no category claims, falls into Other too.
TEST(Categories, ByExtension) {
    const struct {
        const char *path;
        const char *folder;
    } cases[] = {
        {"/d/a.MP4", "Videos"},   {"/d/a.ts", "Videos"},     {"/d/b.weba", "Audio"}, {"/d/c.PDF", "Documents"},
        {"/d/e.epub", "Documents"}, {"/d/f.exe", "Apps"},    {"/d/g.xapk", "Apps"},  {"/d/h.zip", "Other"},
        {"/d/noext", "Other"},    {"/d/x.exe.zip", "Other"},
    };
    for (const auto &c : cases) EXPECT_EQ(DownloadProviderTestAccess::categoryFor(q(c.path)), q(c.folder)) << c.path;
}

// Samples come in as bytes per second and are kept as KiB per second, so 1572864 is stored as
// 1536.
TEST(SpeedHistory, OnlySpeedsAboveZeroAndAtMostSixty) {
    DownloadTask task;
    DownloadProviderTestAccess::addSpeedSample(task, 1572864); // 1.5 MB/s
    DownloadProviderTestAccess::addSpeedSample(task, 0);
    DownloadProviderTestAccess::addSpeedSample(task, -1);
    // Three calls leave one entry: zero and negative speeds are dropped, not stored as gaps.
    ASSERT_EQ(task.speedHistory.size(), 1);
    EXPECT_DOUBLE_EQ(task.speedHistory.first(), 1536.0);
    // A sample is the speed itself, not the digits of its text: 1.4 KiB/s shows "1 KB/s".
    DownloadProviderTestAccess::addSpeedSample(task, 1434);
    EXPECT_DOUBLE_EQ(task.speedHistory.last(), 1434.0 / 1024.0);
    // Two samples are already held, so 70 more make 72 and the oldest 12 go: the first two and the
    // values 1 to 10. That leaves 11 to 70, in order of arrival.
    for (int i = 1; i <= 70; ++i) DownloadProviderTestAccess::addSpeedSample(task, i * 1024);
    ASSERT_EQ(task.speedHistory.size(), 60);
    EXPECT_DOUBLE_EQ(task.speedHistory.first(), 11.0);
    EXPECT_DOUBLE_EQ(task.speedHistory.last(), 70.0);
}

// ---- completion ---------------------------------------------------------------------------

TEST_F(DirectRunTest, CategoriesToastAndTheInstallerOffer) {
    // Both settings are on, so one call has to move the file, record the category, show the toast
    // and decide on the offer.
    provider->settings->autoCategorize = true;
    provider->settings->toastNotif = true;
    const struct {
        const char *file;
        const char *category; // "" : no move
        bool offered;
    } cases[] = {
        {"Report.PDF", "Documents", false},
        {"bundle.zip", "Other", false},
        {"setup.exe", "Apps", true},
        {"SETUP2.EXE", "Apps", true},
        {"tool.msi", "Apps", true},
        {"setup.exe.zip", "Other", false},
    };
    for (const auto &c : cases) {
        const QString path = dl(q(c.file));
        writeFile(path, "data");
        // Each row starts without an offer, so a match with this row's task can only come from the
        // call below.
        inside(*provider).setPendingInstaller(nullptr);
        auto task = doneTask(path, q("The title"));
        // Differs from both the title and the file name, so the checks can tell which of them the
        // toast and the moved file use.
        task->customName = q("not this");
        // The toast is observed through its log line, so the capture has to exist before the
        // completion call.
        LogCapture log;
        runSync(inside(*provider).onDownloadComplete(task));
        const QString moved = QDir(downloadDir()).filePath(q(c.category) + q("/") + q(c.file));
        EXPECT_EQ(task->filePath, moved) << c.file;
        EXPECT_EQ(task->category, q(c.category)) << c.file;
        EXPECT_TRUE(QFileInfo::exists(moved)) << c.file;
        // The offer follows the last extension, whatever its case: "SETUP2.EXE" is offered,
        // "setup.exe.zip" is not. It refers to the task itself, hence the comparison with this
        // very object.
        EXPECT_EQ(provider->pendingInstaller == task, c.offered) << c.file;
        EXPECT_TRUE(log.contains(q("Notification: Zorbel — The title"))) << "the title, not the custom name";
    }
}

// When the category folder already has a file of that name, the finished file is not renamed to
// fit: it stays, and the task keeps its path and gets no category. A category on the task
// therefore means that the move took place.
TEST_F(DirectRunTest, AMoveThatWouldReplaceAFileLeavesBothWhereTheyAre) {
    provider->settings->autoCategorize = true;
    writeFile(dl(q("Documents/notes.pdf")), "older file");
    writeFile(dl(q("notes.pdf")), "new file");
    auto task = doneTask(dl(q("notes.pdf")));
    runSync(inside(*provider).onDownloadComplete(task));
    EXPECT_EQ(task->filePath, dl(q("notes.pdf")));
    EXPECT_FALSE(task->category);
    EXPECT_EQ(readFile(dl(q("Documents/notes.pdf"))), QByteArray("older file"));
    EXPECT_EQ(readFile(dl(q("notes.pdf"))), QByteArray("new file"));
    // Asked directly, the same clash gives an empty result, and the checks above show that the
    // first attempt left both files intact.
    EXPECT_FALSE(runSync(inside(*provider).categorizeFile(dl(q("notes.pdf")), downloadDir())));
}

// A category folder that another user made, or a link of another user's at its name (planted in a
// download folder that others may write to), never takes the finished file; a link of the user's
// own does.
TEST_F(DirectRunTest, ACategoryFolderOfAnotherUsersNeverTakesTheFile) {
    provider->settings->autoCategorize = true;
    const QString elsewhere = temp.filePath(q("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    struct Case {
        const char *file;
        const char *category;
        bool link;      // the category's name is a link to `elsewhere`
        bool stranger;  // made by another user (the link, or the folder itself)
    };
    // The rows cover a stranger's link, a stranger's real folder and the user's own link. The last
    // shows that links are not refused as such: ownership decides.
    for (const Case &c : {Case{"a.pdf", "Documents", true, true}, Case{"b.zip", "Other", false, true},
                          Case{"c.mp3", "Audio", true, false}}) {
        SCOPED_TRACE(c.file);
        const QString category = dl(q(c.category));
        if (c.link) ASSERT_TRUE(QFile::link(elsewhere, category));
        else ASSERT_TRUE(QDir().mkpath(category));
        // lchown changes the link itself and does not follow it, so the folder it points to still
        // belongs to the user. With chown the link would stay the user's own and the case would
        // test something else.
        if (c.stranger && ::lchown(QFile::encodeName(category).constData(), 65534, 65534) != 0) {
            // Changing an owner needs rights that a normal account lacks. Where missing test needs
            // must not go unnoticed this fails, elsewhere it skips; both end the test at this row.
            if (missingPeersFail()) GTEST_FAIL() << "under CI: cannot give a file to another user";
            GTEST_SKIP() << "cannot give a file to another user (needs root)";
        }
        writeFile(dl(q(c.file)), "data");
        auto task = doneTask(dl(q(c.file)));
        runSync(inside(*provider).onDownloadComplete(task));
        // Where the file would land if the move followed the link. For a stranger both this place
        // and the category path are checked, so a copy left behind would show as well.
        const QString there = QDir(elsewhere).filePath(q(c.file));
        if (c.stranger) {
            EXPECT_EQ(task->filePath, dl(q(c.file)));
            EXPECT_FALSE(task->category);
            EXPECT_EQ(readFile(dl(q(c.file))), QByteArray("data"));
            EXPECT_FALSE(QFileInfo::exists(there));
            EXPECT_FALSE(QFileInfo::exists(QDir(category).filePath(q(c.file))));
        } else {
            // The task records the path through the category's name, not the link's target, while
            // the bytes are found in the target folder.
            EXPECT_EQ(task->filePath, QDir(category).filePath(q(c.file)));
            EXPECT_EQ(readFile(there), QByteArray("data"));
        }
    }
}

// Two cases in one test: first both settings are off with an installer present, then both are on
// for a task without a file.
TEST_F(DirectRunTest, SettingsOffAndNoFile) {
    provider->settings->autoCategorize = false;
    provider->settings->toastNotif = false;
    writeFile(dl(q("app.exe")), "MZ");
    auto task = doneTask(dl(q("app.exe")));
    LogCapture log;
    runSync(inside(*provider).onDownloadComplete(task));
    EXPECT_EQ(task->filePath, dl(q("app.exe"))) << "sorting off: the file stays";
    EXPECT_EQ(provider->pendingInstaller, task) << "the offer does not depend on the toast";
    // Has to be checked before the second half, whose toast goes into the same capture.
    EXPECT_TRUE(log.matching(q("Notification:")).isEmpty());

    provider->settings->autoCategorize = true;
    provider->settings->toastNotif = true;
    // The first half left an offer behind; without this reset the check that a task without a file
    // makes none would fail.
    inside(*provider).setPendingInstaller(nullptr);
    auto none = doneTask(QString());
    runSync(inside(*provider).onDownloadComplete(none));
    EXPECT_FALSE(none->filePath);
    EXPECT_FALSE(provider->pendingInstaller);
    EXPECT_TRUE(log.contains(q("Notification: Zorbel — A title"))) << "the toast is still shown";
}

// ---- runs (the run alone: tests/services/runs/direct_runs_test.cpp) ---------------------------

TEST_F(DirectRunTest, TheCookieOfAPlainLinkGoesOnlyToItsSite) {
    // The link's site (127.0.0.1) redirects to another site (localhost) that serves the file.
    TestHttpServer other;
    const QByteArray body = patterned(50000);
    other.route(q("/real.bin"), [body](const Request &) {
        Response r = Response::text(200, body, "application/octet-stream");
        r.honorRanges = true;
        return r;
    });
    const QString target = q("http://localhost:%1/real.bin").arg(other.port());
    server.route(q("/file.bin"), [target](const Request &) { return Response::text(302, "").header("Location", target.toUtf8()); });
    const QString link = server.url(q("/file.bin"));
    // Stored before the fetch, because the fetch already looks up the link's cookie, and
    // startDownload then passes it on to the task.
    CookieStore::instance().setForUrl(link, q("sid=secret"));

    fetch(link);
    ASSERT_TRUE(provider->videoInfo) << provider->fetchError.value_or(QString()).toStdString();
    EXPECT_EQ(provider->pendingCookie, q("sid=secret"));
    provider->settings->autoCategorize = false;
    runSync(provider->startDownload(link));
    auto task = newestTask();
    ASSERT_TRUE(task);
    EXPECT_EQ(task->cookieHeader, q("sid=secret"));
    ASSERT_TRUE(waitForStatus(task, DownloadStatus::completed)) << task->errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(readFile(*task->filePath), body);

    int withCookie = 0;
    // HEAD requests must come without the cookie; among the others one that carries it is enough,
    // as a run may send several.
    for (const auto &r : server.requests()) {
        if (r.method == "HEAD") EXPECT_FALSE(r.hasHeader("Cookie")) << "the probe sends no cookie";
        else if (r.header("Cookie") == "sid=secret") ++withCookie;
    }
    EXPECT_GT(withCookie, 0) << "the link's own site gets its cookie";
    // Without a request on the second server the loop below would check nothing and pass.
    ASSERT_FALSE(other.requests().isEmpty());
    for (const auto &r : other.requests()) EXPECT_FALSE(r.hasHeader("Cookie")) << r.method.toStdString();
}

// ---- one file per task --------------------------------------------------------------------

TEST_F(DirectRunTest, TwoTasksOfOneNameFinishByteExactUnderDistinctNames) {
    // With sorting off the finished file stays in the download folder, so its final path can be
    // compared with the reserved one.
    provider->settings->autoCategorize = false;
    // Both tasks must be able to run at the same time, or the second would start only after the
    // first had finished and let go of its files.
    provider->settings->maxConcurrent = 2;
    const QByteArray first = patterned(4 * 1024 * 1024);
    QByteArray second = first;
    // Reversed bytes give the same size with other content, so a mix-up of the two files cannot
    // hide behind equal lengths.
    std::reverse(second.begin(), second.end());
    server.serveBytes(q("/one/same.bin"), first);
    server.serveBytes(q("/two/same.bin"), second);

    auto a = plainTask(server.url(q("/one/same.bin")), q("same.bin"), first.size());
    auto b = plainTask(server.url(q("/two/same.bin")), q("same.bin"), second.size());
    EXPECT_EQ(a->outputPath, dl(q("same.bin")));
    EXPECT_EQ(b->outputPath, dl(q("same (1).bin"))) << "reserved when the task is created";
    ASSERT_TRUE(waitUntil([&] { return a->status == DownloadStatus::completed && b->status == DownloadStatus::completed; }, 60s))
        << a->errorMessage.value_or(QString()).toStdString() << " / " << b->errorMessage.value_or(QString()).toStdString();
    EXPECT_EQ(a->filePath, dl(q("same.bin")));
    EXPECT_EQ(b->filePath, dl(q("same (1).bin")));
    // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(readFile(dl(q("same.bin"))) == first);
    EXPECT_TRUE(readFile(dl(q("same (1).bin"))) == second);
    EXPECT_EQ(QDir(downloadDir()).entryList(QDir::Files).size(), 2) << "no part or resume file left";
}

// The number counts up until a name is free: "keep.bin" and "keep (1).bin" exist, so the task gets
// "keep (2).bin".
TEST_F(DirectRunTest, AFileAlreadyThereIsNeverReplaced) {
    provider->settings->autoCategorize = false;
    writeFile(dl(q("keep.bin")), "the user's own file");
    writeFile(dl(q("keep (1).bin")), "another one");
    const QByteArray body = patterned(300 * 1024);
    server.serveBytes(q("/keep.bin"), body);

    auto task = plainTask(server.url(q("/keep.bin")), q("keep.bin"), body.size());
    ASSERT_TRUE(waitUntil([&] { return task->status == DownloadStatus::completed; }, 30s));
    EXPECT_EQ(task->filePath, dl(q("keep (2).bin")));
    EXPECT_TRUE(readFile(dl(q("keep (2).bin"))) == body);
    EXPECT_EQ(readFile(dl(q("keep.bin"))), QByteArray("the user's own file"));
    EXPECT_EQ(readFile(dl(q("keep (1).bin"))), QByteArray("another one"));
}

TEST_F(DirectRunTest, TheReservedPathIsKeptAcrossARestart) {
    writeFile(dl(q("clip.mp4")), "older");
    auto task = plainTask(server.url(q("/never")), q("clip.mp4"), std::nullopt);
    // Stopped before the history is written, so the saved record belongs to a task at rest, which
    // keeps its reserved path all the same.
    provider->cancelTask(task->id);
    ASSERT_EQ(task->outputPath, dl(q("clip (1).mp4")));
    provider->history->flush(&provider->queue->tasks);

    // The next run: the older file has gone, yet the task keeps the path it was given.
    QFile::remove(dl(q("clip.mp4")));
    // A second provider plays the next start of the program. It shares nothing with the first but
    // the folders set here, so what it knows of the task comes from the history file; the folder
    // must be set before the load.
    DownloadProvider next(nullptr);
    next.settings->downloadDir = downloadDir();
    next.history->setDocumentsFolder(temp.filePath(q("docs")));
    runSync(next.history->load(&next.queue->tasks, [](qint64) {}));
    // Comes after the load, since it works on the tasks now in the queue. Choosing afresh would
    // give "clip.mp4", which is free again, and the record would no longer match a file under the
    // old name.
    inside(next).reserveLoadedOutputPaths();
    ASSERT_EQ(next.queue->tasks.size(), 1);
    EXPECT_EQ(next.queue->tasks[0]->outputPath, dl(q("clip (1).mp4")));
    EXPECT_EQ(inside(next).taskOutputPath(*next.queue->tasks[0]), dl(q("clip (1).mp4")));
}

TEST_F(DirectRunTest, ARecordWithoutAnOutputFolderLandsInTheDownloadFolder) {
    provider->settings->autoCategorize = false;
    const QByteArray body = patterned(64 * 1024);
    server.serveBytes(q("/a.bin"), body);
    server.serveBytes(q("/b.bin"), body);
    // Written by an older program or by hand: one record without "outputDir", one with a relative one.
    const QString history = q(R"([{"id":"task_1","url":"%1","info":{"id":"a","title":"a.bin","isDirect":true},"status":"queued"},)"
                              R"({"id":"task_2","url":"%2","info":{"id":"b","title":"b.bin","isDirect":true},"status":"queued","outputDir":"sub"}])")
                                .arg(server.url(q("/a.bin")), server.url(q("/b.bin")));
    writeFile(temp.filePath(q("docs/download_history.json")), history.toUtf8());
    // The queue starts empty, so the two tasks checked below are those read from the file just
    // written.
    provider->queue->tasks.clear();
    runSync(provider->history->load(&provider->queue->tasks, [](qint64) {}));
    ASSERT_EQ(provider->queue->tasks.size(), 2);
    // The order matters: the paths are reserved before the queue starts, so each run begins with a
    // full path in the download folder.
    inside(*provider).reserveLoadedOutputPaths();
    inside(*provider).processQueue();
    for (const auto &task : provider->queue->tasks) {
        ASSERT_TRUE(waitUntil([&] { return task->status == DownloadStatus::completed; }, 30s)) << task->id.toStdString();
        // A relative folder is replaced, not resolved: "sub" becomes the download folder itself
        // and not a folder below it.
        EXPECT_EQ(task->outputDir, downloadDir());
        ASSERT_TRUE(task->filePath);
        EXPECT_EQ(QFileInfo(*task->filePath).absolutePath(), downloadDir());
        EXPECT_TRUE(readFile(*task->filePath) == body);
    }
    // A missing or relative folder used as it stands would resolve against the working directory,
    // so nothing may turn up there.
    EXPECT_FALSE(QFileInfo::exists(QDir::current().filePath(q("a.bin"))));
    EXPECT_FALSE(QFileInfo::exists(QDir::current().filePath(q("sub"))));
}

// Retry comes straight after cancel, while the old run may still be ending. Two runs of one task
// must not both write the file or both report its end.
TEST_F(DirectRunTest, CancelAndRetryOfAPausedTransferEndWithOneRunAndTheWholeFile) {
    provider->settings->autoCategorize = false;
    const QByteArray body = patterned(3 * 1024 * 1024);
    server.route(q("/held.bin"), [body](const Request &) {
        Response r = Response::text(200, body, "application/octet-stream");
        r.honorRanges = true;
        r.bytesPerSecond = 64 * 1024; // on each connection: far from its end when it is paused
        return r;
    });
    auto task = plainTask(server.url(q("/held.bin")), q("held.bin"), body.size());
    ASSERT_TRUE(waitUntil([&]() { return task->progress > 0; }, 20s));
    // Recording starts before the pause, so each later completion is counted, even one that
    // another status soon covers.
    const auto seen = statusTrail(task);
    ASSERT_EQ(task->status, DownloadStatus::downloading);
    provider->pauseTask(task->id);
    // Gives the run time to take in the pause, so that the cancel meets a paused transfer and not
    // an active one.
    spin(300ms);
    provider->cancelTask(task->id);
    provider->retryTask(task->id);

    // 3 MiB at 64 KiB per second take 48 seconds on a single connection, so the limit covers a
    // fresh start even without parallel connections. An error ends the wait too, so a failure
    // shows at once with its message.
    ASSERT_TRUE(waitUntil([&] { return task->status == DownloadStatus::completed || task->status == DownloadStatus::error; }, 60s));
    EXPECT_EQ(task->status, DownloadStatus::completed) << task->errorMessage.value_or(QString()).toStdString();
    ASSERT_EQ(task->filePath, dl(q("held.bin")));
    EXPECT_TRUE(readFile(dl(q("held.bin"))) == body);
    // Leaves time for a second run to report late: it would change the status or add another
    // completion to the trail.
    spin(300ms);
    EXPECT_EQ(task->status, DownloadStatus::completed);
    EXPECT_EQ(seen->count(q("DownloadStatus.completed")), 1) << "completed once, by one run: " << seen->join(u' ').toStdString();
    // The cancelled run may still be winding down: once every run of the task has ended, it has
    // written nothing beside the finished file (no resume file of its own).
    ASSERT_TRUE(waitUntil([&] { return EngineParts::program().segmented.runsOf(task->id) == 0; }, 30s));
    EXPECT_EQ(QDir(downloadDir()).entryList(QDir::Files | QDir::Hidden), QStringList{q("held.bin")});
}

// A cancelled worker that is asleep between attempts must not wake up and carry on because the
// task is active again. The retry belongs to a new run, and the old one has to know that it was
// itself cancelled.
TEST_F(DirectRunTest, ACancelledRunWaitingToTryAgainStaysStoppedWhenTheRetryBegins) {
    provider->settings->autoCategorize = false;
    const QByteArray body = patterned(3 * 1024 * 1024);
    // The first chunk is refused twice: its worker then waits 0.7 s and 1.4 s before trying again.
    auto refusals = std::make_shared<int>(0);
    server.route(q("/refused.bin"), [body, refusals](const Request &req) {
        // Only requests that start at byte 0 count towards the refusals, as && skips the increment
        // for the others. The first two get 503; from the third on the chunk is served, and the
        // other chunks are never held up.
        if (req.header("Range").startsWith("bytes=0-") && ++*refusals <= 2) return Response::text(503, "busy");
        Response r = Response::text(200, body, "application/octet-stream");
        r.honorRanges = true;
        return r;
    });
    auto firstChunkAsks = [&] {
        int n = 0;
        for (const auto &r : server.requestsFor(q("/refused.bin"))) n += r.header("Range").startsWith("bytes=0-") ? 1 : 0;
        return n;
    };
    auto task = plainTask(server.url(q("/refused.bin")), q("refused.bin"), body.size());
    ASSERT_TRUE(waitUntil([&] { return firstChunkAsks() == 2; }, 20s));
    spin(100ms); // the second refusal is taken in: the worker waits 1.4 s before its next attempt
    // Both calls fall within the 1.4 second wait, so the old worker is still asleep when the new
    // run starts.
    provider->cancelTask(task->id);
    provider->retryTask(task->id);

    ASSERT_TRUE(waitUntil([&] { return task->status == DownloadStatus::completed || task->status == DownloadStatus::error; }, 30s));
    EXPECT_EQ(task->status, DownloadStatus::completed) << task->errorMessage.value_or(QString()).toStdString();
    // The count below is final only when no run is left; a sleeping worker could otherwise still
    // ask after it was taken.
    ASSERT_TRUE(waitUntil([&] { return EngineParts::program().segmented.runsOf(task->id) == 0; }, 30s));
    // Two refused requests and one from the retry make 3. A fourth would mean that the old worker
    // had woken up and asked as well.
    EXPECT_EQ(firstChunkAsks(), 3) << "the first chunk asked once more, by the retry alone";
    EXPECT_TRUE(readFile(dl(q("refused.bin"))) == body);
    EXPECT_EQ(QDir(downloadDir()).entryList(QDir::Files | QDir::Hidden), QStringList{q("refused.bin")});
}

TEST_F(DirectRunTest, AFileTheServerRefusesFailsTheTaskWithoutRetriesAndReadsInTheUsersLanguage) {
    provider->settings->autoCategorize = false;
    provider->settings->autoRetry = true;
    provider->settings->autoRetryMax = 3;
    provider->settings->connectionsPerDownload = 4;
    // Both transfer paths must treat a refusal alike. The path holds the size, so the requests of
    // the two rounds are counted apart.
    for (const qint64 size : {qint64(555), qint64(3 * 1024 * 1024)}) { // one stream, and segmented
        SCOPED_TRACE(size);
        const QString path = q("/gone%1.zip").arg(size);
        server.route(path, [](const Request &) { return Response::text(404, QByteArray(555, 'e'), "text/plain"); });
        auto seen = std::make_shared<QStringList>();
        auto task = plainTask(server.url(path), q("gone%1.zip").arg(size), size);
        QObject::connect(provider.get(), &DownloadProvider::changed, [task, seen] {
            if (seen->isEmpty() || seen->last() != toString(task->status)) seen->append(toString(task->status));
        });
        // A counted retry ends the wait as well, so an unwanted one fails at the next checks
        // instead of running into the time limit.
        ASSERT_TRUE(waitUntil([&] { return task->status == DownloadStatus::error || task->retryCount > 0; }, 30s))
            << seen->join(u' ').toStdString();
        EXPECT_EQ(task->status, DownloadStatus::error);
        EXPECT_EQ(task->retryCount, 0) << "not retried";
        EXPECT_FALSE(seen->contains(q("queued"))) << seen->join(u' ').toStdString();
        EXPECT_EQ(task->errorMessage, q("Server returned 404"));
        // The bound is connectionsPerDownload: in the segmented case each connection may meet the
        // 404 once before the run stops.
        EXPECT_LE(server.requestsFor(path).size(), 4) << "one run, each connection once";

        // The row reads in the language of the moment, and so after a restart.
        const auto restore = qScopeGuard([] { S::_lang = AppLang::en; });
        S::_lang = AppLang::fr;
        // The text is made when it is asked for, so a change of language reaches an error that is
        // already there, while errorMessage keeps the English wording.
        EXPECT_EQ(task->shownError(), q("Serveur a retourné 404"));
        EXPECT_EQ(TaskListModel::toMap(*task).value(q("errorMessage")).toString(), q("Serveur a retourné 404"));
        // The record must carry enough to build the text again: it is saved while French is set
        // and read back in Arabic.
        const DownloadTask reread = DownloadTask::fromJson(task->toJson());
        S::_lang = AppLang::ar;
        EXPECT_EQ(reread.shownError(), q("الخادم أعاد 404"));
        S::_lang = AppLang::en;
        provider->retryTask(task->id);
        // Checked right after the call, before the new run can meet the same 404 and set the
        // status again.
        EXPECT_FALSE(task->errorStatus) << "a retry starts afresh";
        provider->cancelTask(task->id);
    }

    // A server error may pass: such a failure is retried.
    server.route(q("/busy.zip"), [](const Request &) { return Response::text(503, "busy"); });
    auto busy = plainTask(server.url(q("/busy.zip")), q("busy.zip"), 555);
    ASSERT_TRUE(waitUntil([&] { return busy->retryCount > 0 || busy->status == DownloadStatus::error; }, 30s));
    // One retry is enough as proof; the wait ends at the first although the settings allow three.
    EXPECT_EQ(busy->retryCount, 1);
    EXPECT_FALSE(busy->errorStatus);
    // Stops the retries still to come, as the server would go on answering 503.
    provider->cancelTask(busy->id);
}

// A name that arrives during the transfer must give way to another task's reservation, even though
// the reserved file itself does not exist yet.
TEST_F(DirectRunTest, TwoRunningTasksNeverEndInOneFile) {
    provider->settings->autoCategorize = false;
    provider->settings->maxConcurrent = 2;
    // The second task's server names its file, on the GET only, as the first task's reserved name.
    const struct {
        const char *name;
        qint64 secondSize; // segmented from 2 MiB on, else one stream
    } cases[] = {{"segmented", 3 * 1024 * 1024}, {"one stream", 100 * 1024}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The rounds share one folder, so each has its own number in its names and routes.
        const QString first = q("first%1.bin").arg(++n);
        const QByteArray mine = patterned(3 * 1024 * 1024);
        QByteArray theirs(c.secondSize, 't');
        const QByteArray disposition = "attachment; filename=\"" + first.toUtf8() + "\"";
        // The body is captured by value, because the route stays registered after this round's
        // variables are gone.
        server.route(q("/mine%1").arg(n), [mine](const Request &) {
            Response r = Response::text(200, mine, "application/octet-stream");
            r.honorRanges = true;
            r.bytesPerSecond = 256 * 1024; // on each connection: still running when it is paused
            return r;
        });
        server.route(q("/theirs%1").arg(n), [theirs, disposition](const Request &req) {
            Response r = Response::text(200, theirs, "application/octet-stream");
            r.honorRanges = true;
            // HEAD gives no name, so the clash is met only once the second task is already running
            // under its own reserved name.
            if (req.method == "GET") r.header("Content-Disposition", disposition);
            return r;
        });

        auto a = plainTask(server.url(q("/mine%1").arg(n)), first, mine.size());
        ASSERT_TRUE(waitUntil([&] { return a->progress > 0; }, 20s));
        provider->pauseTask(a->id); // holds its part file while the second one finishes
        auto b = plainTask(server.url(q("/theirs%1").arg(n)), q("second%1.bin").arg(n), theirs.size());
        ASSERT_TRUE(waitUntil([&] { return b->status == DownloadStatus::completed || b->status == DownloadStatus::error; }, 30s));
        ASSERT_EQ(b->status, DownloadStatus::completed) << b->errorMessage.value_or(QString()).toStdString();
        provider->resumeTask(a->id);
        ASSERT_TRUE(waitUntil([&] { return a->status == DownloadStatus::completed || a->status == DownloadStatus::error; }, 60s));
        ASSERT_EQ(a->status, DownloadStatus::completed) << a->errorMessage.value_or(QString()).toStdString();

        // The clash is settled by numbering the server's name: the second task ends as "first1
        // (1).bin", not as the "second1.bin" it had reserved.
        const QString taken = q("first%1 (1).bin").arg(n);
        EXPECT_EQ(a->filePath, dl(first));
        EXPECT_EQ(b->filePath, dl(taken)) << "the server's name is the first task's";
        EXPECT_TRUE(readFile(dl(first)) == mine);
        EXPECT_TRUE(readFile(dl(taken)) == theirs);
    }
    QStringList files = QDir(downloadDir()).entryList(QDir::Files | QDir::Hidden);
    // The full listing, hidden files included, shows that no part file and no "second" name is
    // left. The order is that of the sorted names: a blank sorts before a dot, so "first1 (1).bin"
    // comes first.
    EXPECT_EQ(files, QStringList({q("first1 (1).bin"), q("first1.bin"), q("first2 (1).bin"), q("first2.bin")}));
}

// A reservation binds the program's own tasks but cannot stop others from writing to the folder,
// so the path has to be checked again on disk when the file takes its final name.
TEST_F(DirectRunTest, AFileThatAppearsAtTheReservedPathIsNeverReplaced) {
    provider->settings->autoCategorize = false;
    const QByteArray body = patterned(100 * 1024);
    server.serveBytes(q("/late.bin"), body);
    inside(*provider).setReady(false); // created now, started later
    auto task = plainTask(server.url(q("/late.bin")), q("late.bin"), body.size());
    ASSERT_EQ(task->outputPath, dl(q("late.bin")));
    writeFile(dl(q("late.bin")), "copied in by the user meanwhile");
    inside(*provider).setReady(true);
    inside(*provider).processQueue();
    ASSERT_TRUE(waitUntil([&] { return task->status == DownloadStatus::completed; }, 30s));
    EXPECT_EQ(task->filePath, dl(q("late (1).bin")));
    // The reservation moves along with the file, so the task's two paths agree afterwards.
    EXPECT_EQ(task->outputPath, dl(q("late (1).bin")));
    EXPECT_TRUE(readFile(dl(q("late (1).bin"))) == body);
    EXPECT_EQ(readFile(dl(q("late.bin"))), QByteArray("copied in by the user meanwhile"));
}

// Unlike a clash with a running task, the first task here has only been created: with one run at a
// time it waits without a part file, so its reservation alone must protect the name.
TEST_F(DirectRunTest, AServerNameThatAnotherTaskReservedIsNotTaken) {
    provider->settings->autoCategorize = false;
    provider->settings->maxConcurrent = 1;
    const QByteArray mine = patterned(80 * 1024);
    const QByteArray theirs = QByteArray(90 * 1024, 't');
    server.serveBytes(q("/mine"), mine);
    server.route(q("/theirs"), [theirs](const Request &) {
        return Response::text(200, theirs, "application/octet-stream")
            .header("Content-Disposition", "attachment; filename=\"x.bin\"");
    });
    // Holds the queue until both tasks exist; otherwise the first would start at once and finish
    // under its name before the second one asks for it.
    inside(*provider).setReady(false);
    auto a = plainTask(server.url(q("/mine")), q("x.bin"), mine.size());
    auto b = plainTask(server.url(q("/theirs")), q("y.bin"), theirs.size()); // newer: runs first
    inside(*provider).setReady(true);
    inside(*provider).processQueue();
    ASSERT_TRUE(waitUntil([&] { return a->status == DownloadStatus::completed && b->status == DownloadStatus::completed; }, 30s));
    EXPECT_EQ(b->filePath, dl(q("x (1).bin"))) << "the server's name is the other task's reservation";
    EXPECT_EQ(a->filePath, dl(q("x.bin")));
    EXPECT_TRUE(readFile(dl(q("x (1).bin"))) == theirs);
    EXPECT_TRUE(readFile(dl(q("x.bin"))) == mine);
}

// No file is written in this test, so the names depend on reservations and claims alone. A claim
// is a path that a run holds in addition to its task's reserved one.
TEST_F(DirectRunTest, APathARunHoldsIsAvoidedByEveryNewTaskUntilTheRunEnds) {
    // As a YouTube run holds its reserved name with the stream's extension while it runs.
    inside(*provider).setReady(false);
    auto running = plainTask(server.url(q("/never")), q("clip"), std::nullopt);
    // claimPath returns the path it granted, which may differ from the one asked for, so a caller
    // has to use the result. Here the name is free and comes back unchanged.
    EXPECT_EQ(inside(*provider).claimPath(*running, dl(q("clip.mp4"))), dl(q("clip.mp4")));
    // A reservation for a new task steps around the claim as it would around a file, hence number
    // 1.
    EXPECT_EQ(plainTask(server.url(q("/a")), q("clip.mp4"), std::nullopt)->outputPath, dl(q("clip (1).mp4")));
    EXPECT_EQ(inside(*provider).claimPath(*running, dl(q("clip.mp4"))), dl(q("clip.mp4"))) << "its own claim is no obstacle";
    auto other = newestTask(); // reserved "clip (1).mp4": the next free name is its own
    EXPECT_EQ(inside(*provider).claimPath(*other, dl(q("clip.mp4"))), dl(q("clip (1).mp4")));
    inside(*provider).releaseClaims(*running);
    // With the claim gone the plain name is free again, while "clip (1).mp4" still belongs to the
    // other task.
    EXPECT_EQ(plainTask(server.url(q("/b")), q("clip.mp4"), std::nullopt)->outputPath, dl(q("clip.mp4")));
}
