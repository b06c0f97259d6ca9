/*
 * Runs a small HTTP server on the loopback address, where browser extensions ask whether they are
 * approved and hand over downloads. Server checks who owns each new connection, onNewConnection()
 * wraps it in a Connection, and onReadable() feeds its reader until the head is in and handle()
 * can start serve(). serve() checks the Host header, the caller's id and the approval before it
 * waits for a body. A request's coroutine shares ownership of its Connection, while signals and
 * the timer hold weak pointers; the answered flag lets at most one reply out. Approved ids are
 * kept in the preferences, pending ones only in memory.
 */
#include "desktop/browser_bridge_service.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTimer>
#include <QTcpSocket>
#include <QUrl>

#include <sys/socket.h>
#include <unistd.h>

#include "core/async.h"
#include "core/clock.h"
#include "core/percent_decode.h"
#include "services/bridge_protocol.h"
#include "core/app_error.h"
#include "platform/loopback_peer.h"
#include "core/preferences.h"

namespace zorbel {

namespace {

void log(const QString &line) { qDebug().noquote() << line; }

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    }
    // A status without an entry still gets a phrase, so the reply's first line keeps its three
    // parts.
    return "Status";
}

// Gives the refusal body, for example {"ok":false,"reason":"not_ready"}.
Json reason(const char *why) {
    Json body = Json::object();
    body["ok"] = false;
    body["reason"] = why;
    return body;
}

} // namespace

// One accepted connection, from its first byte to its answer.
struct BrowserBridgeService::Connection {
    // Becomes null when the socket is deleted or drop() lets go of it, so users test it first.
    QPointer<QTcpSocket> socket;
    // Copied when the connection is taken, so that the Host check does not depend on the socket
    // still being there.
    quint16 localPort = 0;
    // Holds the request that serve() refers to, so the Connection must outlive that coroutine.
    BridgeRequestReader reader;
    QByteArray headTail;     // the last bytes read of a head not yet complete
    bool handling = false;   // the headers are read and the request is being served
    // Set by respond() before it writes and by drop(); from then on no reply is sent and no more
    // input is read.
    bool answered = false;
    // Stops onReadable() from feeding the reader, and makes serve() treat an unfinished body as
    // empty.
    bool timedOut = false;
    Promise<void> bodyRead;  // settles when the body is complete, the time is up or the connection ends
    // Filled by serve() after the host and caller checks, so refusals by those two carry no CORS
    // headers.
    QList<QPair<QByteArray, QByteArray>> replyHeaders;
};

// The listening socket. Who is calling is settled on the bare descriptor, before a socket object
// exists: a connection of another user costs one look-up and a close.
class BrowserBridgeService::Server : public QTcpServer {
public:
    // Must be set before listening starts: without it each connection is let in.
    std::function<bool(qintptr)> admit;

protected:
    void incomingConnection(qintptr descriptor) override {
        if (admit && !admit(descriptor)) {
            // Closed with a reset: nothing of ours is held for it. An unconnected socket takes its
            // place in the queue, so that a flood of refusals still ends each batch of accepts and
            // lets the event loop serve the open connections in between.
            const linger now{1, 0};
            ::setsockopt(int(descriptor), SOL_SOCKET, SO_LINGER, &now, sizeof now);
            ::close(int(descriptor));
            // Being unconnected, it is recognised and deleted by onNewConnection().
            addPendingConnection(new QTcpSocket(this));
            return;
        }
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            ::close(int(descriptor));
            return;
        }
        addPendingConnection(socket);
    }
};

BrowserBridgeService::BrowserBridgeService() {
}
BrowserBridgeService::~BrowserBridgeService() = default;

BrowserBridgeService &BrowserBridgeService::instance() {
    static BrowserBridgeService service;
    return service;
}

namespace {
// An empty value means no override, so extensionDir() falls back to the program's own folder.
QString &programDirOverride() {
    static QString dir;
    return dir;
}
} // namespace

