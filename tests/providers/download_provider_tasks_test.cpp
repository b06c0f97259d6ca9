#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "provider_stand_ins.h"

using namespace zorbel;
using namespace zorbel::test;

namespace {

void touch(const QString &path, const QByteArray &bytes = "x") {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

VideoInfo youTubePreview() {
    VideoInfo info;
    info.id = q("dQw4w9WgXcQ");
    info.title = q("A video");
    info.isYouTube = true;
    return info;
}

class TaskOperationsTest : public ProviderFixture {
protected:
    void SetUp() override {
        ProviderFixture::SetUp();
        if (HasFatalFailure()) return;
        inside(*provider).setReady(false); // tasks stay queued unless a test starts them
    }

    std::shared_ptr<DownloadTask> start(const VideoInfo &info, const QString &url,
                                        std::optional<QString> customName = std::nullopt) {
        inside(*provider).setVideoInfo(info);
        runSync(provider->startDownload(url, customName));
        return provider->queue->tasks.isEmpty() ? nullptr : provider->queue->tasks.front();
    }

    QString dl(const char *name) const { return QDir(downloadDir()).filePath(q(name)); }

    // A YouTube task of that title added to the head of the list, as the queue manager makes it.
    std::shared_ptr<DownloadTask> addYouTube(const char *title, std::optional<QString> folder = std::nullopt) {
        VideoInfo info = youTubePreview();
        info.title = q(title);
        provider->queue->createTask({.url = q("https://www.youtube.com/watch?v=") + q(title), .info = info,
                                     .formatSelector = q("best_720"), .qualityLabel = q("720p HD"),
                                     .outputDir = folder.value_or(downloadDir()), .type = DownloadType::youtube});
        return provider->queue->tasks.front();
    }
};

} // namespace

TEST_F(TaskOperationsTest, ADuplicateUrlIsRefusedUntilTheFirstTaskIsFinished) {
    const QString url = q("https://example.com/big.iso");
    const VideoInfo info = VideoInfo::forDirectDownload(q("big.iso"), 100, url);
    auto first = start(info, url);
    ASSERT_TRUE(first);

    inside(*provider).setVideoInfo(info);
    runSync(provider->startDownload(url));
    EXPECT_EQ(provider->fetchError, q("This URL is already in the queue"));
    EXPECT_EQ(provider->queue->tasks.size(), 1);
    EXPECT_TRUE(provider->videoInfo.has_value()) << "the preview stays";

    VideoFormat format;
    format.formatId = q("direct");
    runSync(provider->startDownloadWithFormat(format, url));
    EXPECT_EQ(provider->queue->tasks.size(), 1);

    for (auto done : {DownloadStatus::completed, DownloadStatus::error, DownloadStatus::cancelled}) {
        first->status = done;
        EXPECT_FALSE(provider->isDuplicate(url));
    }
    first->status = DownloadStatus::completed;
    start(info, url);
    EXPECT_EQ(provider->queue->tasks.size(), 2);
    EXPECT_FALSE(provider->fetchError.has_value());

    provider->settings->preventDuplicates = false;
    start(info, url);
    EXPECT_EQ(provider->queue->tasks.size(), 3);
}

TEST_F(TaskOperationsTest, WithoutAPreviewNothingStarts) {
    runSync(provider->startDownload(q("https://example.com/a")));
    runSync(provider->startDownloadWithFormat(VideoFormat{}, q("https://example.com/a")));
    EXPECT_TRUE(provider->queue->tasks.isEmpty());
}

TEST_F(TaskOperationsTest, YouTubeChoicesGiveTheirSelectorAndLabel) {
    struct Case {
        int height;
        bool audioOnly;
        const char *selector;
        const char *label;
    } cases[] = {
        {720, false, "best_720", "720p HD"},
        {1440, false, "best_1440", "1440p HD"},
        {2160, false, "best_2160", "Best Quality (4K)"},
        {720, true, "audio_only", "Audio Only"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.selector);
        inside(*provider).setQualityHeightField(c.height);
        inside(*provider).setAudioOnlyField(c.audioOnly);
        auto task = start(youTubePreview(), q("https://www.youtube.com/watch?v=%1").arg(++n));
        EXPECT_EQ(task->formatSelector, q(c.selector));
        EXPECT_EQ(task->qualityLabel, q(c.label));
        EXPECT_EQ(task->isAudioOnly, c.audioOnly);
        EXPECT_EQ(task->type, DownloadType::youtube);
        EXPECT_EQ(task->priority, 5);
        EXPECT_EQ(task->outputDir, downloadDir());
        EXPECT_FALSE(task->cookieHeader.has_value());
    }
}

TEST_F(TaskOperationsTest, ADirectPreviewUsesTheResolvedUrlAndItsCookie) {
    inside(*provider).setPendingUrl(q("https://cdn.example.com/real.zip"));
    inside(*provider).setPendingCookie(q("sid=42"));
    inside(*provider).setPendingFilename(q("real.zip"));
    auto task = start(VideoInfo::forDirectDownload(q("real.zip"), 5, q("x")), q("https://example.com/typed"));
    EXPECT_EQ(task->url, q("https://cdn.example.com/real.zip"));
    EXPECT_EQ(task->cookieHeader, q("sid=42"));
    EXPECT_EQ(task->formatSelector, q("direct"));
    EXPECT_EQ(task->qualityLabel, q("Direct download"));
    EXPECT_EQ(task->type, DownloadType::http);
    EXPECT_EQ(task->status, DownloadStatus::queued);
    // The preview is cleared.
    EXPECT_FALSE(provider->videoInfo || provider->pendingUrl || provider->pendingCookie || provider->pendingFilename);
}

TEST_F(TaskOperationsTest, AScheduledStartAndStartsRunTheQueue) {
    inside(*provider).setReady(true);
    inside(*provider).setVideoInfo(VideoInfo::forDirectDownload(q("later.zip"), 5, q("u")));
    const QDateTime at = Clock::now().addSecs(600);
    runSync(provider->startDownload(q("https://example.com/later.zip"), std::nullopt, at));
    EXPECT_EQ(provider->queue->tasks.front()->status, DownloadStatus::scheduled);
    EXPECT_TRUE(started.isEmpty());
    auto now = start(VideoInfo::forDirectDownload(q("now.zip"), 5, q("u")), q("https://example.com/now.zip"));
    EXPECT_EQ(started, QStringList{now->id});
}

TEST_F(TaskOperationsTest, CustomNamesAreCleaned) {
    const std::pair<std::optional<QString>, std::optional<QString>> cases[] = {
        {std::nullopt, std::nullopt},
        {q("   "), std::nullopt},
        {q("  Part 1: why?  "), q("Part 1_ why_")},
        {q("a<b>c\"d/e\\f|g*h"), q("a_b_c_d_e_f_g_h")},
    };
    for (const auto &[given, stored] : cases) EXPECT_EQ(DownloadProviderTestAccess::cleanCustomName(given), stored);
    auto task = start(VideoInfo::forDirectDownload(q("t.zip"), 5, q("u")), q("https://example.com/t"), q("  "));
    EXPECT_FALSE(task->customName.has_value());
}

TEST_F(TaskOperationsTest, AChosenSocialFormatBringsItsUrlAndHeaders) {
    VideoFormat format;
    format.formatId = q("hd");
    format.ext = q("mp4");
    format.height = 720;
    format.vcodec = q("avc1");
    format.acodec = q("mp4a");
    format.url = q("https://media.example.com/v.mp4");
    format.cookieHeader = q("c=1");
    format.refererHeader = q("https://site.example.com/");
    inside(*provider).setVideoInfo(VideoInfo::forSocialMedia({format}, q("v1"), q("instagram"), q("Clip")));
    runSync(provider->startDownloadWithFormat(format, q("https://site.example.com/p/1"), q("my clip")));
    auto task = provider->queue->tasks.front();
    EXPECT_EQ(task->url, q("https://media.example.com/v.mp4"));
    EXPECT_EQ(task->cookieHeader, q("c=1"));
    EXPECT_EQ(task->refererHeader, q("https://site.example.com/"));
    EXPECT_EQ(task->formatSelector, q("hd"));
    EXPECT_EQ(task->qualityLabel, q("720p"));
    EXPECT_FALSE(task->isAudioOnly);
    EXPECT_EQ(task->customName, q("my clip"));

    // A YouTube format: the given URL, no headers; audio only when it has audio and no video.
    VideoFormat audio;
    audio.formatId = q("140");
    audio.vcodec = q("none");
    audio.acodec = q("mp4a.40.2");
    audio.url = q("https://googlevideo.example/a");
    audio.cookieHeader = q("c=2");
    inside(*provider).setVideoInfo(youTubePreview());
    runSync(provider->startDownloadWithFormat(audio, q("https://www.youtube.com/watch?v=x")));
    task = provider->queue->tasks.front();
    EXPECT_EQ(task->url, q("https://www.youtube.com/watch?v=x"));
    EXPECT_FALSE(task->cookieHeader.has_value());
    EXPECT_TRUE(task->isAudioOnly);
    EXPECT_EQ(task->formatSelector, q("140"));
}

TEST_F(TaskOperationsTest, StartUpCleanUpRemovesOnlyTemporariesOfTasksInTheList) {
    // An HTTP task and a YouTube task in the download folder; a YouTube task and an HTTP task in a
    // folder of their own.
    addTask("clip", "mp4");
    const QString elsewhere = temp.filePath(q("elsewhere"));
    QDir().mkpath(elsewhere);
    // Finished: what their runs left is nobody's now.
    for (const auto &[title, folder] : {std::pair{"Lesson", downloadDir()}, {"Caf\u00e9", downloadDir()}, {"Talk", elsewhere}}) {
        addYouTube(title, folder);
        provider->queue->tasks.front()->status = DownloadStatus::completed;
    }
    auto big = addTask("big", "iso");
    auto at = [&](const char *name) { return QDir(elsewhere).filePath(q(name)); };
    big->outputDir = elsewhere;
    big->outputPath = at("big.iso");
    // Tasks of an edited history whose paths name no file.
    for (const char *path : {"", "/.", "/.."}) addTask("nameless", "bin")->outputPath = downloadDir() + q(path) + q("/");

    // The user's own files (and other programs'), named like temporaries of ours but of no task in
    // the list, and the resume files of tasks that will go on.
    const QString kept[] = {
        dl("holiday.mp4.joined.part"), dl("lecture.video.part"), dl("podcast.audio.part"),
        dl("thesis.pdf.combined.part"), dl("song.m4a.extract.part"), dl("other.zip.download"),
        dl("other.zip.download.meta"), dl(".hidden.download"), dl("clip.mp4.video.part"),
        dl("clip.mp4.download"), dl("clip.mp4.download.meta"), dl("clip.mp4"), dl("notes.txt"),
        dl("Lesson.webm.download"), dl("Lesson.webm.download.meta"), dl("Lessons.mp4.video.part"),
        dl("Lesson.my.mp4.video.part"), dl("Talk.mp4.video.part"), dl("sub/Lesson.mp4.video.part"),
        at("holiday.mp4.joined.part"), at("big.iso.download"), at("big.iso.download.meta"),
        at("other.iso.audio.download"), dl(".audio.download"), dl(".download.meta.tmp"), temp.filePath(q(".joined.download")),
        // Names of tasks in the list but for the case, or the Unicode form (the task "Café" has
        // its é as one character; here it is "e" and a combining accent).
        dl("lesson.mp4.video.part"), dl("LESSON.mp4.audio.part"), dl("CLIP.mp4.download.meta.tmp"),
        dl("Cafe\u0301.mp4.video.part"), dl("Cafe\u0301.mp4.video.part.download")};
    // What runs of tasks in the list left, each in its task's own folder: a finished YouTube run's
    // parts, the engine files made for them and what a stopped join or extraction left; an HLS
    // run's audio and joined files and a resume file's half-written copy.
    const QString removed[] = {
        dl("Lesson.mp4.video.part"), dl("Lesson.mp4.audio.part"), dl("Lesson (1).mp4.joined.part"),
        dl("Lesson.m4a.extract.part"), dl("Lesson.m4a.combined.part"), dl("Lesson.mp4.video.part.download"),
        dl("Caf\u00e9.mp4.video.part"),
        dl("Lesson.mp4.video.part.download.meta"), dl("clip.mp4.download.meta.tmp"), dl("clip.mp4.audio.download"),
        at("Talk.mp4.video.part"), at("Talk.webm.joined.part"), at("big.iso.joined.download"),
        at("big.iso.download.meta.tmp")};
    for (const QString &path : kept) touch(path);
    for (const QString &path : removed) touch(path);
    // Run twice (a second start finds what the first left): the same files stay.
    for (int run = 0; run < 2; ++run) {
        runSync(inside(*provider).cleanupOrphanTempFiles());
        for (const QString &path : kept) EXPECT_TRUE(QFile::exists(path)) << "deleted: " << path.toStdString();
        for (const QString &path : removed) EXPECT_FALSE(QFile::exists(path)) << "left: " << path.toStdString();
    }
}

// However a task's folder is reached (through a link, on another file system) and whatever its
// file is called (spaces and signs of a pattern, the longest name the folder takes, a name the user
// gave it in the app), the start-up deletes that task's temporaries there and nothing beside them.
TEST_F(TaskOperationsTest, StartUpCleanUpFindsEachTasksFolderAndNothingElse) {
    QTemporaryDir otherFileSystem(q("/dev/shm/zorbel-cleanup-XXXXXX"));
    const QString real = temp.filePath(q("real folder"));
    const QString alias = temp.filePath(q("alias"));
    QDir().mkpath(real);
    ASSERT_TRUE(QFile::link(real, alias));
    // 233 bytes of name (two-byte letters): with ".bin" and ".download.meta.tmp", 255.
    const QString longName = QString(115, QChar(0x00e9)) + q("abc");
    struct Case {
        const char *what;
        QString folder; // the task's folder as it is stored
        QString title;
        QString ext;
        QString onDisk; // where its files are
    };
    QList<Case> cases = {
        {"a linked folder", alias, q("linked"), q("iso"), real},
        {"signs of a pattern", downloadDir(), q("a+b [x] (1) $^.*"), q("tar.gz"), downloadDir()},
        {"the longest name", downloadDir(), longName, q("bin"), downloadDir()},
    };
    if (otherFileSystem.isValid()) cases.append({"another file system", otherFileSystem.path(), q("on tmpfs"), q("mkv"), otherFileSystem.path()});
    QStringList kept, removed;
    for (const Case &c : cases) {
        auto task = addTask(c.title.toUtf8().constData(), c.ext.toUtf8().constData());
        task->outputDir = c.folder;
        task->outputPath = QDir(c.folder).filePath(c.title + q(".") + c.ext);
        const QString base = QDir(c.onDisk).filePath(c.title + q(".") + c.ext);
        auto fits = [](const QString &path) { return QFileInfo(path).fileName().toUtf8().size() <= 255; };
        for (const QString &path : {base + q(".download"), base + q(".download.meta"), QDir(c.onDisk).filePath(q("mine.bin.download.meta.tmp")),
                                    QDir(c.onDisk).filePath(c.title + q("x.") + c.ext + q(".audio.download")), base + q(".audio.download.part")})
            if (fits(path)) kept << path;
        for (const QString &path : {base + q(".download.meta.tmp"), base + q(".joined.download"), base + q(".audio.download")})
            if (fits(path)) removed << path;
    }
    ASSERT_TRUE(removed.contains(QDir(downloadDir()).filePath(longName + q(".bin.download.meta.tmp"))));
    // A finished task the user renamed in the app: its new name is theirs, the old one's
    // temporaries are still the task's.
    auto renamed = addTask("clip", "mp4");
    renamed->status = DownloadStatus::completed;
    renamed->filePath = dl("clip.mp4");
    touch(dl("clip.mp4"), "video");
    ASSERT_TRUE(runSync(provider->renameCompletedFile(renamed->id, q("holiday"))));
    kept << dl("holiday.mp4") << dl("holiday.mp4.download.meta.tmp") << dl("holiday.mp4.joined.download");
    removed << dl("clip.mp4.joined.download");
    for (const QString &path : kept) touch(path);
    for (const QString &path : removed) touch(path);
    for (const QString &path : kept + removed) ASSERT_TRUE(QFileInfo(path).isFile()) << path.toStdString();

    runSync(inside(*provider).cleanupOrphanTempFiles());
    for (const QString &path : kept) EXPECT_TRUE(QFile::exists(path)) << "deleted: " << path.toStdString();
    for (const QString &path : removed) EXPECT_FALSE(QFile::exists(path)) << "left: " << path.toStdString();
    EXPECT_TRUE(QFileInfo(alias).isSymLink());
}

// A history that could not be read is kept aside and its tasks are unknown: the start-up deletes
// nothing at all, however much looks like a temporary of ours.
TEST_F(TaskOperationsTest, StartUpCleanUpWithAnUnreadableHistoryDeletesNothing) {
    const QString history = q(R"([{"id":"task_1","url":"https://example.com/a","info":{"id":"a","title":"a.bin","isDirect":true},)"
                              R"("status":"queued","outputDir":"%1","outputPath":"%1/a.bin"},)")
                                .arg(downloadDir());
    for (const QByteArray &unreadable : {history.toUtf8(), QByteArray("{\"tasks\": []}"), QByteArray("\xff\xfe\x00[")}) {
        SCOPED_TRACE(unreadable.toStdString());
        QFile::remove(historyPath());
        touch(historyPath(), unreadable);
        provider->queue->tasks.clear();
        runSync(provider->history->load(&provider->queue->tasks, [](qint64) {}));
        ASSERT_TRUE(provider->queue->tasks.isEmpty());
        const QString files[] = {dl("a.bin.download"), dl("a.bin.download.meta"), dl("a.bin.download.meta.tmp"),
                                 dl("a.bin.joined.download"), dl("a.mp4.video.part"), dl("a.mp4.audio.part.download")};
        for (const QString &path : files) touch(path);
        runSync(inside(*provider).cleanupOrphanTempFiles());
        for (const QString &path : files) EXPECT_TRUE(QFile::exists(path)) << "deleted: " << path.toStdString();
        // Kept aside at the first save, never written over.
        provider->history->flush(&provider->queue->tasks);
        const QStringList aside = QDir(QFileInfo(historyPath()).path()).entryList({q("download_history.unreadable-*")});
        ASSERT_FALSE(aside.isEmpty());
        for (const QString &path : files) QFile::remove(path);
        for (const QString &name : aside) QFile::remove(QDir(QFileInfo(historyPath()).path()).filePath(name));
    }
}

// A temporary name of one task can be the very file of another in the list: a download really named
// "clip.mp4.video.part" beside the YouTube task "clip", the paused download "report.pdf.audio"
// beside the download "report.pdf", the combined file a YouTube task finished on. Those stay, by
// whatever path their task names them.
TEST_F(TaskOperationsTest, StartUpCleanUpNeverDeletesAnotherTasksFileOrResumeFiles) {
    addYouTube("clip")->status = DownloadStatus::error;
    addTask("report", "pdf");
    ASSERT_TRUE(QFile::link(downloadDir(), temp.filePath(q("alias"))));
    // A YouTube task can itself finish on one of those names: an audio extraction that failed
    // where the video's name was taken leaves the user the combined file.
    VideoInfo info = youTubePreview();
    info.title = q("talk");
    provider->queue->createTask({.url = q("https://www.youtube.com/watch?v=talk"), .info = info,
                                 .formatSelector = q("audio_only"), .qualityLabel = q("Audio only (M4A)"),
                                 .outputDir = downloadDir(), .type = DownloadType::youtube});
    provider->queue->tasks.front()->status = DownloadStatus::completed;
    provider->queue->tasks.front()->filePath = dl("talk.m4a.combined.part");

    struct Other {
        DownloadStatus status;
        const char *output;   // its reserved path in the download folder
        const char *filePath; // where it finished, or nullptr
    } others[] = {
        {DownloadStatus::completed, "clip.mp4.video.part", "clip.mp4.video.part"},
        {DownloadStatus::completed, "clip.m4a.extract.part", "../alias/clip.m4a.extract.part"},
        {DownloadStatus::queued, "clip.webm.audio.part", nullptr},
        {DownloadStatus::queued, "report.pdf.audio", nullptr},
        {DownloadStatus::error, "report.pdf.joined", nullptr},
    };
    QStringList kept{dl("talk.m4a.combined.part")};
    for (const Other &other : others) {
        auto task = addTask("other", "bin");
        task->status = other.status;
        task->outputPath = dl(other.output);
        if (other.filePath) {
            task->filePath = dl(other.filePath);
            kept << dl(other.output);
        } else {
            kept << dl(other.output) + q(".download") << dl(other.output) + q(".download.meta");
        }
    }
    // What the YouTube task and the download "report.pdf" left of their own still goes.
    const QString removed[] = {dl("clip.mp4.audio.part"), dl("clip.mp4.audio.part.download"), dl("talk.m4a.extract.part"),
                               dl("report.pdf.audio.download.meta.tmp"), dl("report.pdf.download.meta.tmp")};
    for (const QString &path : kept) touch(path, "another task's");
    for (const QString &path : removed) touch(path);

    runSync(inside(*provider).cleanupOrphanTempFiles());
    for (const QString &path : kept) EXPECT_TRUE(QFile::exists(path)) << "deleted: " << path.toStdString();
    for (const QString &path : removed) EXPECT_FALSE(QFile::exists(path)) << "left: " << path.toStdString();
}

// Part and resume files that no task in the list knows (of a history that could not be read and was
// kept aside, or of the user's own) are nobody's to reuse or delete: a new download of that name
// takes the next free name, and the start-up leaves them as they are.
TEST_F(TaskOperationsTest, ANewTaskNeverTakesTheNameOfPartFilesItDoesNotKnow) {
    QFile::remove(historyPath());
    touch(historyPath(), "[{\"id\": \"task_1\", \"url\"");
    provider->queue->tasks.clear();
    runSync(provider->history->load(&provider->queue->tasks, [](qint64) {}));
    ASSERT_TRUE(provider->queue->tasks.isEmpty());
    struct Case {
        const char *name;
        QStringList others; // what lies in the folder, by suffix
    } cases[] = {
        {"big.iso", {".download", ".download.meta"}},
        {"only part.bin", {".download"}},
        {"only resume.bin", {".download.meta"}},
        {"Caf\u00e9 \u0645\u0644\u0641.tar.gz", {".download", ".download.meta"}},
    };
    QStringList kept;
    for (const auto &c : cases)
        for (const QString &suffix : c.others) {
            touch(dl(c.name) + suffix, "an unknown task's bytes");
            kept << dl(c.name) + suffix;
        }
    for (int run = 0; run < 2; ++run) runSync(inside(*provider).cleanupOrphanTempFiles());
    for (const auto &c : cases) {
        const QString name = q(c.name);
        const int dot = name.indexOf(QLatin1Char('.'));
        auto task = addTask(name.left(dot).toUtf8().constData(), name.mid(dot + 1).toUtf8().constData());
        ASSERT_TRUE(task->outputPath) << c.name;
        EXPECT_NE(task->outputPath->toStdString(), dl(c.name).toStdString());
        EXPECT_FALSE(QFileInfo::exists(*task->outputPath + q(".download"))) << task->outputPath->toStdString();
        EXPECT_FALSE(QFileInfo::exists(*task->outputPath + q(".download.meta"))) << task->outputPath->toStdString();
        // Removing the new task deletes its own part files only.
        touch(*task->outputPath + q(".download"));
        provider->removeTask(task->id, true);
        EXPECT_FALSE(QFileInfo::exists(*task->outputPath + q(".download")));
    }
    for (const QString &path : kept) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "deleted: " << path.toStdString();
        EXPECT_EQ(file.readAll(), QByteArray("an unknown task's bytes")) << path.toStdString();
    }
    // A YouTube task names its files after the stream: its reservation is not moved by these.
    EXPECT_EQ(addYouTube("big.iso")->outputPath, dl("big.iso"));
}

