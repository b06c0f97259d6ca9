/*
 * Puts TLS in front of a plain server on a loopback port: it accepts encrypted connections and
 * passes the decrypted bytes both ways over a second socket. The certificate is made once per
 * process with the openssl program and added to Qt's default TLS configuration, so clients that
 * use that configuration accept it. Each accepted client gets a backend socket of its own, and
 * when either side closes, the other is closed too.
 */
#include "support/tls_front.h"

#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>

#include <optional>

namespace zorbel::test {

namespace {

struct Identity {
    QSslCertificate certificate;
    QSslKey key;
};

// One self-signed certificate for 127.0.0.1 per process, trusted from then on.
const std::optional<Identity> &identity() {
    // Made on the first call and kept, failure included: when openssl is missing or fails, later
    // calls return the same empty result without trying again.
    static const std::optional<Identity> made = []() -> std::optional<Identity> {
        QTemporaryDir dir;
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                       QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                       QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                       QStringLiteral("-keyout"), dir.filePath(QStringLiteral("key.pem")), QStringLiteral("-out"),
                       dir.filePath(QStringLiteral("cert.pem"))});
        if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) return std::nullopt;
        QFile cert(dir.filePath(QStringLiteral("cert.pem")));
        QFile key(dir.filePath(QStringLiteral("key.pem")));
        if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) return std::nullopt;
        // Both files are read into memory here, since dir deletes them when the lambda returns.
        Identity id{QSslCertificate(cert.readAll(), QSsl::Pem), QSslKey(key.readAll(), QSsl::Rsa, QSsl::Pem)};
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // Only configurations taken from the default after this point know the certificate, so a
        // test has to create the identity before the client that must trust it.
        conf.addCaCertificate(id.certificate);
        QSslConfiguration::setDefaultConfiguration(conf);
        return id;
    }();
    return made;
}

} // namespace

// On false both arguments are left as they were.
bool testTlsIdentity(QSslCertificate &certificate, QSslKey &key) {
    const auto &id = identity();
    if (!id) return false;
    certificate = id->certificate;
    key = id->key;
    return true;
}

TlsFront::TlsFront(quint16 backendPort) : _backend(backendPort), _server(std::make_unique<QSslServer>()) {
    const auto &id = identity();
    // Without an identity the server never listens, and listening() tells the caller so.
    if (!id) return;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(id->certificate);
    conf.setPrivateKey(id->key);
    _server->setSslConfiguration(conf);
    // QSslServer queues a connection once its handshake is done, so the sockets taken in
    // onConnection are already encrypted.
    connect(_server.get(), &QTcpServer::pendingConnectionAvailable, this, &TlsFront::onConnection);
    _server->listen(QHostAddress::LocalHost, 0);
}

TlsFront::~TlsFront() = default;

bool TlsFront::listening() const { return _server->isListening(); }
quint16 TlsFront::port() const { return _server->serverPort(); }
QString TlsFront::origin() const { return QStringLiteral("https://127.0.0.1:%1").arg(port()); }
QString TlsFront::url(const QString &path) const { return origin() + path; }

void TlsFront::onConnection() {
    while (QTcpSocket *client = _server->nextPendingConnection()) {
        // The backend socket is a child of the client, so deleting the client frees both.
        auto *backend = new QTcpSocket(client);
        QPointer<QTcpSocket> front(client);
        QPointer<QTcpSocket> back(backend);
        auto pass = [](QTcpSocket *from, QTcpSocket *to) {
            if (from && to && from->isOpen() && to->isOpen() && from->bytesAvailable() > 0) to->write(from->readAll());
        };
        connect(client, &QTcpSocket::readyRead, backend, [front, back, pass]() {
            // Bytes that arrive before the backend is connected stay in the client's buffer; the
            // connected slot below passes them on.
            if (back && back->state() == QAbstractSocket::ConnectedState) pass(front, back);
        });
        connect(backend, &QTcpSocket::connected, client, [front, back, pass]() { pass(front, back); });
        connect(backend, &QTcpSocket::readyRead, client, [front, back, pass]() { pass(back, front); });
        connect(backend, &QTcpSocket::disconnected, client, [front, back, pass]() {
            // What the backend sent last is passed on before the close; disconnectFromHost then
            // waits until it has been written to the client.
            pass(back, front);
            if (front) front->disconnectFromHost();
        });
        connect(client, &QTcpSocket::disconnected, client, [front, back]() {
            // abort() can emit the backend's disconnected at once and run the slot above; that
            // does no harm, as the client is already disconnected and is deleted only later, from
            // the event loop.
            if (back) back->abort();
            if (front) front->deleteLater();
        });
        backend->connectToHost(QHostAddress::LocalHost, _backend);
    }
}

} // namespace zorbel::test
