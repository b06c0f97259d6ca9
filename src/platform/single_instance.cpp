#include "platform/single_instance.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

#include <qcoro/qcorolocalsocket.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/clock.h"
#include "core/json.h"

namespace zorbel {

namespace {

const char *kBuffer = "zorbelPayload";

// The user id of the process at the other end of a local socket, or -1. On the connecting side
// this is the owner of the listening socket.
qint64 peerUid(QLocalSocket *socket) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    return qint64(cred.uid);
}

// The longest path a Unix socket address holds, without its closing NUL.
constexpr qsizetype kMaxSocketPath = qsizetype(sizeof(sockaddr_un::sun_path)) - 1;

// How long a later copy keeps trying to reach the first one before it runs on its own.
constexpr std::chrono::milliseconds kHandLimit(2000);
constexpr std::chrono::milliseconds kHandRetry(100);

void log(const QString &line) { qDebug().noquote() << QStringLiteral("SingleInstance: ") + line; }

} // namespace

LocalSocketChannel::LocalSocketChannel(QString name, QString folder, QObject *parent)
    : SingleInstanceChannel(parent), _name(std::move(name)), _folder(folder.isEmpty() ? runtimeFolder() : std::move(folder)) {
}

LocalSocketChannel::~LocalSocketChannel() {
    if (_server) {
        _server->close();
        delete _server;
    }
    if (_lock) _lock->unlock();
}

QString LocalSocketChannel::runtimeFolder() {
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty()) {
        struct stat st {};
        if (::stat(QFile::encodeName(xdg).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 0077) == 0)
            return xdg;
    }
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString LocalSocketChannel::socketPath() const {
    const QString path = QDir(_folder).filePath(_name);
    if (QFile::encodeName(path).size() <= kMaxSocketPath) return path;
    // A runtime folder too deep for a socket address (sandboxes, long TMPDIR fallbacks): a name in
    // the abstract namespace, tied to the user and the folder. It has no file mode, so both ends
    // check the other's user id.
    const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(path), QCryptographicHash::Sha256).toHex().left(24);
    return QStringLiteral("zorbel-%1-%2").arg(::geteuid()).arg(QString::fromLatin1(digest));
}

bool LocalSocketChannel::abstractName() const { return !socketPath().startsWith(QLatin1Char('/')); }
QString LocalSocketChannel::lockPath() const { return QDir(_folder).filePath(_name + QStringLiteral(".lock")); }
bool LocalSocketChannel::listening() const { return _server && _server->isListening(); }

void LocalSocketChannel::stopListening() {
    _ending = true;
    // Closing removes the socket's name: a later copy's connection is refused at once, rather than
    // taken into a queue that nobody reads any more.
    if (_server) _server->close();
}

bool LocalSocketChannel::claim() {
    if (_lock) return true;
    auto lock = std::make_unique<QLockFile>(lockPath());
    // Only a lock whose owner has died is stale, never an old one.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        if (lock->error() == QLockFile::LockFailedError) return false;
        // The folder cannot hold a lock: run as the only copy we know of, without listening.
        log(QStringLiteral("could not create the lock in %1; running without single-instance").arg(_folder));
        _lock = std::move(lock);
        return true;
    }
    _lock = std::move(lock);
    ::chmod(QFile::encodeName(lockPath()).constData(), 0600);

    // A socket left by a copy that was killed would block listening; we hold the lock, so it is stale.
    if (!abstractName()) QLocalServer::removeServer(socketPath());
    _server = new QLocalServer(this);
    _server->setSocketOptions(abstractName() ? QLocalServer::AbstractNamespaceOption : QLocalServer::UserAccessOption);
    _server->setMaxPendingConnections(kMaxConnections);
    connect(_server, &QLocalServer::newConnection, this, &LocalSocketChannel::onNewConnection);
    if (!_server->listen(socketPath())) {
        // The lock stays this copy's: it runs over the profile, so no other copy may start beside
        // it, even though none can hand it links (a later copy tells its user so and ends).
        log(QStringLiteral("could not listen on %1: %2; later copies cannot hand their arguments to this one")
                .arg(socketPath(), _server->errorString()));
        delete _server;
    }
    return true;
}