void BrowserBridgeService::setProgramDirForTesting(const QString &dir) { programDirOverride() = dir; }

void BrowserBridgeService::noteContact(const QString &browser) {
    // Any ping that passes the host and caller checks counts, also from an extension not yet
    // approved; extensionConnected() measures from this time.
    _lastContact = BridgeContact{Clock::now(), browser};
    emit lastContactChanged();
}

std::optional<QString> BrowserBridgeService::extensionDir() {
    const QString dir = programDirOverride().isEmpty() ? QCoreApplication::applicationDirPath() : programDirOverride();
    // The folder beside the program wins. The second candidate climbs four levels: from /p/a/b/c/d
    // it gives /p/extension/chrome.
    for (const QString &candidate : {dir + QStringLiteral("/extension/chrome"),
                                     QDir::cleanPath(dir + QStringLiteral("/../../../../extension/chrome"))}) {
        if (QFileInfo(candidate + QStringLiteral("/manifest.json")).isFile()) return candidate;
    }
    return std::nullopt;
}

QCoro::Task<void> BrowserBridgeService::load() {
    // Cleared first, so that a missing, unparsable or non-array value leaves no extension
    // approved.
    _approved.clear();
    const auto stored = Preferences::instance()->getString(QLatin1String(kPrefsKey));
    if (!stored) co_return;
    try {
        const Json doc = json::parse(stored->toUtf8());
        if (!doc.is_array()) co_return;
        for (const auto &item : doc) {
            if (!item.is_string()) continue;
            const QString id = QString::fromStdString(item.get<std::string>());
            // Stored ids are checked again like new ones; a bad or repeated entry is skipped
            // without losing the others.
            if (isValidExtensionId(id) && !_approved.contains(id)) _approved.append(id);
        }
    } catch (const std::exception &) {
    }
}

QCoro::Task<void> BrowserBridgeService::start() {
    // _server is set only once a port is bound, so a start that found no free port can be tried
    // again.
    if (_server) co_return;
    auto server = std::make_unique<Server>();
    // Connections are taken in batches between which the event loop serves the open ones: a
    // flood of new connections never keeps an honest request that has arrived from being read.
    server->setMaxPendingConnections(kAcceptBatch);
    // Room in the kernel for a burst of connections (they are taken in quickly): a full accept
    // queue would drop an honest caller's handshake, which it repeats only a second later.
    server->setListenBacklogSize(kListenBacklog);
    _refusals.resetTotal();
    server->admit = [this](qintptr descriptor) {
        // Only a process of our own user may talk to us.
        const auto owner = loopbackPeerOwner(int(descriptor));
        // An owner that cannot be determined is refused just like another user.
        if (owner && *owner == ::geteuid()) return true;
        _refusals.note();
        return false;
    };
    bool bound = false;
    const QList<int> ports = bridge::ports();
    // Only reports the unusable setting; the ports to try were already chosen above.
    if (qEnvironmentVariableIsSet(bridge::kPortsVariable) && !bridge::portsFromText(qEnvironmentVariable(bridge::kPortsVariable))) {
        log(QStringLiteral("Browser bridge: %1 is not a port, a range of at most %2 ports or 0; it is ignored")
                .arg(QString::fromLatin1(bridge::kPortsVariable))
                .arg(bridge::kMostPorts));
    }
    // Ports are tried in order and the first that can be bound is kept.
    for (int port : ports) {
        if (server->listen(QHostAddress(QHostAddress::LocalHost), quint16(port))) {
            bound = true;
            break;
        }
    }
    if (!bound) {
        log(QStringLiteral("Browser bridge: no free port in %1").arg(bridge::describePorts(ports)));
        co_return;
    }
    // Asked of the server instead of taken from the loop, because for port 0 the system picks the
    // number.
    _port = server->serverPort();
    connect(server.get(), &QTcpServer::newConnection, this, [this]() {
        // Several signals before the timer fires lead to one onNewConnection(), which takes all
        // that are waiting.
        if (std::exchange(_takingScheduled, true)) return;
        QTimer::singleShot(0, this, [this]() {
            // Cleared before the connections are taken, so one that is signalled meanwhile
            // schedules a new round.
            _takingScheduled = false;
            onNewConnection();
        });
    });
    connect(server.get(), &QTcpServer::acceptError, this, [](QAbstractSocket::SocketError) {
        log(QStringLiteral("Browser bridge listen error: ") + instance()._server->errorString());
    });
    _server = std::move(server);
    log(QStringLiteral("Browser bridge listening on 127.0.0.1:%1").arg(*_port));
}

