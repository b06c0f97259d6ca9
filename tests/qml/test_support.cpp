#include "test_support.h"

#include <QAccessible>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QUrl>

#include "app/app_theme.h"
#include "app/browser_session_qml.h"
#include "app/clipboard_qml.h"
#include "app/links_qml.h"
#include "app/home_qml.h"
#include "core/preferences.h"
#include "app/notices.h"
#include "app/pickers_qml.h"
#include "app/provider_qml.h"
#include "app/shell_qml.h"
#include "core/clock.h"
#include "core/format.h"
#include "desktop/app_updater.h"
#include "desktop/browser_bridge_service.h"
#include "desktop/update_checker.h"
#include "providers/download_provider.h"
#include "providers/download_provider_test_access.h"
#include "providers/queue_manager.h"
#include "providers/settings_store.h"
#include "providers/theme_notifier.h"
#include "services/torrent/bencode.h"

namespace zorbel::test {

namespace {

// The promise is taken by value so that the coroutine keeps its own copy while suspended, after
// the lambda that called it has returned. The run ends only if that promise is fulfilled.
QCoro::Task<void> holdRun(Promise<void> never) { co_await never; }

} // namespace

// Order matters here: the folder and the preferences come first, so that whatever is built later
// and asks for Preferences::instance() gets the temporary file. The theme and the run parts come
// before the provider, which receives pointers to both, and the provider comes before its QML
// wrapper.
TestSupport::TestSupport() {
    QDir(_temp.path()).mkpath(QStringLiteral("downloads"));
    // Preferences of this run's own: the tests and the gallery of other builds run at the same time.
    Preferences::setInstance(std::make_shared<FilePreferences>(_temp.filePath(QStringLiteral("config/preferences.ini"))));
    _theme = std::make_unique<ThemeNotifier>();
    // Runs are held here: no transfer starts, a started task stays where the test puts it.
    _runs.play = [this](const RunSnapshot &) { return holdRun(_never); };
    // The provider gets plain pointers to _theme and _runs, so both have to stay alive as long as
    // it does.
    _provider = std::make_unique<DownloadProvider>(_theme.get(), DownloadProviderParts{.runs = &_runs});
    // Seeded tasks, made files and pictures all go under this folder, which keeps them out of the
    // user's own downloads.
    _provider->settings->downloadDir = _temp.filePath(QStringLiteral("downloads"));
    inside(*_provider).setReady(true);
    _qml = std::make_unique<ProviderQml>(_provider.get());
    // Copies each notice as it appears, so a test can still check its text and duration after it
    // has gone. A change that leaves nothing showing is skipped; otherwise hiding a notice would
    // overwrite the recorded text and add to the count.
    connect(&Notices::instance(), &Notices::currentChanged, this, [this]() {
        const Notices &notices = Notices::instance();
        if (!notices.showing()) return;
        _lastNotice = notices.currentText();
        _lastNoticeMs = notices.durationMs();
        ++_noticesShown;
        emit noticeShown();
    });

    // Each shell request becomes one "action path" string in _shellCalls, and the caller gets
    // _shellAnswer as the result. A test can thus play a failing desktop by changing the answer;
    // reset() sets it back to true.
    ShellQml::instance().setStandIn([this](const QString &action, const QString &path) {
        _shellCalls.append(action + QLatin1Char(' ') + path);
        return _shellAnswer;
    });

    // The headers come 150 ms late, which leaves a test time to look at the state between the
    // request and its answer.
    _server.routePrefix(QStringLiteral("/slow/"), [](const Request &) {
        Response r;
        r.body = QByteArray(4096, 'z');
        r.honorRanges = true;
        r.headerDelayMs = 150;
        r.header("Content-Type", "application/zip");
        return r;
    });
    // The 256 KiB body at 128 KiB per second needs about two seconds. The hold point at 64 KiB
    // falls a quarter of the way in, so a held transfer has some bytes but not all.
    _server.routePrefix(QStringLiteral("/slowbody/"), [this](const Request &) {
        Response r;
        r.body = QByteArray(256 * 1024, 'b');
        r.bytesPerSecond = 128 * 1024;
        r.holdAfter = 64 * 1024; // while the test holds it
        // The response shares the flag rather than copying its value, so holdSlowBody() also
        // reaches a response that is already under way.
        r.release = _slowBodyGoesOn;
        r.header("Content-Type", "application/octet-stream");
        return r;
    });
    // A page for the in-app browser of the gallery.
    _server.route(QStringLiteral("/page/article.html"), [](const Request &) {
        return Response::text(200, R"HTML(<!doctype html><html><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width"><title>Field notes</title>
<style>body{font-family:sans-serif;margin:0;color:#1c2b2a;background:#fff}header{background:#14332f;color:#e0f4f2;padding:18px 24px}
main{padding:8px 24px;max-width:720px}.player{background:#000;height:200px;border-radius:8px;margin:16px 0;display:flex;
align-items:center;justify-content:center;color:#9bb;font-size:40px}a{color:#0d9488}</style></head><body>
<header><b>Field notes</b> &middot; a small site</header><main><h2>Tide pools at dawn</h2><div class="player">&#9654;</div>
<p>A short film about the rocks at low tide, with notes and a <a href="/files/notes.pdf">printable guide</a>.</p>
<p>Download the <a href="/files/clip.zip">original footage</a> or read on.</p></main></body></html>)HTML",
                              "text/html; charset=utf-8");
    });
    // A verified installer is never handed to the desktop here.
    AppUpdater::instance().launcher = [this](const QString &path) {
        // The count lets a test see that the hand-over happened, and returning true reports it to
        // the updater as a success. The downloaded file is deleted, so nothing is left behind for
        // the next case.
        ++_installersHandedOver;
        QFile::remove(path);
        return true;
    };
    // Pictures under this prefix fail at once with a 404, which gives screens a quick and
    // repeatable missing thumbnail.
    _server.routePrefix(QStringLiteral("/img/"), [](const Request &) {
        return Response::text(404, "no picture here");
    });
}

TestSupport::~TestSupport() {
    ShellQml::instance().setStandIn({});
    Preferences::setInstance(nullptr);
}

// Fields are written one by one, some of them without a notification, and the single
// notifyListeners() at the end makes the screens read the finished state. State added to this
// class that a test can change needs its own line here, or it leaks into the next case.
void TestSupport::reset() {
    // The loop walks a copy of the list because removeTask() changes the list itself.
    for (const auto &task : QList(_provider->queue->tasks)) _provider->queue->removeTask(task->id);
    _provider->torrents.clear();
    inside(*_provider).setFetchError(std::nullopt);
    inside(*_provider).setVideoInfo(std::nullopt);
    if (!_theme->isDark()) _theme->setDark(true);
    // The theme notifier and the settings each hold a dark flag, so both are set to keep them in
    // agreement.
    _provider->settings->isDark = true;
    _provider->setLanguage(AppLang::en);
    // Hiding comes before the recorded values are cleared, so that anything recorded while the
    // notice goes away is wiped as well.
    Notices::instance().hide();
    _lastNotice.clear();
    _lastNoticeMs = 0;
    _noticesShown = 0;
    // Emitted although no notice appeared, so that whoever listens to this signal reads the
    // emptied text and the zero count again.
    emit noticeShown();
    _provider->pendingTorrent.reset();
    inside(*_provider).setQualityHeightField(1080);
    LinksQml::instance().setRecording(true);
    LinksQml::instance().clearOpened();
    _holdBrowserClear = false;
    // Held callbacks are dropped here, not run: a clear that the previous case left waiting never
    // reports that it finished.
    _heldBrowserClears.clear();
    _browserClears = 0;
    // Replaces the real clearing of the browser profile with a counter. The callback runs at once,
    // or waits in _heldBrowserClears until releaseBrowserClear() when a test asked for a hold.
    BrowserSessionQml::instance().profileClearer = [this](std::function<void()> finished) {
        ++_browserClears;
        if (_holdBrowserClear) _heldBrowserClears.append(std::move(finished));
        else finished();
    };
    inside(*_provider).setAudioOnlyField(false);
    PickersQml::instance().setFakeAnswer(QString());
    PickersQml::instance().resetPicks();
    // shiftNow() adds to the shift already in place, so the clock is put back by shifting it by
    // the negated sum. After shifts of 5000 and 2000 ms, this one is -7000.
    Clock::shiftNow(std::chrono::milliseconds(-_clockShiftMs));
    _clockShiftMs = 0;
    // Holding is switched off before the release, so that answers asked for from now on are not
    // kept back again.
    ClipboardQml::instance().setHoldAnswers(false);
    ClipboardQml::instance().releaseAnswers();
    _server.clearRequests();
    inside(*_provider).setIsFetching(false);
    inside(*_provider).setIsFetchingFile(false);
    inside(*_provider).setLoginUrl(std::nullopt);
    inside(*_provider).setClipboardSuggestion(std::nullopt);
    inside(*_provider).setTabRequest(std::nullopt);
    inside(*_provider).setSharedUrl(std::nullopt);
    inside(*_provider).setQuickAddMiss(false);
    inside(*_provider).setPendingExtension(std::nullopt);
    inside(*_provider).setPendingInstaller(nullptr);
    HomeQml::instance().clearFake();
    // The empty list must go in after clearFake(), which takes out whatever fake was set.
    // serveUpdateSite() calls clearFake() again to remove this list when a test wants the served
    // manifest instead.
    HomeQml::instance().setFakeUpdate(QVariantList{});
    Preferences::instance()->remove(QStringLiteral("zorbel_guide_seen"));
    Preferences::instance()->remove(QStringLiteral("zorbel_update_dismissed"));
    _shellCalls.clear();
    _shellAnswer = true;
    auto &bridge = BrowserBridgeService::instance();
    for (const QString &id : bridge.approvedExtensions()) bridge.revoke(id);
    bridge.forgetContactForTesting();
    // The stop is a task that is started and left to itself; reset() does not wait for it to end.
    detach(bridge.stop(), QStringLiteral("bridge stop"));
    // Besides removing the folder, this points the bridge at the temporary program directory, so
    // the bridge looks there from the first reset on.
    setExtensionFolder(false);
    AppUpdater::instance().setProgressForTesting(UpdateProgress{});
    UpdateChecker::setSiteRootForTesting({});
    UpdateChecker::setRunningVersionForTesting({});
    _installersHandedOver = 0;
    _provider->settings->browserIntegration = true;
    _provider->notifyListeners();
}

// Publishes an update made of a 64 KiB installer and a manifest that names it, then points the
// checker at this site and sets the running version to 1.0.0. A version above that plays an
// available update; 1.0.0 itself plays an up-to-date program.
void TestSupport::serveUpdateSite(const QString &version, bool rightDigest) {
    // The TLS front is built on first use and kept for later calls. It has to exist before the
    // manifest is put together, because updatePageUrl() gives an empty string without it.
    if (!_tls) _tls = std::make_unique<TlsFront>(_server.port());
    const QByteArray installer(64 * 1024, 'u');
    _server.serveBytes(QStringLiteral("/zorbel-update.deb"), installer);
    // The wrong digest still has 64 hex digits, the length of a SHA-256 in hex, so it fails by not
    // matching the file and not by being malformed.
    const QString digest = rightDigest ? QString::fromLatin1(QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex())
                                       : QString(64, QLatin1Char('a'));
    // The first arg() call fills %1 to %4 together. That leaves %5 as the only marker for the
    // second call, which puts in the size, 65536.
    const QString manifest = QStringLiteral(R"({"windows":{"latest":"%1","url":"%2","files":{"setup":{"url":"%3","sha256":"%4","size":%5}}}})")
                                 .arg(version, updatePageUrl(), _tls->url(QStringLiteral("/zorbel-update.deb")), digest)
                                 .arg(installer.size());
    // The manifest is captured by value because the route answers requests long after this method
    // has returned.
    _server.route(QStringLiteral("/latest.json"), [manifest](const Request &) {
        return Response::text(200, manifest.toUtf8(), "application/json");
    });
    UpdateChecker::setSiteRootForTesting(_tls->origin());
    UpdateChecker::setRunningVersionForTesting(QStringLiteral("1.0.0"));
    HomeQml::instance().clearFake();
}

QString TestSupport::updatePageUrl() const { return _tls ? _tls->url(QStringLiteral("/download/zorbel")) : QString(); }

void TestSupport::bridgeContact(const QString &browser) { BrowserBridgeService::instance().noteContact(browser); }

// The program directory is created in both cases and only the chrome folder comes and goes, so a
// test sees a missing extension and not a missing program. The path has to stay the same as the
// one extensionFolder() returns.
void TestSupport::setExtensionFolder(bool present) {
    const QString program = _temp.filePath(QStringLiteral("program/bin"));
    const QString folder = program + QStringLiteral("/extension/chrome");
    QDir().mkpath(program);
    if (present) {
        QDir().mkpath(folder);
        QFile manifest(folder + QStringLiteral("/manifest.json"));
        if (manifest.open(QIODevice::WriteOnly)) manifest.write("{\"manifest_version\": 3}");
    } else {
        QDir(folder).removeRecursively();
    }
    BrowserBridgeService::setProgramDirForTesting(program);
}

QString TestSupport::extensionFolder() const { return _temp.filePath(QStringLiteral("program/bin/extension/chrome")); }

// The stage is found by comparing its text form with the given name. A name that matches none of
// the five leaves the stage at the default of UpdateProgress. An empty error text leaves the error
// unset.
void TestSupport::setUpdateProgress(const QString &stage, double received, double total, const QString &error) {
    UpdateProgress p;
    if (!error.isEmpty()) p.error = error;
    for (UpdateStage s : {UpdateStage::idle, UpdateStage::downloading, UpdateStage::verifying, UpdateStage::ready,
                          UpdateStage::failed})
        if (toString(s) == stage) p.stage = s;
    p.received = qint64(received);
    p.total = qint64(total);
    AppUpdater::instance().setProgressForTesting(p);
}

// Only the keys present in the map are applied, so a test can change one field and leave the
// others. For the optional texts, a key with a null value clears the field, which is different
// from leaving the key out.
void TestSupport::setHomeState(const QVariantMap &state) {
    const auto text = [](const QVariant &v) -> std::optional<QString> {
        if (!v.isValid() || v.isNull()) return std::nullopt;
        return v.toString();
    };
    DownloadProvider &p = *_provider;
    if (state.contains(u"isFetching"_qs)) inside(p).setIsFetching(state[u"isFetching"_qs].toBool());
    if (state.contains(u"isFetchingFile"_qs)) inside(p).setIsFetchingFile(state[u"isFetchingFile"_qs].toBool());
    if (state.contains(u"fetchError"_qs)) inside(p).setFetchError(text(state[u"fetchError"_qs]));
    if (state.contains(u"loginUrl"_qs)) inside(p).setLoginUrl(text(state[u"loginUrl"_qs]));
    if (state.contains(u"clipboardSuggestion"_qs))
        inside(p).setClipboardSuggestion(text(state[u"clipboardSuggestion"_qs]));
    // Unlike the texts above, a null here becomes 0 and is passed on as a request for tab 0. Only
    // reset() clears the request.
    if (state.contains(u"tabRequest"_qs)) inside(p).setTabRequest(state[u"tabRequest"_qs].toInt());
    if (state.contains(u"sharedUrl"_qs)) inside(p).setSharedUrl(text(state[u"sharedUrl"_qs]));
    if (state.contains(u"quickAddMiss"_qs)) inside(p).setQuickAddMiss(state[u"quickAddMiss"_qs].toBool());
    // Adds to the counter instead of setting it: passing 2 and then 3 raises it by 5.
    if (state.contains(u"handoffs"_qs)) p.handoffCount += state[u"handoffs"_qs].toInt();
    if (state.contains(u"extension"_qs)) {
        const QVariant v = state[u"extension"_qs];
        if (v.isNull() || !v.isValid()) p.pendingExtension.reset();
        else {
            const QVariantMap m = v.toMap();
            inside(p).setPendingExtension(PendingExtension{m[u"browser"_qs].toString(), m[u"id"_qs].toString()});
        }
    }
    if (state.contains(u"installer"_qs)) {
        const QVariant v = state[u"installer"_qs];
        if (v.isNull() || !v.isValid()) p.pendingInstaller.reset();
        else {
            // A pending installer has to be a real task, so one is seeded and then taken from the
            // front of the queue, where seedTask() also finds its new task. A non-empty value
            // becomes its file path; an empty one keeps the path the task already has.
            const QString id = seedTask(QStringLiteral("setup.deb"));
            auto task = p.queue->tasks.front();
            if (!v.toString().isEmpty()) task->filePath = v.toString();
            inside(p).setPendingInstaller(task);
            (void)id;
        }
    }
    p.notifyListeners();
}

void TestSupport::setUpdate(const QVariantList &info) { HomeQml::instance().setFakeUpdate(info); }

QStringList TestSupport::shownInstallers() const { return HomeQml::instance().shownInstallers(); }

// The shift is relative to the clock's present state, and it is added to _clockShiftMs so that
// reset() can take back exactly the total.
void TestSupport::shiftClock(double ms) {
    Clock::shiftNow(std::chrono::milliseconds(qint64(ms)));
    _clockShiftMs += qint64(ms);
}

void TestSupport::announceTask() { Q_EMIT _qml->taskAdded(); }

// Adds a direct-download task of 4096 bytes and returns its id. The id is read from the front of
// the queue, so this relies on createTask() putting new tasks first.
QString TestSupport::seedTask(const QString &title) {
    // The number after the current task counter goes into the address, so tasks seeded one after
    // another differ in their URL as the counter moves on.
    const QString url = _server.url(QStringLiteral("/files/") + QString::number(_provider->queue->taskCounter + 1));
    _provider->queue->createTask({.url = url,
                                  .info = VideoInfo::forDirectDownload(title, 4096, url),
                                  .formatSelector = QStringLiteral("direct"),
                                  .qualityLabel = QStringLiteral("Direct download"),
                                  .outputDir = _provider->settings->downloadDir});
    return _provider->queue->tasks.front()->id;
}

// Also switches the task to downloading, whatever its status was. The speed is stored as a number
// and as text, and both come from the same value so that they cannot disagree. An id that matches
// no task changes nothing but still notifies.
void TestSupport::setProgress(const QString &id, double progress, qint64 bytesPerSecond) {
    for (const auto &task : _provider->queue->tasks) {
        if (task->id != id) continue;
        task->status = DownloadStatus::downloading;
        task->progress = progress;
        task->speedBytes = bytesPerSecond;
        task->speed = speedText(bytesPerSecond);
    }
    _provider->notifyListeners();
}

namespace {

std::optional<QString> optText(const QVariant &value) {
    if (!value.isValid() || value.isNull()) return std::nullopt;
    return value.toString();
}

// An entry that is not a number becomes 0, and a value that is not a list gives an empty list.
QList<double> numbers(const QVariant &value) {
    QList<double> list;
    for (const QVariant &v : value.toList()) list.append(v.toDouble());
    return list;
}

} // namespace

// Applies only the keys in the map, as setHomeState() does. A status or type name that cannot be
// parsed keeps the present value, and a null for one of the optional texts clears it. No
// consistency is enforced: a test may pair a completed progress with a paused flag.
void TestSupport::setTask(const QString &id, const QVariantMap &f) {
    for (const auto &task : _provider->queue->tasks) {
        if (task->id != id) continue;
        DownloadTask &t = *task;
        if (f.contains("status")) t.status = downloadStatusFromString(f["status"].toString()).value_or(t.status);
        if (f.contains("type")) t.type = downloadTypeFromString(f["type"].toString()).value_or(t.type);
        if (f.contains("isPaused")) t.isPaused = f["isPaused"].toBool();
        if (f.contains("progress")) t.progress = f["progress"].toDouble();
        if (f.contains("totalSize")) t.totalSize = f["totalSize"].toString();
        if (f.contains("speed")) t.speed = f["speed"].toString();
        if (f.contains("eta")) t.eta = f["eta"].toString();
        if (f.contains("chunkProgress")) {
            const QVariant v = f["chunkProgress"];
            // Null means that there is no chunk information, while an empty list means chunk
            // information with no chunks. The two stay distinct here.
            t.chunkProgress = (!v.isValid() || v.isNull()) ? std::nullopt : std::optional(numbers(v));
        }
        if (f.contains("speedHistory")) t.speedHistory = numbers(f["speedHistory"]);
        if (f.contains("priority")) t.priority = f["priority"].toInt();
        if (f.contains("retryCount")) t.retryCount = f["retryCount"].toInt();
        if (f.contains("category")) t.category = optText(f["category"]);
        if (f.contains("errorMessage")) t.errorMessage = optText(f["errorMessage"]);
        if (f.contains("filePath")) t.filePath = optText(f["filePath"]);
        if (f.contains("customName")) t.customName = optText(f["customName"]);
        if (f.contains("thumbnail")) t.info.thumbnail = optText(f["thumbnail"]);
        if (f.contains("platform")) t.info.platform = optText(f["platform"]);
        if (f.contains("isDirect")) t.info.isDirect = f["isDirect"].toBool();
        if (f.contains("isAudioOnly")) t.isAudioOnly = f["isAudioOnly"].toBool();
        if (f.contains("qualityLabel")) t.qualityLabel = f["qualityLabel"].toString();
        if (f.contains("addedAt")) t.addedAt = f["addedAt"].toDateTime();
        if (f.contains("url")) t.url = f["url"].toString();
    }
    _provider->notifyListeners();
}

// Builds the torrent directly in the provider's list, without reading a torrent file. Every key is
// optional.
QString TestSupport::seedTorrent(const QVariantMap &f) {
    QList<TorrentFile> files;
    qint64 total = 0;
    for (const QVariant &v : f.value("files").toList()) {
        const QVariantMap m = v.toMap();
        files.append(TorrentFile{.path = m["path"].toString(), .size = m["size"].toLongLong(),
                                 .selected = m.value("selected", true).toBool()});
        // Unselected files count too: files of 1000 and 500 bytes give a total of 1500 even when
        // the second is not selected. An explicit totalSize in the map takes precedence over this
        // sum.
        total += files.back().size;
    }
    // The default id is the same on each call, so a test that seeds several torrents should pass
    // an id for each to tell them apart.
    const QString id = f.value("id", QString(40, QLatin1Char('a'))).toString();
    auto t = std::make_shared<TorrentInfo>(TorrentInfo::Required{
        .id = id,
        .name = f.value("name", QStringLiteral("torrent")).toString(),
        .totalSize = f.value("totalSize", total).toLongLong(),
        .files = files,
        .trackers = {},
        .status = torrentStatusFromString(f.value("status", "queued").toString()).value_or(TorrentStatus::queued),
        .outputDir = f.value("outputDir", _provider->settings->downloadDir).toString(),
    });
    t->magnetUri = optText(f.value("magnetUri"));
    t->torrentFilePath = optText(f.value("torrentFilePath"));
    t->progress = f.value("progress", 0).toDouble();
    t->speed = f.value("speed").toString();
    t->eta = f.value("eta").toString();
    t->peers = f.value("peers", 0).toInt();
    t->seeds = f.value("seeds", 0).toInt();
    t->utpPeers = f.value("utpPeers", 0).toInt();
    t->errorMessage = optText(f.value("errorMessage"));
    if (f.contains("addedAt")) t->addedAt = f["addedAt"].toDateTime();
    _provider->torrents.append(t);
    _provider->notifyListeners();
    return id;
}

// Creates missing parent folders first, because opening a file for writing does not make them. The
// path is returned even if the file could not be opened; fileExists() tells whether it is there.
QString TestSupport::makeFile(const QString &relativePath) {
    const QString path = QDir(_provider->settings->downloadDir).filePath(relativePath);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write("zorbel");
    return path;
}

bool TestSupport::fileExists(const QString &path) const { return QFileInfo::exists(path); }

QString TestSupport::downloadDir() const { return _provider->settings->downloadDir; }

int TestSupport::requestCount(const QString &path) const { return int(_server.requestsFor(path).size()); }

QString TestSupport::slowFileUrl() const { return _server.url(QStringLiteral("/slow/report.zip")); }

QString TestSupport::slowBodyUrl() const { return _server.url(QStringLiteral("/slowbody/sample.bin")); }

// The flag says whether the body may go on, hence the negation: holding sets it to false.
void TestSupport::holdSlowBody(bool hold) { *_slowBodyGoesOn = !hold; }

// A status name that cannot be parsed leaves the status alone, but the paused flag is assigned in
// any case.
void TestSupport::setStatus(const QString &id, const QString &status, bool isPaused) {
    for (const auto &task : _provider->queue->tasks) {
        if (task->id != id) continue;
        if (auto parsed = downloadStatusFromString(status)) task->status = *parsed;
        task->isPaused = isPaused;
    }
    _provider->notifyListeners();
}

// Builds the video information that a fetch would have produced and places it in the provider.
// Keys that are left out stay unset in the optional fields, so a test can show a preview with no
// duration or no uploader.
void TestSupport::setPreview(const QVariantMap &p) {
    VideoInfo info;
    info.id = QStringLiteral("preview");
    info.title = p.value(QStringLiteral("title")).toString();
    info.isYouTube = p.value(QStringLiteral("isYouTube")).toBool();
    info.isDirect = p.value(QStringLiteral("isDirect")).toBool();
    // Derived, not passed in: whatever is neither YouTube nor a direct file counts as social
    // media.
    info.isSocialMedia = !info.isYouTube && !info.isDirect;
    if (p.contains(QStringLiteral("thumbnail"))) info.thumbnail = p.value(QStringLiteral("thumbnail")).toString();
    if (p.contains(QStringLiteral("duration"))) info.duration = p.value(QStringLiteral("duration")).toLongLong();
    if (p.contains(QStringLiteral("uploader"))) info.uploader = p.value(QStringLiteral("uploader")).toString();
    if (p.contains(QStringLiteral("viewCount"))) info.viewCount = p.value(QStringLiteral("viewCount")).toString();
    if (p.contains(QStringLiteral("deliverableHeights"))) {
        QList<qint64> heights;
        for (const QVariant &h : p.value(QStringLiteral("deliverableHeights")).toList()) heights.append(h.toLongLong());
        info.deliverableHeights = heights;
    }
    for (const QVariant &v : p.value(QStringLiteral("formats")).toList()) {
        const QVariantMap m = v.toMap();
        VideoFormat f;
        f.formatId = m.value(QStringLiteral("formatId")).toString();
        f.ext = m.value(QStringLiteral("ext")).toString();
        if (m.contains(QStringLiteral("height"))) f.height = m.value(QStringLiteral("height")).toLongLong();
        if (m.contains(QStringLiteral("quality"))) f.quality = m.value(QStringLiteral("quality")).toDouble();
        if (m.contains(QStringLiteral("vcodec"))) f.vcodec = m.value(QStringLiteral("vcodec")).toString();
        if (m.contains(QStringLiteral("acodec"))) f.acodec = m.value(QStringLiteral("acodec")).toString();
        if (m.contains(QStringLiteral("filesize"))) f.filesize = m.value(QStringLiteral("filesize")).toLongLong();
        if (m.contains(QStringLiteral("formatNote"))) f.formatNote = m.value(QStringLiteral("formatNote")).toString();
        // The format id is part of the address, so formats with different ids also have different
        // URLs.
        f.url = _server.url(QStringLiteral("/media/") + f.formatId);
        info.formats.append(f);
    }
    inside(*_provider).setVideoInfo(info);
    _provider->notifyListeners();
}

// Returns a file URL, ready for a QML image source, or an empty string when saving fails. The data
// is PNG whatever extension the name has.
QString TestSupport::writePicture(const QString &name, int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Runs from 0 in the top left corner to 255 in the bottom right, where x + y equals
            // width + height - 2. The lower bound of 1 avoids dividing by zero for a 1x1 picture.
            // The colour thus goes from (230, 120, 40) to (103, 205, 167), within the byte range
            // throughout.
            const int t = 255 * (x + y) / std::max(1, width + height - 2);
            image.setPixel(x, y, qRgb(230 - t / 2, 120 + t / 3, 40 + t / 2));
        }
    const QString path = QDir(_provider->settings->downloadDir).filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    return image.save(path, "PNG") ? QUrl::fromLocalFile(path).toString() : QString();
}

// Writes a multi-file torrent whose paths and sizes are matched by position. A path with no size
// at its position gets 0. Returns an empty string if the file cannot be opened.
QString TestSupport::writeTorrentFile(const QStringList &paths, const QVariantList &sizes) {
    BValue::List files;
    qint64 total = 0;
    for (int i = 0; i < paths.size(); ++i) {
        BValue::List parts;
        // The torrent format stores a path as a list of its parts, so "a/b.jpg" becomes the two
        // entries "a" and "b.jpg".
        for (const QString &part : paths[i].split(QLatin1Char('/'))) parts.emplace_back(part);
        BValue file;
        file.set("length", BValue(sizes.value(i).toLongLong()));
        file.set("path", BValue(std::move(parts)));
        files.push_back(std::move(file));
        total += sizes.value(i).toLongLong();
    }
    const qint64 pieceLength = 16384;
    // Division rounded up: 20000 bytes give (20000 + 16383) / 16384 = 2 pieces. The minimum of 1
    // keeps the piece list from being empty when the total is 0.
    const qint64 pieces = std::max<qint64>(1, (total + pieceLength - 1) / pieceLength);
    BValue info;
    info.set("files", BValue(std::move(files)));
    info.set("name", BValue("Holiday Pictures"));
    info.set("piece length", BValue(pieceLength));
    // Each piece takes a 20-byte SHA-1 in the format, so the length has to be pieces times 20. The
    // bytes are filler and do not describe real content.
    info.set("pieces", BValue(QByteArray(int(pieces * 20), 'p')));
    BValue meta;
    meta.set("announce", BValue(_server.url(QStringLiteral("/announce"))));
    meta.set("info", std::move(info));
    // The counter gives each torrent file its own name, so a later call does not overwrite an
    // earlier file.
    const QString path = _temp.filePath(QStringLiteral("t%1.torrent").arg(++_torrentFiles));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    file.write(Bencode::encode(meta));
    return path;
}

// A null path is passed on as no answer at all, which stays distinct from an answer that is a
// string, even an empty one.
void TestSupport::setPickerAnswer(const QVariant &path) {
    if (!path.isValid() || path.isNull()) PickersQml::instance().setFakeAnswer(std::nullopt);
    else PickersQml::instance().setFakeAnswer(path.toString());
}

// An unset key gives an invalid QVariant, so a test can tell a preference that was never written
// from one stored as false.
QVariant TestSupport::boolPref(const QString &key) const {
    const auto v = Preferences::instance()->getBool(key);
    return v ? QVariant(*v) : QVariant();
}

QVariant TestSupport::stringPref(const QString &key) const {
    const auto v = Preferences::instance()->getString(key);
    return v ? QVariant(*v) : QVariant();
}

void TestSupport::setBoolPref(const QString &key, bool value) { Preferences::instance()->setBool(key, value); }

int TestSupport::picks() const { return PickersQml::instance().picks(); }
QString TestSupport::pickerStartFolder() const { return PickersQml::instance().lastStartFolder(); }

void TestSupport::setClockToday(int hour, int minute) {
    // Today as the screens' own scripts see it (the real date), at that time.
    const QDateTime now = Clock::now();
    const QDateTime target(QDate::currentDate(), QTime(hour, minute));
    // Signed: with the clock at 10:00, a target of 14:30 the same day gives 16200000 ms, and a
    // target of 9:00 gives -3600000.
    const qint64 shift = now.msecsTo(target);
    Clock::shiftNow(std::chrono::milliseconds(shift));
    _clockShiftMs += shift;
}

void TestSupport::holdClipboard(bool hold) { ClipboardQml::instance().setHoldAnswers(hold); }
void TestSupport::releaseClipboard() { ClipboardQml::instance().releaseAnswers(); }
int TestSupport::heldClipboardAnswers() const { return ClipboardQml::instance().heldAnswers(); }

QStringList TestSupport::openedLinks() const { return LinksQml::instance().opened(); }

void TestSupport::holdBrowserClear(bool hold) { _holdBrowserClear = hold; }

void TestSupport::releaseBrowserClear() {
    // The list is emptied before the callbacks run, because one of them may start another clear,
    // which would append to the list during the loop. If holding is still on, that new clear waits
    // for the next release.
    const auto held = std::exchange(_heldBrowserClears, {});
    for (const auto &finished : held) finished();
}

} // namespace zorbel::test

