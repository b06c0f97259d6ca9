#pragma once

// The bridge to Zorbel's browser extension: a small HTTP/1.1 server on 127.0.0.1 (the first free
// port of 47623 to 47628) that takes hand-offs from approved extensions, remembers the approved
// extension ids and tells the provider about new ones.
//
// Only requests that a process of this user makes to this loopback address are served: the Host
// header must name 127.0.0.1 or localhost with our port (so a web page cannot reach us through a
// rebound DNS name), and the peer's socket must belong to our own user (asked of the kernel for
// that one socket as the connection is accepted). Every request is bounded in header size, body
// size and time, and the open connections and pending approvals are capped: at the cap the oldest
// connection that has not sent its whole request head makes room, so a flood of slow or idle
// connections never keeps an honest request from being served.

#include "core/clock.h"
#include "platform/refusal_log.h"
#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "services/bridge_protocol.h"

class QTcpServer;
class QTcpSocket;

namespace zorbel {

// One contact of the extension: when, and the browser label it sent (may be empty).
struct BridgeContact {
    QDateTime at;
    QString browser;
};

class BrowserBridgeService : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kPrefsKey = "browser_bridge_approved";
    static constexpr int kRequestLimitMs = 5000;
    static constexpr int kMaxConnections = 32;
    static constexpr int kMaxPending = 32;
    static constexpr int kListenBacklog = 1024;
    static constexpr int kAcceptBatch = 8;
    static constexpr int kConnectedForSeconds = 180;
    // Connections of other users are refused silently but counted, and the count is logged at
    // most once in this time: another local user can make us refuse as fast as it connects.
    static constexpr std::chrono::milliseconds kRefusalLogInterval{60000};

    static BrowserBridgeService &instance();

    // Reads the approved extension ids.
    QCoro::Task<void> load();
    // Binds and serves, unless already serving.
    QCoro::Task<void> start();
    // Stops serving: open connections are dropped, pending approvals forgotten.
    QCoro::Task<void> stop();
    // The port while listening.
    std::optional<int> port() const { return _port; }
    // Connections of other users refused since the last start.
    quint64 refusedConnections() const { return _refusals.total(); }

    // An id of 16 to 64 letters, digits and "-" leaves the pending requests and joins the approved
    // ids (written when new); any other id is ignored.
    void approve(const QString &extensionId);
    void revoke(const QString &extensionId);
    void dismissPending(const QString &extensionId);
    QStringList approvedExtensions() const;
    QStringList pendingExtensions() const;

    std::optional<BridgeContact> lastContact() const { return _lastContact; }
    // True for 180 s after the last contact.
    bool extensionConnected() const;
    // Records a contact of the extension now (what an accepted ping does).
    void noteContact(const QString &browser);
    // The folder of the unpacked extension beside the program, if there is one: "extension/chrome"
    // holding a manifest.json in the program's folder, else in the folder four levels above it.
    static std::optional<QString> extensionDir();
    // Tests: no contact yet.
    void forgetContactForTesting() {
        _lastContact.reset();
        emit lastContactChanged();
    }
    // Tests: the program's folder as extensionDir sees it (empty: the real one).
    static void setProgramDirForTesting(const QString &dir);

    // Called for each valid download request of an approved extension.
    std::function<QCoro::Task<BrowserHandoff>(BrowserDownloadRequest)> onDownload;
    // Called with (extension id, browser label) for an extension neither approved nor pending.
    std::function<void(QString, QString)> onApprovalRequested;

    static bool isValidExtensionId(const QString &id) { return bridge::isValidExtensionId(id); }

signals:
    // Every assignment of lastContact.
    void lastContactChanged();

private:
    struct Connection;
    class Server;
    BrowserBridgeService();
    ~BrowserBridgeService() override;

    void onNewConnection();
    void onReadable(const std::shared_ptr<Connection> &connection);
    bool headArrived(const Connection &connection) const;
    QCoro::Task<void> handle(std::shared_ptr<Connection> connection);
    QCoro::Task<void> serve(std::shared_ptr<Connection> connection);
    void respond(const std::shared_ptr<Connection> &connection, int status, const std::optional<Json> &body = {});
    void drop(const std::shared_ptr<Connection> &connection);
    std::optional<QString> callerId(const std::shared_ptr<Connection> &connection) const;
    bool hostAllowed(const std::shared_ptr<Connection> &connection) const;
    void requestApproval(const QString &id, const QString &browser);
    void writeApproved();

    QList<QString> _approved; // insertion order
    QList<QPair<QString, QString>> _pending; // id -> browser label, insertion order
    std::optional<BridgeContact> _lastContact;
    std::unique_ptr<Server> _server;
    std::optional<int> _port;
    QList<std::shared_ptr<Connection>> _connections;
    bool _takingScheduled = false;
    RefusalLog _refusals{QStringLiteral("Browser bridge: "), kRefusalLogInterval};
};

} // namespace zorbel