QCoro::Task<void> BrowserBridgeService::stop() {
    _refusals.flush();
    // With _server empty, an onNewConnection() that is still scheduled finds nothing to take.
    auto server = std::move(_server);
    _port.reset();
    _pending.clear();
    // A copy, because drop() removes entries from _connections during the loop.
    const auto open = _connections;
    for (const auto &connection : open) drop(connection);
    if (server) server->close();
    co_return;
}

void BrowserBridgeService::approve(const QString &extensionId) {
    if (!isValidExtensionId(extensionId)) return;
    // Done before the check for an existing approval, so a leftover question goes away in either
    // case.
    dismissPending(extensionId);
    if (_approved.contains(extensionId)) return;
    _approved.append(extensionId);
    writeApproved();
}

void BrowserBridgeService::revoke(const QString &extensionId) {
    dismissPending(extensionId);
    if (_approved.removeAll(extensionId) > 0) writeApproved();
}

void BrowserBridgeService::dismissPending(const QString &extensionId) {
    _pending.removeIf([&](const auto &entry) { return entry.first == extensionId; });
}

QStringList BrowserBridgeService::approvedExtensions() const {
    // Sorts a copy; _approved itself keeps the order of approval.
    QStringList ids = _approved;
    ids.sort();
    return ids;
}

QStringList BrowserBridgeService::pendingExtensions() const {
    QStringList ids;
    for (const auto &entry : _pending) ids.append(entry.first);
    return ids;
}

bool BrowserBridgeService::extensionConnected() const {
    // Reaching the limit exactly no longer counts as connected. The cast makes the multiplication
    // 64-bit.
    return _lastContact && _lastContact->at.msecsTo(Clock::now()) < qint64(kConnectedForSeconds) * 1000;
}

void BrowserBridgeService::writeApproved() {
    Json list = Json::array();
    for (const QString &id : _approved) list.push_back(id.toStdString());
    auto prefs = Preferences::instance();
    // Without preferences the change still holds in memory, but is not stored.
    if (!prefs) return;
    prefs->setString(QLatin1String(kPrefsKey), QString::fromUtf8(json::dump(list)));
    prefs->flush();
}

void BrowserBridgeService::requestApproval(const QString &id, const QString &browser) {
    // An extension that keeps pinging is asked about once while its entry is pending. After
    // dismissPending() without an approval, its next request asks again.
    if (_approved.contains(id)) return;
    for (const auto &entry : _pending)
        if (entry.first == id) return;
    // Past the cap a new id is answered as unapproved without being asked about.
    if (_pending.size() >= kMaxPending) return;
    const QString label = browser.isEmpty() ? QStringLiteral("Browser") : browser;
    // Added before the callback runs, so an approve() or dismissPending() called from inside it
    // finds the entry to remove.
    _pending.append({id, label});
    if (onApprovalRequested) onApprovalRequested(id, label);
}