namespace zorbel::test {

void TestSupport::setAccessibilityActive(bool active) {
    QAccessible::setActive(active);
}

// Reads what an assistive tool would be told about the item. The map is empty when there is no
// item or no valid interface for it, so a test should check for that before it trusts a missing
// flag.
QVariantMap TestSupport::accessible(QObject *item) const {
    QAccessibleInterface *face = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    if (!face || !face->isValid()) return {};
    const QAccessible::State state = face->state();
    QVariantMap out{{QStringLiteral("name"), face->text(QAccessible::Name)},
                    {QStringLiteral("description"), face->text(QAccessible::Description)},
                    {QStringLiteral("role"), int(face->role())},
                    {QStringLiteral("checkable"), bool(state.checkable)},
                    {QStringLiteral("checked"), bool(state.checked)},
                    {QStringLiteral("focusable"), bool(state.focusable)},
                    {QStringLiteral("invisible"), bool(state.invisible)},
                    {QStringLiteral("disabled"), bool(state.disabled)}};
    // Only controls with a numeric value, such as sliders, offer this interface, so for others the
    // three keys are absent and not zero.
    if (QAccessibleValueInterface *value = face->valueInterface()) {
        out.insert(QStringLiteral("value"), value->currentValue());
        out.insert(QStringLiteral("minimum"), value->minimumValue());
        out.insert(QStringLiteral("maximum"), value->maximumValue());
    }
    return out;
}

} // namespace zorbel::test

// Collects the English texts that reveal an untranslated screen when they turn up in French. Words
// spelled the same in both languages are left out, since seeing them proves nothing, and a text
// shared by several keys is listed once.
QStringList zorbel::test::TestSupport::englishOnlyTexts() const {
    QStringList list;
    for (const QString &key : zorbel::S::keys()) {
        const QString en = zorbel::S::textIn(zorbel::AppLang::en, key);
        if (en != zorbel::S::textIn(zorbel::AppLang::fr, key) && !list.contains(en)) list.append(en);
    }
    return list;
}