void LocalSocketChannel::onNewConnection() {
    while (QLocalSocket *socket = _server->nextPendingConnection()) {
        if (peerUid(socket) != qint64(::geteuid())) {
            _refusals.note();
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (_open >= kMaxConnections) {
            log(QStringLiteral("too many connections; one refused"));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++_open;
        socket->setProperty(kBuffer, QByteArray());
        connect(socket, &QLocalSocket::readyRead, this, [socket]() {
            QByteArray buffer = socket->property(kBuffer).toByteArray() + socket->readAll();
            if (buffer.size() > kMaxPayload) {
                log(QStringLiteral("payload over %1 bytes refused").arg(kMaxPayload));
                socket->setProperty(kBuffer, QVariant());
                socket->abort();
                return;
            }
            socket->setProperty(kBuffer, buffer);
        });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket]() { finish(socket); });
        singleShot(std::chrono::milliseconds(kReadLimitMs), socket, [socket]() {
            log(QStringLiteral("a hand-over took too long; dropped"));
            socket->setProperty(kBuffer, QVariant());
            socket->abort();
        });
    }
}

void LocalSocketChannel::finish(QLocalSocket *socket) {
    if (socket->property("zorbelDone").toBool()) return;
    socket->setProperty("zorbelDone", true);
    --_open;
    const QVariant held = socket->property(kBuffer);
    socket->deleteLater();
    if (!held.isValid()) return; // refused above
    if (_ending) {
        log(QStringLiteral("a hand-over that came while this copy ends was dropped"));
        return;
    }
    QByteArray payload = held.toByteArray();
    if (socket->bytesAvailable() > 0) payload += socket->readAll();
    if (payload.size() > kMaxPayload) {
        log(QStringLiteral("payload over %1 bytes refused").arg(kMaxPayload));
        return;
    }
    const auto args = parsePayload(payload);
    if (!args) {
        log(QStringLiteral("a hand-over that is not a JSON array of strings was dropped"));
        return;
    }
    emit received(*args);
}

std::optional<QStringList> LocalSocketChannel::parsePayload(const QByteArray &payload) {
    Json doc;
    try {
        doc = json::parse(payload);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (!doc.is_array()) return std::nullopt;
    QStringList args;
    for (const auto &item : doc) {
        if (!item.is_string()) return std::nullopt;
        args << QString::fromStdString(item.get<std::string>());
    }
    return args;
}

QCoro::Task<bool> LocalSocketChannel::hand(QStringList args) {
    Json list = Json::array();
    for (const QString &a : args) list.push_back(a.toStdString());
    const QByteArray payload = json::dump(list);
    if (payload.size() > kMaxPayload) {
        log(QStringLiteral("argument list too long to hand over"));
        co_return false;
    }
    const QString path = socketPath();
    // The first copy may hold the lock a moment before it listens: try for a short while, then
    // let this copy handle its arguments itself.
    const qint64 deadline = Clock::monotonicMs() + kHandLimit.count();
    while (Clock::monotonicMs() < deadline) {
        auto socket = std::make_unique<QLocalSocket>();
        if (abstractName()) socket->setSocketOptions(QLocalSocket::AbstractNamespaceOption);
        socket->connectToServer(path);
        // Refused at once (no socket there yet, or nobody listening): no wait for a connection.
        if (socket->state() == QLocalSocket::UnconnectedState) {
            co_await delay(kHandRetry);
            continue;
        }
        if (co_await qCoro(socket.get()).waitForConnected(std::chrono::milliseconds(Clock::realMs(std::chrono::milliseconds(1000))))) {
            if (peerUid(socket.get()) != qint64(::geteuid())) {
                log(QStringLiteral("%1 belongs to another user; nothing handed over").arg(path));
                co_return false;
            }
            socket->write(payload);
            // Closing waits until everything written has gone out.
            socket->disconnectFromServer();
            if (socket->state() != QLocalSocket::UnconnectedState &&
                !co_await qCoro(socket.get()).waitForDisconnected(std::chrono::milliseconds(Clock::realMs(std::chrono::milliseconds(10000))))) {
                log(QStringLiteral("the first copy did not take the argument list"));
                co_return false;
            }
            co_return true;
        }
        co_await delay(kHandRetry);
    }
    log(QStringLiteral("could not reach the first copy at %1").arg(path));
    co_return false;
}

} // namespace zorbel