void BrowserBridgeService::onNewConnection() {
    // _server is tested on each turn, since stop() empties it.
    while (_server && _server->hasPendingConnections()) {
        QTcpSocket *socket = _server->nextPendingConnection();
        if (!socket) break;
        if (socket->state() != QAbstractSocket::ConnectedState) {
            // The place of a refused connection, or one already gone.
            socket->deleteLater();
            continue;
        }
        // Taken from the server, which would otherwise delete the socket along with itself; drop()
        // now disposes of it.
        socket->setParent(nullptr);
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        connection->localPort = socket->localPort();

        // At the cap, the oldest connection that has not finished sending its request head makes
        // room: one whose head has arrived (read or still in the kernel) is served.
        if (_connections.size() >= kMaxConnections) {
            std::shared_ptr<Connection> oldest;
            // New connections are appended, so the first match is the oldest.
            for (const auto &open : _connections)
                if (!open->handling && !headArrived(*open)) {
                    oldest = open;
                    break;
                }
            // All open connections have their heads, so the newcomer is turned away instead.
            if (!oldest) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            drop(oldest);
        }
        _connections.append(connection);
        // Bounds what the socket buffers for one connection; bytes beyond that wait in the kernel
        // until some are read.
        socket->setReadBufferSize(BridgeRequestReader::kMaxBodyBytes);
        // Weak, so that the signal handlers and the timer do not keep a dropped connection alive.
        std::weak_ptr<Connection> weak = connection;
        connect(socket, &QTcpSocket::readyRead, this, [this, weak]() {
            if (auto c = weak.lock()) onReadable(c);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, weak]() {
            if (auto c = weak.lock()) drop(c);
        });
        // One limit covers head and body, counted from here. Without a complete head the answer is
        // 408; later, settling bodyRead wakes a serve() that waits for the rest of the body.
        singleShot(std::chrono::milliseconds(kRequestLimitMs), socket, [this, weak]() {
            auto c = weak.lock();
            if (!c || c->answered) return;
            c->timedOut = true;
            if (!c->handling) {
                respond(c, 408);
                return;
            }
            c->bodyRead.resolve();
        });
        // Bytes that came in before readyRead was connected would raise no signal for this
        // handler, so they are read now.
        if (socket->bytesAvailable() > 0) onReadable(connection);
    }
}

bool BrowserBridgeService::headArrived(const Connection &connection) const {
    if (connection.reader.state() != BridgeRequestReader::State::readingHead) return true;
    QTcpSocket *socket = connection.socket;
    if (!socket) return false;
    // What the socket holds unread and what the kernel holds for it, looked at without taking it.
    QByteArray waiting = connection.headTail + socket->peek(BridgeRequestReader::kMaxHeaderBytes);
    char kernel[BridgeRequestReader::kMaxHeaderBytes];
    // MSG_PEEK leaves the bytes for the normal read, and MSG_DONTWAIT keeps an idle connection
    // from blocking the event loop.
    const ssize_t peeked = ::recv(int(socket->socketDescriptor()), kernel, sizeof kernel, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) waiting.append(kernel, qsizetype(peeked));
    return waiting.contains("\r\n\r\n");
}

void BrowserBridgeService::onReadable(const std::shared_ptr<Connection> &connection) {
    QTcpSocket *socket = connection->socket;
    // Nothing is fed after the time limit, so the request stays as serve() found it when it was
    // woken.
    if (!socket || connection->answered || connection->timedOut) return;
    using State = BridgeRequestReader::State;
    State state = connection->reader.state();
    while (socket->bytesAvailable() > 0 && (state == State::readingHead || state == State::readingBody)) {
        const QByteArray bytes = socket->read(16 * 1024);
        state = connection->reader.feed(bytes);
        // The blank line that ends a head is four bytes, so three are enough to recognise one
        // split between reads: a kept "\r\n\r" and a waiting "\n" make it whole in headArrived().
        if (state == State::readingHead) connection->headTail = (connection->headTail + bytes).right(3);
    }
    if (state == State::failed) {
        // Once serve() is running the answer is its business, so a failure in the body sends
        // nothing from here.
        if (!connection->handling) respond(connection, connection->reader.failureStatus());
        return;
    }
    // Settled before handle() starts, so a request that arrived whole does not have to wait in
    // serve().
    if (state == State::complete) connection->bodyRead.resolve();
    if (state != State::readingHead && !connection->handling) {
        // Set before the start, because later readyRead signals for the same body must not begin a
        // second handle().
        connection->handling = true;
        detach(handle(connection), QStringLiteral("browser bridge request"));
    }
}