// An unfinished YouTube task (queued, paused, waiting to try again) goes on from the streams it has
// fetched: the start-up keeps them with the segmented engine's files for them, and deletes only what
// its next run writes anew. Removing the task deletes all of its runs' files, and only those.
TEST_F(TaskOperationsTest, AnUnfinishedYouTubeTaskKeepsItsStreamsUntilItIsRemoved) {
    auto add = [&](const char *title, DownloadStatus status, bool paused) {
        auto task = addYouTube(title);
        task->status = status;
        task->isPaused = paused;
        return task;
    };
    struct Case {
        const char *title;
        DownloadStatus status;
        bool paused;
    } cases[] = {
        {"Lecture 1", DownloadStatus::queued, true},
        {"Le\u00e7on du jour", DownloadStatus::queued, false},
        {"\u062f\u0631\u0633", DownloadStatus::downloading, false},
        {"[draft] a+b", DownloadStatus::queued, true},
    };
    QList<std::shared_ptr<DownloadTask>> tasks;
    QStringList progress, redone, theirs;
    for (const Case &c : cases) {
        tasks << add(c.title, c.status, c.paused);
        const QString at = dl(c.title);
        progress << at + q(".mp4.video.part") << at + q(".mp4.audio.part.download") << at + q(".mp4.audio.part.download.meta")
                 << at + q(" (1).webm.video.part.download") << at + q(".m4a.combined.part.download")
                 << at + q(".m4a.combined.part.download.meta") << at + q(".mp4.download") << at + q(".mp4.download.meta");
        redone << at + q(".mp4.joined.part") << at + q(".m4a.extract.part") << at + q(".m4a.combined.part")
               << at + q(".mp4.video.part.download.meta.tmp");
        theirs << at + q(".mp4") << at + q(".mp4.part") << at + q(".video.part") << at + q("x.mp4.video.part")
               << at + q(".mp4.video.part.1");
    }
    // A download of the list named like one of those, and its part files.
    auto http = addTask("Lecture 1.webm.audio", "part");
    theirs << dl("Lecture 1.webm.audio.part.download") << dl("Lecture 1.webm.audio.part.download.meta");
    http->outputPath = dl("Lecture 1.webm.audio.part");
    for (const QString &path : progress + redone + theirs) touch(path);

    for (int run = 0; run < 2; ++run) runSync(inside(*provider).cleanupOrphanTempFiles());
    for (const QString &path : progress + theirs) EXPECT_TRUE(QFile::exists(path)) << "deleted: " << path.toStdString();
    for (const QString &path : redone) EXPECT_FALSE(QFile::exists(path)) << "left: " << path.toStdString();

    for (const auto &task : tasks) provider->removeTask(task->id);
    for (const QString &path : progress) EXPECT_FALSE(QFile::exists(path)) << "left: " << path.toStdString();
    for (const QString &path : theirs) EXPECT_TRUE(QFile::exists(path)) << "deleted: " << path.toStdString();
}

