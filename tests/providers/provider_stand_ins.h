#pragma once

// A provider for the queue and task tests: its stores live in a temporary folder, it is ready, and
// the download runs are played by the test through the runs it was handed (ScriptedRuns).

#include <QDir>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/async.h"
#include "core/clock.h"
#include "providers/download_provider.h"
#include "providers/download_provider_test_access.h"
#include "providers/history_store.h"
#include "providers/queue_manager.h"
#include "providers/scripted_runs.h"
#include "providers/settings_store.h"
#include "services/transfer_control.h"
#include "support/event_loop.h"

namespace zorbel {

namespace test {

inline QString q(const char *text) { return QString::fromUtf8(text); }

// Our own seam to the transfer engines: it records every call it gets.
class RecordingEngine : public TransferControl {
public:
    QStringList calls;
    void pause(const QString &id) override { calls << q("pause ") + id; }
    void resume(const QString &id) override { calls << q("resume ") + id; }
    void cancel(const QString &id) override { calls << q("cancel ") + id; }
};

inline QCoro::Task<void> awaitOutcome(Promise<void> outcome) { co_await outcome; }

inline QCoro::Task<void> doneAtOnce() { co_return; }

inline QCoro::Task<void> failAtOnce(QString text) {
    throw NetworkError(text);
    co_return;
}

class ProviderFixture : public ::testing::Test {
protected:
    QTemporaryDir temp;
    ScriptedRuns scripted; // the provider's runs, played by the fixture
    std::unique_ptr<DownloadProvider> provider;
    RecordingEngine engine;

    // What the played runs saw: ids in start order, virtual start times, the error text at start.
    QStringList started;
    QList<qint64> startTimes;
    QStringList noticesAtStart;
    QMap<QString, Promise<void>> runs; // the pending outcome of each run
    std::optional<QString> failWith;   // set: every run fails at once with this text

    QString downloadDir() const { return temp.filePath(q("downloads")); }
    QString historyPath() const { return temp.filePath(q("docs/download_history.json")); }

    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        QDir(temp.path()).mkpath(q("downloads"));
        QDir(temp.path()).mkpath(q("docs"));
        scripted.play = [this](const RunSnapshot &task) {
            started << task.taskId;
            startTimes << Clock::monotonicMs();
            noticesAtStart << noticeOf(task.taskId);
            if (failWith) return failAtOnce(*failWith);
            Promise<void> outcome;
            runs[task.taskId] = outcome;
            return awaitOutcome(outcome);
        };
        makeProvider({});
    }

    // A new provider on the fixture's folder and runs, ready; `completion` is the completion step it
    // is handed (empty: its own).
    void makeProvider(std::function<QCoro::Task<void>(std::shared_ptr<DownloadTask>)> completion) {
        provider.reset();
        provider = std::make_unique<DownloadProvider>(
            nullptr, DownloadProviderParts{.runs = &scripted, .completion = std::move(completion)});
        provider->settings->downloadDir = downloadDir();
        provider->history->setDocumentsFolder(temp.filePath(q("docs")));
        runSync(provider->history->load(&provider->queue->tasks, [](qint64) {}));
        provider->queue->transfers = &engine;
        inside(*provider).setReady(true);
    }

    void TearDown() override {
        provider.reset();
        Clock::reset();
    }

    // A plain task added to the head of the list, as the queue manager makes it.
    std::shared_ptr<DownloadTask> addTask(const char *title, const char *ext = "zip") {
        VideoFormat format;
        format.formatId = q("direct");
        format.ext = q(ext);
        VideoInfo info;
        info.id = q(title);
        info.title = q(title);
        info.isDirect = true;
        info.formats = {format};
        provider->queue->createTask({.url = q("https://example.com/") + q(title), .info = info,
                                     .formatSelector = q("direct"), .qualityLabel = q("Direct download"),
                                     .outputDir = downloadDir()});
        return provider->queue->tasks.front();
    }

    void finish(const QString &id) { runs[id].resolve(); }
    // The error text the task of that id shows now.
    QString noticeOf(const QString &id) const {
        for (const auto &task : provider->queue->tasks) {
            if (task->id == id) return task->errorMessage.value_or(QString());
        }
        return QString();
    }
    void fail(const QString &id, const QString &text) { runs[id].reject(std::make_exception_ptr(NetworkError(text))); }

    // Runs the loop for a virtual duration.
    static void waitVirtual(qint64 ms) {
        const qint64 until = Clock::monotonicMs() + ms;
        waitUntil([until] { return Clock::monotonicMs() >= until; }, std::chrono::seconds(30));
    }
};

} // namespace test
} // namespace zorbel
