/*
 * Splices connections from Chromium pages to the local test server mapped to the host they name.
 * Front hands each accepted descriptor to a Passage, which peeks at the first byte to tell TLS
 * from plain HTTP, collects the first request's header block, looks up its host and then copies
 * bytes both ways until a side closes. The route table, the front and the counter are process-wide
 * and have no lock, so prepare(), map() and clear() belong on the thread whose event loop serves
 * the front.
 */
#include "support/web_hosts.h"

#include "support/tls_front.h"

#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

#include <sys/socket.h>
#include <unistd.h>

namespace zorbel::test {

namespace {

QHash<QString, quint16> &routes() {
    static QHash<QString, quint16> table;
    return table;
}

int passed = 0;

// The host named by the first request's header block, lower case and without its port.
QString hostOf(const QByteArray &head) {
    // "Host: Site.Test:8080" gives "site.test". A bracketed IPv6 host keeps its colons: "[::1]:80"
    // is cut before the "]", which is then put back.
    for (const QByteArray &line : head.split('\n')) {
        const QByteArray l = line.trimmed();
        if (!l.toLower().startsWith("host:")) continue;
        QString host = QString::fromLatin1(l.mid(5).trimmed()).toLower();
        if (host.startsWith(u'[')) return host.section(u']', 0, 0) + u']';
        return host.section(u':', 0, 0);
    }
    return {};
}

// One connection of a page: TLS or plain, then passed whole to the server of its host.
class Passage : public QObject {
public:
    Passage(qintptr fd, QObject *parent) : QObject(parent), _fd(fd), _notifier(new QSocketNotifier(fd, QSocketNotifier::Read, this)) {
        connect(_notifier, &QSocketNotifier::activated, this, &Passage::firstByte);
    }

private:
    void firstByte() {
        // From here the socket object made below watches the descriptor with a notifier of its
        // own.
        _notifier->setEnabled(false);
        char b = 0;
        // MSG_PEEK leaves the byte in the kernel's buffer, so the TLS handshake or readHead()
        // still gets the stream from its start.
        const ssize_t n = ::recv(int(_fd), &b, 1, MSG_PEEK);
        if (n <= 0) {
            ::close(int(_fd));
            deleteLater();
            return;
        }
        if (b == 0x16) { // a TLS handshake
            auto *tls = new QSslSocket(this);
            QSslCertificate certificate;
            QSslKey key;
            if (!testTlsIdentity(certificate, key) || !tls->setSocketDescriptor(_fd)) {
                ::close(int(_fd));
                deleteLater();
                return;
            }
            tls->setLocalCertificate(certificate);
            tls->setPrivateKey(key);
            tls->setPeerVerifyMode(QSslSocket::VerifyNone);
            _front = tls;
            wire();
            tls->startServerEncryption();
        } else {
            _front = new QTcpSocket(this);
            if (!_front->setSocketDescriptor(_fd)) {
                ::close(int(_fd));
                deleteLater();
                return;
            }
            wire();
            readHead();
        }
    }

    void wire() {
        // While _back is still connecting, pass() does nothing and the page's bytes wait in
        // _front's buffer.
        connect(_front, &QTcpSocket::readyRead, this, [this]() { _back ? pass(_front, _back) : readHead(); });
        connect(_front, &QTcpSocket::disconnected, this, [this]() {
            if (_back) _back->disconnectFromHost();
            deleteLater();
        });
    }

    void readHead() {
        _head += _front->readAll();
        // The block may come in several pieces; _head keeps them, with whatever followed the blank
        // line, until the server gets them.
        if (!_head.contains("\r\n\r\n")) return;
        const auto it = routes().constFind(hostOf(_head));
        if (it == routes().constEnd()) {
            _front->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            _front->disconnectFromHost();
            return;
        }
        // Counted before the connect, so a mapped server that refuses the connection counts too.
        ++passed;
        _back = new QTcpSocket(this);
        // The collected head goes first, then what _front buffered meanwhile, which keeps the
        // request's bytes in order.
        connect(_back, &QTcpSocket::connected, this, [this]() {
            _back->write(_head);
            _head.clear();
            pass(_front, _back);
        });
        connect(_back, &QTcpSocket::readyRead, this, [this]() { pass(_back, _front); });
        connect(_back, &QTcpSocket::disconnected, this, [this]() {
            // Takes over the server's last bytes before closing; disconnectFromHost() still sends
            // what has been written.
            pass(_back, _front);
            if (_front) _front->disconnectFromHost();
        });
        connect(_back, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
            // A connect that fails emits no disconnected(), so the page's side is closed here.
            // Errors on an established connection are left to the handler above.
            if (_back->state() != QAbstractSocket::ConnectedState && _front) _front->disconnectFromHost();
        });
        _back->connectToHost(QHostAddress::LocalHost, *it);
    }

    static void pass(QTcpSocket *from, QTcpSocket *to) {
        if (from && to && to->state() == QAbstractSocket::ConnectedState && from->bytesAvailable() > 0) to->write(from->readAll());
    }

    qintptr _fd;
    QSocketNotifier *_notifier;
    QPointer<QTcpSocket> _front;
    QPointer<QTcpSocket> _back;
    QByteArray _head;
};

class Front : public QTcpServer {
protected:
    void incomingConnection(qintptr fd) override { new Passage(fd, this); }
};

Front *&front() {
    static Front *server = nullptr;
    return server;
}

} // namespace

bool WebHosts::prepare() {
    // A failed listen is not tried again: the front stays set and later calls return false.
    if (front()) return front()->isListening();
    front() = new Front; // kept for the process
    if (!front()->listen(QHostAddress::LocalHost, 0)) return false;
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.isEmpty()) flags += ' ';
    flags += "--host-resolver-rules=\"MAP * 127.0.0.1:" + QByteArray::number(front()->serverPort()) +
             ", EXCLUDE 127.0.0.1, EXCLUDE localhost\" --ignore-certificate-errors"
             " --disable-background-networking --disable-component-update --log-level=3";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    return true;
}

quint16 WebHosts::frontPort() { return front() ? front()->serverPort() : 0; }

void WebHosts::map(const QStringList &hosts, quint16 port) {
    // Looked up once per connection, so those already passed on keep their server after a new
    // map() or clear().
    for (const QString &host : hosts) routes().insert(host.toLower(), port);
}

void WebHosts::clear() { routes().clear(); }

int WebHosts::connectionsPassed() { return passed; }

} // namespace zorbel::test