// A YouTube run that found its name taken numbers its files ("clip (1).mp4.video.part"), so the
// rule for a finished "clip" also names the files of an unfinished "clip (1)": those stay, at
// start-up and when "clip" is removed, until their own task goes.
TEST_F(TaskOperationsTest, AYouTubeTaskLeavesTheProgressOfAnotherNamedAlike) {
    auto add = [&](const char *title, DownloadStatus status) {
        auto task = addYouTube(title);
        task->status = status;
        task->isPaused = status == DownloadStatus::queued;
        return task;
    };
    const auto finished = add("clip", DownloadStatus::completed);
    const auto unfinished = add("clip (1)", DownloadStatus::queued);
    QStringList progress, finishedOnes;
    for (const char *suffix : {".mp4.video.part", ".mp4.audio.part.download", ".mp4.audio.part.download.meta",
                               ".m4a.combined.part.download"}) {
        progress << dl("clip (1)") + q(suffix);
        finishedOnes << dl("clip") + q(suffix);
    }
    progress << dl("clip (1).m4a.download"); // a stream fetched straight to its name
    for (const QString &path : progress + finishedOnes) touch(path);
    runSync(inside(*provider).cleanupOrphanTempFiles());
    for (const QString &path : progress) EXPECT_TRUE(QFile::exists(path)) << "deleted at start-up: " << path.toStdString();
    for (const QString &path : finishedOnes) EXPECT_FALSE(QFile::exists(path)) << "left: " << path.toStdString();

    for (const QString &path : finishedOnes) touch(path);
    provider->removeTask(finished->id);
    for (const QString &path : progress) EXPECT_TRUE(QFile::exists(path)) << "deleted with the other: " << path.toStdString();
    for (const QString &path : finishedOnes) EXPECT_FALSE(QFile::exists(path)) << "left: " << path.toStdString();

    provider->removeTask(unfinished->id);
    for (const QString &path : progress) EXPECT_FALSE(QFile::exists(path)) << "left: " << path.toStdString();
}

