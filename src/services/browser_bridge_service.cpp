/*
 * Keeps the set of approved browser extension ids and stores it in the preferences as a JSON
 * array. load() fills the set, and approve() and revoke() write it back whole when they change it.
 * load() therefore has to run before them, or the stored list is replaced by the few ids known so
 * far.
 */
#include "services/browser_bridge_service.h"

#include <QDebug>
#include <QRegularExpression>

#include "core/json.h"
#include "core/preferences.h"

namespace zorbel {

BrowserBridgeService &BrowserBridgeService::instance() {
    static BrowserBridgeService service;
    return service;
}

bool BrowserBridgeService::isValidExtensionId(const QString &id) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9-]{16,64}\\z"));
    return pattern.match(id).hasMatch();
}

QCoro::Task<void> BrowserBridgeService::load() {
    // Emptied first, so a missing or unreadable value leaves no extension approved.
    _approved.clear();
    const auto stored = Preferences::instance()->getString(QLatin1String(kPrefsKey));
    if (!stored) co_return;
    try {
        const Json doc = json::parse(stored->toUtf8());
        if (!doc.is_array()) co_return;
        // Items that are not valid ids are skipped one by one; the others still count.
        for (const auto &item : doc)
            if (item.is_string() && isValidExtensionId(QString::fromStdString(item.get<std::string>())))
                _approved.insert(QString::fromStdString(item.get<std::string>()));
    } catch (const std::exception &) {
    }
}

QCoro::Task<void> BrowserBridgeService::start() {
    if (_port) co_return;
    qDebug().noquote() << QStringLiteral("Browser bridge: not available in this build");
}

QCoro::Task<void> BrowserBridgeService::stop() {
    _port.reset();
    _pending.clear();
    co_return;
}

void BrowserBridgeService::approve(const QString &extensionId) {
    if (!isValidExtensionId(extensionId)) return;
    // Comes before the early return, so an id that is already approved leaves the pending ones
    // too.
    _pending.remove(extensionId);
    if (_approved.contains(extensionId)) return;
    _approved.insert(extensionId);
    writeApproved();
}

void BrowserBridgeService::revoke(const QString &extensionId) {
    _pending.remove(extensionId);
    if (_approved.remove(extensionId)) writeApproved();
}

void BrowserBridgeService::dismissPending(const QString &extensionId) { _pending.remove(extensionId); }

QStringList BrowserBridgeService::approvedExtensions() const {
    QStringList ids(_approved.begin(), _approved.end());
    // A QSet has no fixed order; sorting makes the list and the stored text the same for the same
    // ids.
    ids.sort();
    return ids;
}

void BrowserBridgeService::writeApproved() {
    Json list = Json::array();
    for (const QString &id : approvedExtensions()) list.push_back(id.toStdString());
    auto prefs = Preferences::instance();
    prefs->setString(QLatin1String(kPrefsKey), QString::fromUtf8(json::dump(list)));
    prefs->flush();
}

} // namespace zorbel
