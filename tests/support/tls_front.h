#pragma once

// https in front of a plain test server: a TLS listener on 127.0.0.1 that passes every connection's
// bytes both ways to the server behind it, and closes each side when the other closes. Its
// certificate is made fresh for the process and trusted by Qt's default TLS configuration here
// only. Drops, stalls and missing lengths of the server behind reach the client as they are.

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class QSslCertificate;
class QSslKey;
class QSslServer;
class QTcpSocket;

namespace zorbel::test {

// The process's self-signed certificate for 127.0.0.1 and its key (made once, and trusted by Qt's
// default TLS configuration from then on); false when it could not be made.
bool testTlsIdentity(QSslCertificate &certificate, QSslKey &key);

class TlsFront : public QObject {
    Q_OBJECT
public:
    explicit TlsFront(quint16 backendPort);
    ~TlsFront() override;

    bool listening() const;
    quint16 port() const;
    QString origin() const; // https://127.0.0.1:<port>
    QString url(const QString &path) const;

private:
    void onConnection();

    quint16 _backend;
    std::unique_ptr<QSslServer> _server;
    QList<QObject *> _pairs;
};

} // namespace zorbel::test