TEST_F(TaskOperationsTest, OrphanCleanUpWithoutTheFolderDoesNothing) {
    provider->settings->downloadDir = temp.filePath(q("missing"));
    runSync(inside(*provider).cleanupOrphanTempFiles());
    EXPECT_FALSE(QFileInfo::exists(temp.filePath(q("missing"))));
}

TEST_F(TaskOperationsTest, RenameKeepsTheExtensionAndNeverOverwrites) {
    auto task = addTask("clip", "mp4");
    task->status = DownloadStatus::completed;
    task->filePath = dl("clip.mp4");
    touch(dl("clip.mp4"), "video");
    touch(dl("taken.mp4"), "other");
    provider->history->flush(&provider->queue->tasks);
    QFile::remove(historyPath());

    EXPECT_TRUE(runSync(provider->renameCompletedFile(task->id, q("holiday"))));
    EXPECT_EQ(task->filePath, dl("holiday.mp4"));
    EXPECT_EQ(task->customName, q("holiday"));
    EXPECT_FALSE(QFile::exists(dl("clip.mp4")));
    EXPECT_TRUE(provider->history->hasPendingSave());

    EXPECT_FALSE(runSync(provider->renameCompletedFile(task->id, q("taken"))));
    EXPECT_EQ(task->filePath, dl("holiday.mp4"));
    EXPECT_EQ(task->customName, q("holiday"));
    QFile other(dl("taken.mp4"));
    ASSERT_TRUE(other.open(QIODevice::ReadOnly));
    EXPECT_EQ(other.readAll(), QByteArray("other"));

    EXPECT_TRUE(runSync(provider->renameCompletedFile(task->id, q("holiday.mp4")))); // the same name
    EXPECT_TRUE(runSync(provider->renameCompletedFile(task->id, q("a/b: c.mkv"))));
    EXPECT_EQ(task->filePath, dl("a_b_ c.mkv"));
    EXPECT_EQ(task->customName, q("a_b_ c"));

    EXPECT_FALSE(runSync(provider->renameCompletedFile(task->id, q("   "))));
    EXPECT_FALSE(runSync(provider->renameCompletedFile(q("task_404"), q("x"))));
    QFile::remove(dl("a_b_ c.mkv"));
    EXPECT_FALSE(runSync(provider->renameCompletedFile(task->id, q("gone")))) << "no file at the path";
    task->filePath.reset();
    EXPECT_FALSE(runSync(provider->renameCompletedFile(task->id, q("x"))));
}

