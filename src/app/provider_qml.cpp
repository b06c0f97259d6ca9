/*
 * Puts a DownloadProvider within reach of QML. When the provider notifies, _onProviderChanged
 * updates the two list models and the counters and emits changed(), and bindings then read their
 * values again through the getters. In the other direction, invokables convert QML arguments and
 * hand the work to the provider. Coroutine work is either detached, with its outcome seen only
 * through the properties, or started with a GuardedCallback that carries the answer to a QML
 * function. The provider is held as a plain pointer and must outlive this object.
 */
#include "app/provider_qml.h"

#include "app/guarded_callback.h"
#include "app/qml_values.h"
#include "app/task_filter.h"
#include "core/clock.h"
#include "core/async.h"
#include "desktop/browser_bridge_service.h"
#include "providers/download_provider.h"
#include "providers/queue_manager.h"
#include "providers/settings_store.h"

namespace zorbel {

namespace {

// The invokables' default names are empty strings, and this turns them into nullopt for the
// provider. Null and empty QStrings count alike; a string of spaces passes as a name.
std::optional<QString> given(const QString &text) {
    if (text.isEmpty()) return std::nullopt;
    return text;
}

// QDate counts months from 1 but JavaScript's Date from 0, so a script building a Date from this
// map must take 1 off. startScheduled expects the numbering used here.
QVariantMap dateMap(const QDate &d) {
    return {{QStringLiteral("year"), d.year()}, {QStringLiteral("month"), d.month()}, {QStringLiteral("day"), d.day()}};
}

// Whether the add left a pending torrent other than the one there before it.
QCoro::Task<bool> leftNewPending(DownloadProvider *provider, std::shared_ptr<TorrentInfo> before,
                                 QCoro::Task<void> work) {
    // The parameters are taken by value and live in the coroutine's frame across the wait. Holding
    // before keeps the old torrent alive, so a new one cannot get its address and pass for the
    // same object below. If the work throws, the exception leaves here and no answer is computed.
    co_await std::move(work);
    co_return provider->pendingTorrent && provider->pendingTorrent != before;
}

} // namespace

ProviderQml::ProviderQml(DownloadProvider *provider, QObject *parent) : QObject(parent), _provider(provider) {
    _tasks.setSource(&provider->queue->tasks);
    _torrents.setSource(&provider->torrents);
    _tasks.sync();
    _torrents.sync();
    connect(provider, &DownloadProvider::changed, this, &ProviderQml::_onProviderChanged);
    connect(provider, &DownloadProvider::taskAdded, this, &ProviderQml::taskAdded);
    // Naming this as the receiver makes Qt drop the connection when this object is destroyed.
    // Bridge contacts and speed test progress are forwarded directly, without syncing the models
    // or raising the revision.
    connect(&BrowserBridgeService::instance(), &BrowserBridgeService::lastContactChanged, this,
            &ProviderQml::lastContactChanged);
    connect(provider, &DownloadProvider::speedTestProgressChanged, this, &ProviderQml::speedTestProgressChanged);
}

// Models, serial and revision are brought up to date before changed() is emitted, so a handler
// finds them in step. Emitting earlier would show QML new properties beside old rows.
void ProviderQml::_onProviderChanged() {
    _tasks.sync();
    _torrents.sync();
    // The comparison is by object, not by id. From 0, pending A gives 1, another notification with
    // A leaves 1, B gives 2 and none leaves 2; if B then returns it gives 3, because _lastPending
    // was emptied in between. The weak pointer does not keep a dropped torrent alive, and an
    // expired one locks to null, which differs from any pending torrent.
    if (_provider->pendingTorrent && _lastPending.lock() != _provider->pendingTorrent) ++_pendingSerial;
    _lastPending = _provider->pendingTorrent;
    ++_revision;
    emit changed();
}

// ---- state ----

bool ProviderQml::ready() const { return _provider->ready; }

QVariant ProviderQml::videoInfo() const {
    return _provider->videoInfo ? QVariant(qml::toMap(*_provider->videoInfo)) : QVariant();
}
bool ProviderQml::isFetching() const { return _provider->isFetching; }
bool ProviderQml::isFetchingFile() const { return _provider->isFetchingFile; }
QVariant ProviderQml::fetchError() const { return qml::opt(_provider->fetchError); }
QVariant ProviderQml::loginUrl() const { return qml::opt(_provider->loginUrl); }
QVariant ProviderQml::clipboardSuggestion() const { return qml::opt(_provider->clipboardSuggestion); }
int ProviderQml::qualityHeight() const { return _provider->qualityHeight; }
bool ProviderQml::audioOnly() const { return _provider->audioOnly; }

QVariant ProviderQml::pendingTorrent() const {
    return _provider->pendingTorrent ? QVariant(TorrentListModel::toMap(*_provider->pendingTorrent)) : QVariant();
}
QVariant ProviderQml::tabRequest() const { return qml::opt(_provider->tabRequest); }
QVariant ProviderQml::sharedUrl() const { return qml::opt(_provider->sharedUrl); }
bool ProviderQml::quickAddMiss() const { return _provider->quickAddMiss; }

QVariant ProviderQml::pendingExtension() const {
    if (!_provider->pendingExtension) return {};
    return QVariantMap{{QStringLiteral("browser"), _provider->pendingExtension->browser},
                       {QStringLiteral("id"), _provider->pendingExtension->extensionId}};
}
int ProviderQml::handoffCount() const { return _provider->handoffCount; }
QVariant ProviderQml::pendingInstaller() const {
    return _provider->pendingInstaller ? QVariant(TaskListModel::toMap(*_provider->pendingInstaller)) : QVariant();
}
bool ProviderQml::isDark() const { return _provider->isDark(); }
bool ProviderQml::hasCompleted() const { return _provider->hasCompleted(); }
QString ProviderQml::totalSpeed() const { return _provider->totalSpeed(); }
int ProviderQml::statsTotal() const { return _provider->statsTotal(); }
QString ProviderQml::statsTotalSize() const { return _provider->statsTotalSize(); }
int ProviderQml::activeCount() const { return _provider->queue->activeCount(); }
QStringList ProviderQml::approvedExtensions() const { return _provider->approvedExtensions(); }
QVariant ProviderQml::browserBridgePort() const { return qml::opt(_provider->browserBridgePort()); }

double ProviderQml::speedTestProgress() const { return _provider->speedTestProgress; }

double ProviderQml::speedTestBytes() const { return double(_provider->speedTestBytes); }

QVariant ProviderQml::lastContact() const {
    const std::optional<BridgeContact> contact = BrowserBridgeService::instance().lastContact();
    if (!contact) return {};
    return QVariantMap{{QStringLiteral("atMs"), double(contact->at.toMSecsSinceEpoch())},
                       {QStringLiteral("browser"), contact->browser}};
}

QVariantMap ProviderQml::settings() const {
    // The map is a snapshot: writing to an entry in QML alters only that copy, so changes must go
    // through the setters. Every read builds the whole map. QML looks entries up by these keys,
    // and a renamed key would read as undefined there.
    const SettingsStore &s = *_provider->settings;
    return {
        {QStringLiteral("downloadDir"), s.downloadDir},
        {QStringLiteral("maxConcurrent"), s.maxConcurrent},
        {QStringLiteral("connectionsPerDownload"), s.connectionsPerDownload},
        {QStringLiteral("clipboardMonitor"), s.clipboardMonitor},
        {QStringLiteral("isDark"), s.isDark},
        {QStringLiteral("language"), toString(s.language)},
        {QStringLiteral("proxyAddress"), s.proxyAddress},
        {QStringLiteral("autoRetry"), s.autoRetry},
        {QStringLiteral("autoRetryMax"), s.autoRetryMax},
        {QStringLiteral("autoCategorize"), s.autoCategorize},
        {QStringLiteral("toastNotif"), s.toastNotif},
        {QStringLiteral("soundNotif"), s.soundNotif},
        {QStringLiteral("preventDuplicates"), s.preventDuplicates},
        {QStringLiteral("speedTestUrl"), s.speedTestUrl},
        {QStringLiteral("browserHomepage"), s.browserHomepage},
        {QStringLiteral("browserDesktopMode"), s.browserDesktopMode},
        {QStringLiteral("browserRememberLast"), s.browserRememberLast},
        {QStringLiteral("browserJavaScript"), s.browserJavaScript},
        {QStringLiteral("floatingWindow"), s.floatingWindow},
        {QStringLiteral("maxTorrentConcurrent"), s.maxTorrentConcurrent},
        {QStringLiteral("torrentMaxSpeedKbs"), s.torrentMaxSpeedKbs},
        {QStringLiteral("torrentUploadLimitKbs"), s.torrentUploadLimitKbs},
        {QStringLiteral("minimizeToTray"), s.minimizeToTray},
        {QStringLiteral("startWithWindows"), s.startWithWindows},
        {QStringLiteral("quickAddHotkey"), s.quickAddHotkey},
        {QStringLiteral("browserIntegration"), s.browserIntegration},
    };
}

QVariantMap ProviderQml::statusCounts() const {
    // The qualification is needed because inside the class the plain name finds this member
    // function, which hides the free one and takes no arguments.
    const StatusCounts c = zorbel::statusCounts(_provider->queue->tasks);
    return {{QStringLiteral("total"), c.total},
            {QStringLiteral("active"), c.active},
            {QStringLiteral("queued"), c.queued},
            {QStringLiteral("paused"), c.paused},
            {QStringLiteral("completed"), c.completed}};
}

QVariantList ProviderQml::qualityChips() const {
    QVariantList chips;
    if (!_provider->videoInfo) return chips;
    const VideoInfo &info = *_provider->videoInfo;
    for (const QualityOption &o : QualityOption::presets()) {
        if (o.height && !info.canDeliver(*o.height)) continue;
        // With qualityHeight 720 and audioOnly off, the 720 chip is selected and the 1080 chip is
        // not; with audioOnly on, neither is, although qualityHeight still reads 720. A video
        // preset without a height is an empty optional, which equals no number, so it is never
        // selected.
        const bool selected = o.isAudioOnly ? _provider->audioOnly
                                            : !_provider->audioOnly && o.height == _provider->qualityHeight;
        chips.append(QVariantMap{{QStringLiteral("label"), o.label},
                                 {QStringLiteral("id"), o.id},
                                 {QStringLiteral("isAudioOnly"), o.isAudioOnly},
                                 {QStringLiteral("height"), qml::opt(o.height)},
                                 {QStringLiteral("selected"), selected}});
    }
    return chips;
}

// ---- links and previews ----

void ProviderQml::fetchVideoInfo(const QString &text, const QString &suggestedFilename) {
    detach(_provider->fetchVideoInfo(text, given(suggestedFilename)), QStringLiteral("fetch"));
}

void ProviderQml::fetchAndStart(const QString &url, const QString &fileName, QObject *guard, const QJSValue &done) {
    guarded::start(_provider->fetchAndStart(url, given(fileName)), GuardedCallback(guard, done),
                   QStringLiteral("fetch and start"));
}

void ProviderQml::clearPreview() { _provider->clearPreview(); }
void ProviderQml::setAudioOnly() { _provider->setAudioOnly(); }
void ProviderQml::setQualityHeight(int height) { _provider->setQualityHeight(height); }

void ProviderQml::startDownload(const QString &url, const QString &customName, const QVariant &scheduledAt) {
    std::optional<QDateTime> when;
    // Undefined, null and a value that does not convert to a valid date all leave when empty, so
    // the provider gets no start time. A valid date is passed on without comparing it to the
    // clock.
    if (scheduledAt.isValid() && !scheduledAt.isNull()) {
        const QDateTime at = scheduledAt.toDateTime();
        if (at.isValid()) when = at;
    }
    detach(_provider->startDownload(url, given(customName), when), QStringLiteral("start download"));
}

void ProviderQml::startDownloadWithFormat(const QString &formatId, const QString &url, const QString &customName) {
    if (!_provider->videoInfo) return;
    for (const VideoFormat &format : _provider->videoInfo->formats) {
        // The first match wins, so a later format with the same id is reached only by position,
        // through startDownloadWithFormatAt. Without a preview or a match nothing starts and the
        // caller is not told.
        if (format.formatId != formatId) continue;
        detach(_provider->startDownloadWithFormat(format, url, given(customName)), QStringLiteral("start download"));
        return;
    }
}

void ProviderQml::startDownloadWithFormatAt(int index, const QString &url, const QString &customName) {
    // The preview may have changed since QML took the index, so it is checked against the present
    // list. This also refuses the -1 of preselectedFormat.
    if (!_provider->videoInfo || index < 0 || index >= _provider->videoInfo->formats.size()) return;
    const VideoFormat format = _provider->videoInfo->formats.at(index);
    detach(_provider->startDownloadWithFormat(format, url, given(customName)), QStringLiteral("start download"));
}

int ProviderQml::preselectedFormat() const {
    if (!_provider->videoInfo || _provider->videoInfo->isYouTube) return -1;
    const QList<VideoFormat> &formats = _provider->videoInfo->formats;
    if (formats.size() < 2) return -1;
    // The first of the list ordered by height, then quality, greatest first: among equals the
    // earliest in the preview's order.
    int best = 0;
    // Pairs compare by height first and by quality only between equal heights; a missing value
    // counts as 0. For (720, 5), (1080, 2), (1080, 7), (1080, 7) best goes from 0 to 1 to 2 and
    // stays there, since an equal key does not replace it.
    for (int i = 1; i < formats.size(); ++i) {
        const auto key = [&](int k) {
            return std::pair(formats[k].height.value_or(0), formats[k].quality.value_or(0));
        };
        if (key(i) > key(best)) best = i;
    }
    return best;
}

QVariantMap ProviderQml::scheduleWindow() const {
    // The clock is read once so that all entries describe the same moment. The suggested start is
    // an hour ahead and may fall on the next day: at 23:30, initialDate is tomorrow with hour 0
    // and minute 30. The last date lies 2592000 s, or 30 days of 86400 s, ahead.
    const QDateTime now = Clock::now();
    const QDateTime initial = now.addSecs(3600);
    return {
        {QStringLiteral("nowMs"), double(now.toMSecsSinceEpoch())},
        {QStringLiteral("firstDate"), dateMap(now.date())},
        {QStringLiteral("lastDate"), dateMap(now.addSecs(2592000).date())},
        {QStringLiteral("initialDate"), dateMap(initial.date())},
        {QStringLiteral("initialHour"), initial.time().hour()},
        {QStringLiteral("initialMinute"), initial.time().minute()},
    };
}

bool ProviderQml::startScheduled(const QString &url, const QString &customName, int year, int month, int day,
                                 int hour, int minute, double nowMs) {
    const QDateTime at(QDate(year, month, day), QTime(hour, minute));
    // An impossible date such as 31 February gives an invalid QDateTime and is refused. The limit
    // is nowMs, not the present time: if the pickers opened at 10:00:30, a choice of 10:00 means
    // 10:00:00 and is refused, while 10:01 is accepted even when confirmed at 10:02. True does not
    // mean that the download has begun.
    if (!at.isValid() || at.toMSecsSinceEpoch() < qint64(nowMs)) return false;
    detach(_provider->startDownload(url, given(customName), at), QStringLiteral("schedule download"));
    return true;
}

void ProviderQml::acceptClipboardSuggestion() { _provider->acceptClipboardSuggestion(); }
void ProviderQml::dismissClipboardSuggestion() { _provider->dismissClipboardSuggestion(); }
QVariant ProviderQml::consumeTabRequest() { return qml::opt(_provider->consumeTabRequest()); }
QVariant ProviderQml::consumeSharedUrl() { return qml::opt(_provider->consumeSharedUrl()); }
bool ProviderQml::consumeQuickAddMiss() { return _provider->consumeQuickAddMiss(); }

// ---- tasks ----

void ProviderQml::pauseTask(const QString &id) { _provider->pauseTask(id); }
void ProviderQml::resumeTask(const QString &id) { _provider->resumeTask(id); }
void ProviderQml::cancelTask(const QString &id) { _provider->cancelTask(id); }
void ProviderQml::retryTask(const QString &id) { _provider->retryTask(id); }
void ProviderQml::removeTask(const QString &id, bool deleteFiles) { _provider->removeTask(id, deleteFiles); }
void ProviderQml::increasePriority(const QString &id) { _provider->increasePriority(id); }
void ProviderQml::decreasePriority(const QString &id) { _provider->decreasePriority(id); }

void ProviderQml::renameCompletedFile(const QString &id, const QString &newName, QObject *guard, const QJSValue &done) {
    guarded::start(_provider->renameCompletedFile(id, newName), GuardedCallback(guard, done), QStringLiteral("rename"));
}

void ProviderQml::clearCompleted() { _provider->clearCompleted(); }
void ProviderQml::pauseAll() { _provider->pauseAll(); }
void ProviderQml::resumeAll() { _provider->resumeAll(); }
void ProviderQml::dismissInstaller() { _provider->dismissInstaller(); }

// ---- torrents ----

void ProviderQml::addTorrentFromMagnet(const QString &text, QObject *guard, const QJSValue &done) {
    // The old pending torrent must be noted before the provider is called, because a QCoro task
    // starts running at the call and not at the co_await. Noted afterwards, it could already be
    // the new torrent, and the answer would wrongly be false.
    std::shared_ptr<TorrentInfo> before = _provider->pendingTorrent;
    QCoro::Task<void> work = _provider->addTorrentFromMagnet(text);
    guarded::start(leftNewPending(_provider, before, std::move(work)), GuardedCallback(guard, done),
                   QStringLiteral("add magnet"));
}

void ProviderQml::addTorrentFromFile(const QString &path, QObject *guard, const QJSValue &done) {
    std::shared_ptr<TorrentInfo> before = _provider->pendingTorrent;
    QCoro::Task<void> work = _provider->addTorrentFromFile(path);
    guarded::start(leftNewPending(_provider, before, std::move(work)), GuardedCallback(guard, done),
                   QStringLiteral("add torrent"));
}

void ProviderQml::confirmTorrent(const QVariant &selectedFiles) {
    // An empty list is a valid value and takes the other path, reaching the provider as a
    // selection of no files; only undefined or null means all.
    if (!selectedFiles.isValid() || selectedFiles.isNull()) {
        _provider->confirmTorrent();
        return;
    }
    _provider->confirmTorrent(selectedFiles.toStringList());
}

void ProviderQml::resumeTorrentDownload(const QString &id) { _provider->resumeTorrentDownload(id); }
void ProviderQml::pauseTorrent(const QString &id) { _provider->pauseTorrent(id); }

void ProviderQml::removeTorrent(const QString &id, bool deleteFiles, QObject *guard, const QJSValue &done) {
    guarded::start(_provider->removeTorrent(id, deleteFiles), GuardedCallback(guard, done),
                   QStringLiteral("remove torrent"));
}

QString ProviderQml::torrentFolder(const QString &id) const {
    for (const auto &t : _provider->torrents)
        if (t->id == id) return _provider->torrentFolder(*t);
    return {};
}

QVariant ProviderQml::torrentMainFile(const QString &id) const {
    for (const auto &t : _provider->torrents)
        if (t->id == id) return qml::opt(_provider->torrentMainFile(*t));
    return {};
}

QVariant ProviderQml::takeListedPendingTorrent() {
    const std::shared_ptr<TorrentInfo> pending = _provider->pendingTorrent;
    if (!pending) return {};
    for (const auto &t : _provider->torrents) {
        if (t->id != pending->id) continue;
        // Clearing comes before the notification so that listeners find no pending torrent. The
        // local pending keeps the object alive until the return. With none pending,
        // _onProviderChanged leaves the serial alone but empties _lastPending.
        _provider->pendingTorrent.reset();
        _provider->notifyListeners();
        return QVariantMap{{QStringLiteral("id"), t->id}, {QStringLiteral("name"), t->name}};
    }
    return {};
}

// ---- browser extensions ----

void ProviderQml::approveExtension(const QString &id) { _provider->approveExtension(id); }
void ProviderQml::dismissPendingExtension() { _provider->dismissPendingExtension(); }
void ProviderQml::revokeExtension(const QString &id) { _provider->revokeExtension(id); }
// The answer can change merely because time passes, and no property carries it, so QML has to ask
// again whenever it needs a current one.
bool ProviderQml::extensionConnected() const { return BrowserBridgeService::instance().extensionConnected(); }
QVariant ProviderQml::extensionDir() const { return qml::opt(BrowserBridgeService::extensionDir()); }

// ---- settings ----

void ProviderQml::setDownloadDir(const QString &dir) { _provider->setDownloadDir(dir); }

void ProviderQml::setLanguage(const QString &lang) {
    // A name that does not parse is ignored, and the language stays as it was.
    if (const std::optional<AppLang> parsed = appLangFromString(lang)) _provider->setLanguage(*parsed);
}

void ProviderQml::toggleTheme() { _provider->toggleTheme(); }
void ProviderQml::setMaxConcurrent(int n) { _provider->setMaxConcurrent(n); }
void ProviderQml::setConnectionsPerDownload(int n) { _provider->setConnectionsPerDownload(n); }
void ProviderQml::setClipboardMonitor(bool on) { _provider->setClipboardMonitor(on); }
void ProviderQml::setAutoRetry(bool on) { _provider->setAutoRetry(on); }
void ProviderQml::setAutoCategorize(bool on) { _provider->setAutoCategorize(on); }
void ProviderQml::setPreventDuplicates(bool on) { _provider->setPreventDuplicates(on); }
void ProviderQml::setToastNotif(bool on) { _provider->setToastNotif(on); }
void ProviderQml::setSoundNotif(bool on) { _provider->setSoundNotif(on); }
void ProviderQml::setMinimizeToTray(bool on) { _provider->setMinimizeToTray(on); }
void ProviderQml::setBrowserRememberLast(bool on) { _provider->setBrowserRememberLast(on); }
void ProviderQml::setBrowserJavaScript(bool on) { _provider->setBrowserJavaScript(on); }
void ProviderQml::setBrowserDesktopMode(bool on) { _provider->setBrowserDesktopMode(on); }
void ProviderQml::setFloatingWindow(bool on) {
    // This setting and the next three are applied by coroutines, so the call may return before the
    // change is complete. QML gets no answer or error from it and has to read the outcome from
    // settings.
    detach(_provider->setFloatingWindow(on), QStringLiteral("floating window"));
}
void ProviderQml::setQuickAddHotkey(bool on) {
    detach(_provider->setQuickAddHotkey(on), QStringLiteral("quick-add hotkey"));
}
void ProviderQml::setStartWithWindows(bool on) {
    detach(_provider->setStartWithWindows(on), QStringLiteral("launch at log-in"));
}
void ProviderQml::setBrowserIntegration(bool on) {
    detach(_provider->setBrowserIntegration(on), QStringLiteral("browser integration"));
}
void ProviderQml::setProxy(const QString &address) { _provider->setProxy(address); }
void ProviderQml::setSpeedTestUrl(const QString &url) { _provider->setSpeedTestUrl(url); }
void ProviderQml::setBrowserHomepage(const QString &url) { _provider->setBrowserHomepage(url); }
void ProviderQml::clearBrowserCookies() { _provider->clearBrowserCookies(); }

void ProviderQml::runSpeedTest(QObject *guard, const QJSValue &done) {
    // The answer comes when the test ends; until then speedTestProgress and speedTestBytes report
    // through their own signal.
    guarded::start(_provider->runSpeedTest(), GuardedCallback(guard, done), QStringLiteral("speed test"));
}

} // namespace zorbel