void BrowserBridgeService::drop(const std::shared_ptr<Connection> &connection) {
    _connections.removeAll(connection);
    // Must come before bodyRead is settled: serve() then wakes, sees the flag and ends without a
    // reply. Left unsettled, the promise would keep that coroutine waiting.
    connection->answered = true;
    connection->bodyRead.resolve();
    if (QTcpSocket *socket = connection->socket) {
        connection->socket = nullptr;
        // Disconnected first, because abort() emits disconnected, which would call drop() again.
        // The deletion is deferred, as drop() may be running inside one of the socket's own
        // signals.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}

void BrowserBridgeService::respond(const std::shared_ptr<Connection> &connection, int status,
                                   const std::optional<Json> &body) {
    // The first reply wins, so a timeout, an error and a late result can each call this without
    // checking.
    if (connection->answered) return;
    connection->answered = true;
    QTcpSocket *socket = connection->socket;
    if (!socket) return;
    const QByteArray payload = body ? json::dump(*body) : QByteArray();
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto &[name, value] : connection->replyHeaders) reply += name + ": " + value + "\r\n";
    if (body) reply += "Content-Type: application/json; charset=utf-8\r\n";
    reply += "Content-Length: " + QByteArray::number(payload.size()) + "\r\n";
    reply += "Connection: close\r\n\r\n";
    reply += payload;
    socket->write(reply);
    // Closes once the reply is sent; the disconnected signal then forgets the connection.
    socket->disconnectFromHost();
}

bool BrowserBridgeService::hostAllowed(const std::shared_ptr<Connection> &connection) const {
    const BridgeRequest &request = connection->reader.request();
    if (request.headerCount("host") != 1) return false;
    const QByteArray host = request.header("host")->toLower();
    const QByteArray port = QByteArray::number(connection->localPort);
    return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

std::optional<QString> BrowserBridgeService::callerId(const std::shared_ptr<Connection> &connection) const {
    const BridgeRequest &request = connection->reader.request();
    const QString origin = QString::fromUtf8(request.header("origin").value_or(QByteArray()));
    // A non-empty Origin decides alone: a web page's origin is refused even if the request also
    // names an extension id in its own header.
    if (!origin.isEmpty()) {
        for (const QString &prefix : {QStringLiteral("chrome-extension://"), QStringLiteral("moz-extension://"),
                                     QStringLiteral("extension://")}) {
            if (!origin.startsWith(prefix)) continue;
            const QString rest = origin.mid(prefix.size());
            // An origin ending in ://abc/ gives abc. Without a slash indexOf is -1, and left(-1)
            // returns the whole rest.
            const QString id = rest.left(rest.indexOf(u'/')).trimmed();
            if (isValidExtensionId(id)) return id;
            return std::nullopt;
        }
        return std::nullopt;
    }
    const QString id = QString::fromUtf8(request.header("x-zorbel-ext-id").value_or(QByteArray())).trimmed();
    if (!id.isEmpty() && isValidExtensionId(id)) return id;
    return std::nullopt;
}

QCoro::Task<void> BrowserBridgeService::handle(std::shared_ptr<Connection> connection) {
    try {
        // The task is detached and has no caller to catch for it, so exceptions are logged and
        // answered here. If a reply already went out, the 500 is dropped by respond().
        co_await serve(connection);
    } catch (...) {
        log(QStringLiteral("Browser bridge request failed: ") + errorText(std::current_exception()));
        respond(connection, 500);
    }
}

QCoro::Task<void> BrowserBridgeService::serve(std::shared_ptr<Connection> connection) {
    // A reference into the reader, so a body that arrives while serve() waits shows up in it.
    const BridgeRequest &request = connection->reader.request();
    if (!hostAllowed(connection)) {
        respond(connection, 403);
        co_return;
    }
    const auto id = callerId(connection);
    if (!id) {
        respond(connection, 403);
        co_return;
    }
    auto &headers = connection->replyHeaders;
    auto add = [&headers](const QByteArray &name, const QByteArray &value) { headers.append(qMakePair(name, value)); };
    // Echoes an origin that callerId() has accepted; the browser needs it to let the extension
    // read the reply.
    if (const auto origin = request.header("origin"); origin && !origin->isEmpty()) add("Access-Control-Allow-Origin", *origin);
    add("Access-Control-Allow-Headers", "Content-Type, X-Zorbel-Ext, X-Zorbel-Browser, X-Zorbel-Ext-Id");
    add("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    add("Access-Control-Max-Age", "600");
    add("Cache-Control", "no-store");

    const std::optional<QByteArray> browserHeader = request.header("x-zorbel-browser");
    const QString browser = QString::fromUtf8(browserHeader.value_or(QByteArray()));

    // The browser's preflight comes ahead of the real request, so it is answered without asking
    // for an approval.
    if (request.method == "OPTIONS") {
        respond(connection, 204);
        co_return;
    }
    if (request.method == "GET" && request.path == "/ping") {
        // Read before the user is asked, so an approval given during the callback shows from the
        // next ping on.
        const bool approved = _approved.contains(*id);
        if (!approved) requestApproval(*id, browser);
        noteContact(browser);
        Json body = Json::object();
        body["app"] = "zorbel";
        body["protocol"] = 1;
        body["approved"] = approved;
        respond(connection, 200, body);
        co_return;
    }
    if (request.method == "POST" && request.path == "/download") {
        // A custom header makes a browser send a preflight before a cross-origin POST, so a plain
        // form post does not get past this point.
        if (!request.header("x-zorbel-ext")) {
            respond(connection, 403, reason("bad_request"));
            co_return;
        }
        // Checked before the body is awaited, so an unapproved caller is answered without waiting
        // for its upload.
        if (!_approved.contains(*id)) {
            requestApproval(*id, browser);
            respond(connection, 403, reason("pending_approval"));
            co_return;
        }
        co_await connection->bodyRead;
        // Here the flag means that the connection was dropped during the wait.
        if (connection->answered) co_return;
        // A body still arriving after the time allowed counts as empty.
        const QByteArray bytes = connection->timedOut && connection->reader.state() != BridgeRequestReader::State::complete
                                     ? QByteArray()
                                     : request.body;
        const QString text = decodeUtf8Strict(bytes);
        std::optional<BrowserDownloadRequest> download = BrowserDownloadRequest::fromBody(text.toUtf8());
        if (!download) {
            respond(connection, 400, reason("bad_request"));
            co_return;
        }
        // The body is judged first, so a malformed request gets 400 even while no handler is set.
        if (!onDownload) {
            respond(connection, 503, reason("not_ready"));
            co_return;
        }
        auto answering = onDownload(std::move(*download));
        // This wait can be long. If the connection is dropped meanwhile, respond() below does
        // nothing; if only the time limit passes, the reply is still sent.
        const BrowserHandoff handoff = co_await std::move(answering);
        Json body = Json::object();
        body["ok"] = true;
        body["queued"] = handoff == BrowserHandoff::queued;
        body["handoff"] = toString(handoff).toStdString();
        respond(connection, 200, body);
        co_return;
    }
    // Reached with a valid caller but another method or path; the headers gathered above go out
    // with it, so the extension can read the status.
    respond(connection, 404);
}

} // namespace zorbel