TEST_F(TaskOperationsTest, RemoveDeletesPartFilesAndTheFileOnlyWhenAsked) {
    auto kept = addTask("kept", "zip");
    kept->status = DownloadStatus::completed;
    kept->filePath = dl("Apps/kept.zip"); // moved into its category folder
    auto gone = addTask("gone", "zip");
    gone->status = DownloadStatus::completed;
    gone->filePath = dl("Apps/gone.zip");
    for (const char *name : {"Apps/kept.zip", "kept.zip.download", "kept.zip.download.meta", "Apps/gone.zip",
                             "gone.zip.download.meta"})
        touch(dl(name));

    provider->removeTask(kept->id);
    EXPECT_TRUE(QFile::exists(dl("Apps/kept.zip")));
    EXPECT_FALSE(QFile::exists(dl("kept.zip.download")));
    EXPECT_FALSE(QFile::exists(dl("kept.zip.download.meta")));

    provider->removeTask(gone->id, true);
    EXPECT_FALSE(QFile::exists(dl("Apps/gone.zip")));
    EXPECT_FALSE(QFile::exists(dl("gone.zip.download.meta")));
    EXPECT_TRUE(provider->queue->tasks.isEmpty());
}

// "Delete files" deletes the task's own finished file and nothing else: not what another program
// or the user put at the path of a task that never finished, not a browser's part file beside it,
// not a file another task finished there, not a link.
TEST_F(TaskOperationsTest, RemovingWithItsFilesDeletesNothingThatIsNotTheTasksOwn) {
    const DownloadStatus unfinished[] = {DownloadStatus::error, DownloadStatus::cancelled, DownloadStatus::queued,
                                         DownloadStatus::downloading};
    for (const DownloadStatus status : unfinished) {
        SCOPED_TRACE(int(status));
        auto task = addTask("report", "pdf");
        task->status = status;
        task->isPaused = status == DownloadStatus::downloading;
        task->outputPath = dl("report.pdf");
        touch(dl("report.pdf"), "the user's own");
        touch(dl("report.pdf.part"), "a browser's part file");
        touch(dl("report.pdf.download"), "ours");
        provider->removeTask(task->id, true);
        EXPECT_TRUE(QFile::exists(dl("report.pdf")));
        EXPECT_TRUE(QFile::exists(dl("report.pdf.part")));
        EXPECT_FALSE(QFile::exists(dl("report.pdf.download")));
    }

    // Two finished tasks that name one file (an edited history), by one name or by two: it is the
    // other's too.
    auto first = addTask("shared", "zip");
    auto second = addTask("shared", "zip");
    auto third = addTask("shared", "zip");
    for (const auto &task : {first, second, third}) task->status = DownloadStatus::completed;
    first->filePath = dl("shared.zip");
    second->filePath = dl("shared.zip");
    third->filePath = dl("../downloads/./shared.zip");
    touch(dl("shared.zip"));
    provider->removeTask(third->id, true);
    EXPECT_TRUE(QFile::exists(dl("shared.zip")));
    provider->removeTask(first->id, true);
    EXPECT_TRUE(QFile::exists(dl("shared.zip")));
    provider->removeTask(second->id, true);
    EXPECT_FALSE(QFile::exists(dl("shared.zip")));

    // A link at the finished file's path was never moved there by us.
    auto linked = addTask("linked", "txt");
    linked->status = DownloadStatus::completed;
    linked->filePath = dl("linked.txt");
    touch(temp.filePath(q("target.txt")), "kept");
    ASSERT_TRUE(QFile::link(temp.filePath(q("target.txt")), dl("linked.txt")));
    provider->removeTask(linked->id, true);
    EXPECT_TRUE(QFileInfo(dl("linked.txt")).isSymLink());
    EXPECT_TRUE(QFile::exists(temp.filePath(q("target.txt"))));
}

