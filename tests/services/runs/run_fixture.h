#pragma once

// Runs played to a task without a provider: the engine's runs (EngineRuns) on parts of the test's
// own (the program's engines, pointed at local servers by the URLs; a cookie store and a YouTube
// service in memory, empty at each case), their events copied onto a task as the provider copies
// them, and the task's status at the end set as the provider sets it: completed, or failed with the
// run's text, or left cancelled. The claims give the wanted name or the next one free on disk.

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "core/app_error.h"
#include "core/clock.h"
#include "core/file_names.h"
#include "l10n/strings.h"
#include "models/download_task.h"
#include "services/http/chunked_download_engine.h"
#include "services/cookie_store.h"
#include "services/http/direct_download_service.h"
#include "services/hls/hls_download_engine.h"
#include "services/runs/run_starter.h"
#include "services/runs/task_names.h"
#include "services/youtube_service.h"
#include "services/runs/engine_parts.h"
#include "support/event_loop.h"

namespace zorbel::test {

class RunFixture : public ::testing::Test {
protected:
    QTemporaryDir temp;
    CookieStore cookies;
    YouTubeService youtube{cookies};
    DirectDownloadService direct{EngineParts::program().segmented, EngineParts::program().hls};
    EngineParts parts{.direct = direct,
                      .segmented = EngineParts::program().segmented,
                      .hls = EngineParts::program().hls,
                      .cookies = cookies,
                      .youtube = youtube};
    EngineRuns runs{parts};

    // Told, in the order they came, after each event that changes what a task shows and at the end
    // of each run, as the provider tells its listeners.
    QList<std::function<void()>> listeners;
    // The stream choice handed to YouTube runs; empty: the YouTube service's.
    std::function<QCoro::Task<BestStreamUrls>(QString, bool, QString)> chooseStreams;
    // The connections per download of the settings.
    int connections = 1;

    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        S::_lang = AppLang::en;
    }
    void TearDown() override {
        for (auto &running : _started) runSync(std::move(running));
        _started.clear();
        Clock::reset();
    }

    // The path a new task's file is reserved at: the name cleaned, in `folder`, the next free one
    // on disk (a YouTube task's without its extension, which the stream gives).
    static QString reservedPath(const QString &folder, const QString &title, bool hasExtension) {
        QString name = task_names::sanitized(title);
        if (name.isEmpty()) name = QStringLiteral("_");
        return file_names::freePath(QDir(folder).filePath(name), &file_names::entryExists, hasExtension,
                                    task_names::kMaxNameBytes);
    }

    // The task's snapshot, as the provider takes it when the run starts.
    RunSnapshot snapshotOf(const DownloadTask &task) const {
        RunSnapshot s;
        s.taskId = task.id;
        s.url = task.url;
        s.type = task.type;
        s.outputPath = task.outputPath.value_or(QString());
        s.cookie = task.cookieHeader;
        s.referer = task.refererHeader;
        s.audioUrl = task.audioUrl;
        s.partUrls = task.partUrls;
        if (task.info.isDirect && !task.info.formats.isEmpty()) s.knownSize = task.info.formats.first().filesize;
        s.preserveName = task.customName.has_value();
        s.connections = connections;
        s.formatSelector = task.formatSelector;
        s.audioOnly = task.isAudioOnly;
        s.videoId = task.info.id;
        s.duration = task.info.duration;
        s.qualityLabel = task.qualityLabel;
        return s;
    }

    void listen(std::function<void()> listener) { listeners.append(std::move(listener)); }
    void changed() const {
        const QList<std::function<void()>> now = listeners;
        for (const auto &listener : now) listener();
    }

    // One run of the task to its end.
    QCoro::Task<void> play(std::shared_ptr<DownloadTask> task) {
        task->status = DownloadStatus::downloading;
        RunServices services;
        services.left = [task] { return task->status == DownloadStatus::cancelled; };
        services.claimPath = [](const QString &wanted) {
            return file_names::freePath(wanted, &file_names::entryExists, true, task_names::kMaxNameBytes);
        };
        services.claimFinishedPath = [task](const QString &wanted) {
            const QString path = file_names::freePath(
                wanted, [](const QString &p) { return file_names::entryExists(p) || QFileInfo(p).isDir(); }, true,
                task_names::kMaxNameBytes);
            task->filePath = path;
            return path;
        };
        services.chooseStreams = chooseStreams;
        RunReport report = [this, task](const RunEvent &event) {
            if (task->status == DownloadStatus::cancelled) return;
            if (runs::apply(*task, event)) changed();
        };
        std::exception_ptr failure;
        try {
            auto running = runs.run(snapshotOf(*task), services, report);
            co_await std::move(running);
        } catch (...) {
            failure = std::current_exception();
        }
        if (task->status == DownloadStatus::cancelled) co_return;
        if (failure) {
            task->status = DownloadStatus::error;
            task->errorMessage = errorText(failure);
        } else {
            task->status = DownloadStatus::completed;
            task->progress = 100;
            task->clearSpeedAndEta();
        }
        changed();
    }

    void run(const std::shared_ptr<DownloadTask> &task) { runSync(play(task)); }

    // Starts the run of the task and leaves it running; the fixture waits for its end after the case.
    void start(const std::shared_ptr<DownloadTask> &task) { _started.push_back(play(task)); }

    // What the queue does on a cancel: the task is marked and both engines are told.
    void cancel(DownloadTask &task) {
        task.status = DownloadStatus::cancelled;
        runs.cancel(task.id);
    }

private:
    std::vector<QCoro::Task<void>> _started;
};

} // namespace zorbel::test
