#include "test_support.h"

#include <QDir>

#include "app/app_theme.h"
#include "app/clipboard_qml.h"
#include "app/notices.h"
#include "app/provider_qml.h"
#include "providers/download_provider.h"
#include "providers/queue_manager.h"
#include "providers/settings_store.h"
#include "providers/theme_notifier.h"

namespace zorbel::test {

namespace {

QCoro::Task<void> holdRun(Promise<void> never) { co_await never; }

} // namespace

TestSupport::TestSupport() {
    QDir(_temp.path()).mkpath(QStringLiteral("downloads"));
    _theme = std::make_unique<ThemeNotifier>();
    _provider = std::make_unique<DownloadProvider>(_theme.get());
    _provider->settings->downloadDir = _temp.filePath(QStringLiteral("downloads"));
    // Runs are held here: no transfer starts, a started task stays where the test puts it.
    _provider->_runOverride = [this](std::shared_ptr<DownloadTask>) { return holdRun(_never); };
    _provider->ready = true;
    _qml = std::make_unique<ProviderQml>(_provider.get());

    _server.routePrefix(QStringLiteral("/slow/"), [](const Request &) {
        Response r;
        r.body = QByteArray(4096, 'z');
        r.honorRanges = true;
        r.headerDelayMs = 150;
        r.header("Content-Type", "application/zip");
        return r;
    });
    _server.routePrefix(QStringLiteral("/img/"), [](const Request &) {
        return Response::text(404, "no picture here");
    });
}

TestSupport::~TestSupport() = default;

void TestSupport::reset() {
    for (const auto &task : QList(_provider->queue->tasks)) _provider->queue->removeTask(task->id);
    _provider->torrents.clear();
    _provider->fetchError.reset();
    _provider->videoInfo.reset();
    if (!_theme->isDark()) _theme->setDark(true);
    _provider->settings->isDark = true;
    _provider->setLanguage(AppLang::en);
    Notices::instance().hide();
    ClipboardQml::instance().setHoldAnswers(false);
    ClipboardQml::instance().releaseAnswers();
    _server.clearRequests();
    _provider->notifyListeners();
}

QString TestSupport::seedTask(const QString &title) {
    const QString url = _server.url(QStringLiteral("/files/") + QString::number(_provider->queue->taskCounter + 1));
    _provider->queue->createTask({.url = url,
                                  .info = VideoInfo::forDirectDownload(title, 4096, url),
                                  .formatSelector = QStringLiteral("direct"),
                                  .qualityLabel = QStringLiteral("Direct download"),
                                  .outputDir = _provider->settings->downloadDir});
    return _provider->queue->tasks.front()->id;
}

void TestSupport::setProgress(const QString &id, double progress, const QString &speed) {
    for (const auto &task : _provider->queue->tasks) {
        if (task->id != id) continue;
        task->status = DownloadStatus::downloading;
        task->progress = progress;
        task->speed = speed;
    }
    _provider->notifyListeners();
}

int TestSupport::requestCount(const QString &path) const { return int(_server.requestsFor(path).size()); }

QString TestSupport::slowFileUrl() const { return _server.url(QStringLiteral("/slow/report.zip")); }

void TestSupport::holdClipboard(bool hold) { ClipboardQml::instance().setHoldAnswers(hold); }
void TestSupport::releaseClipboard() { ClipboardQml::instance().releaseAnswers(); }
int TestSupport::heldClipboardAnswers() const { return ClipboardQml::instance().heldAnswers(); }

} // namespace zorbel::test