TEST_F(TaskOperationsTest, AFileDeleteNeverLeavesTheTasksOutputFolder) {
    const QString outside = temp.filePath(q("outside"));
    touch(outside + q("/victim.txt"), "keep me");
    touch(outside + q("/victim.txt.download"), "keep me");
    ASSERT_TRUE(QFile::link(outside, dl("linked")));

    struct Case {
        const char *what;
        QString filePath;
    } cases[] = {
        {"a path outside the folder", outside + q("/victim.txt")},
        {"a path climbing out", dl("../outside/victim.txt")},
        {"a folder linked to the outside", dl("linked/victim.txt")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto task = addTask("victim", "txt");
        task->status = DownloadStatus::completed;
        task->filePath = c.filePath;
        provider->removeTask(task->id, true);
        EXPECT_TRUE(QFile::exists(outside + q("/victim.txt")));
    }

    // A task whose output folder is another one: its own file there is its to delete, but only there.
    auto task = addTask("victim", "txt");
    task->status = DownloadStatus::completed;
    task->outputDir = outside;
    task->outputPath = outside + q("/victim.txt");
    task->filePath = dl("../outside/victim.txt");
    touch(dl("victim.txt.download"), "someone else's");
    provider->removeTask(task->id, true);
    EXPECT_FALSE(QFile::exists(outside + q("/victim.txt")));
    EXPECT_FALSE(QFile::exists(outside + q("/victim.txt.download")));
    EXPECT_TRUE(QFile::exists(dl("victim.txt.download")));
}

TEST_F(TaskOperationsTest, ClearCompletedRemovesLeftoversButNeverFinishedFiles) {
    const std::pair<const char *, DownloadStatus> tasks[] = {
        {"done", DownloadStatus::completed}, {"failed", DownloadStatus::error},
        {"stopped", DownloadStatus::cancelled}, {"waiting", DownloadStatus::queued}};
    for (const auto &[title, status] : tasks) {
        addTask(title, "bin")->status = status;
        touch(dl(title) + q(".bin"));
        touch(dl(title) + q(".bin.download"));
    }
    provider->clearCompleted();
    ASSERT_EQ(provider->queue->tasks.size(), 1);
    EXPECT_EQ(provider->queue->tasks[0]->info.title, q("waiting"));
    for (const auto &[title, status] : tasks) {
        EXPECT_TRUE(QFile::exists(dl(title) + q(".bin"))) << title;
        EXPECT_EQ(QFile::exists(dl(title) + q(".bin.download")), status == DownloadStatus::queued) << title;
    }
}

TEST_F(TaskOperationsTest, PauseAllAndResumeAll) {
    inside(*provider).setReady(true);
    provider->settings->maxConcurrent = 2;
    for (const char *title : {"a", "b", "c"}) addTask(title);
    inside(*provider).processQueue();
    ASSERT_EQ(started.size(), 2);
    provider->pauseAll();
    for (const auto &task : provider->queue->tasks) {
        EXPECT_EQ(task->isPaused, task->status == DownloadStatus::downloading) << task->id.toStdString();
    }
    EXPECT_EQ(provider->activeCount(), 0);
    EXPECT_EQ(started.size(), 2) << "pausing does not run the queue";
    EXPECT_EQ(engine.calls.filter(q("pause ")).size(), 2);

    // Each resume runs the queue: the slots are taken by the resumed tasks as they come back, and
    // the queued one starts in the slot that is free before the second resume.
    provider->resumeAll();
    for (const auto &task : provider->queue->tasks) EXPECT_FALSE(task->isPaused);
    EXPECT_EQ(engine.calls.filter(q("resume ")).size(), 2);
    EXPECT_EQ(started.size(), 3);
    EXPECT_EQ(provider->activeCount(), 3);
}

TEST_F(TaskOperationsTest, PauseAndCancelEndsCancelledAndRetryStartsAfresh) {
    inside(*provider).setReady(true);
    auto task = addTask("t");
    inside(*provider).processQueue();
    provider->pauseTask(task->id);
    EXPECT_TRUE(task->isPaused);
    provider->cancelTask(task->id);
    EXPECT_EQ(task->status, DownloadStatus::cancelled);
    runs[task->id].resolve(); // the run notices and ends
    EXPECT_EQ(task->status, DownloadStatus::cancelled);

    task->retryCount = 2;
    provider->retryTask(task->id);
    EXPECT_EQ(task->retryCount, 0);
    EXPECT_EQ(task->status, DownloadStatus::downloading);
    EXPECT_EQ(started.size(), 2);
}
