#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests, running on the test's own event loop. Routes
// answer with a Response whose switches cover what the engines must survive: ranges honoured or
// ignored, any status, bodies that end early, slow bodies, close-delimited bodies and answers that
// never come. Every request is recorded.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <functional>
#include <memory>

namespace zorbel::test {

struct Request {
    QByteArray method;
    QByteArray target;   // as sent: path and query
    QString path;        // decoded path
    QUrl url;            // the full URL on this server
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int connection = 0;  // which connection carried it (1, 2, ...)

    QByteArray header(const QByteArray &name) const; // case-insensitive, first match, "" when absent
    bool hasHeader(const QByteArray &name) const;
};

struct Response {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool honorRanges = false;        // answer "Range: bytes=a-b" with 206 and a slice of body
    qint64 dropAfter = -1;           // close the connection after this many body bytes
    bool omitContentLength = false;  // close-delimited body
    qint64 declaredLength = -1;      // Content-Length to announce instead of the body's size
    int bytesPerSecond = 0;          // throttle the body (0: as fast as the socket takes it)
    int headerDelayMs = 0;           // wait before answering
    bool never = false;              // never answer (the connection stays open)
    bool closeAfter = false;         // Connection: close
    // Hold the body after this many bytes of the answer until *release is true (a transfer that
    // lasts until the test has acted on it, however slow the machine).
    qint64 holdAfter = -1;
    std::shared_ptr<const bool> release;

    static Response text(int status, QByteArray body, QByteArray type = "text/plain");
    Response &header(QByteArray name, QByteArray value) {
        headers.append({std::move(name), std::move(value)});
        return *this;
    }
};

class TestHttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<Response(const Request &)>;

    TestHttpServer();
    ~TestHttpServer() override;

    quint16 port() const;
    QString origin() const;               // http://127.0.0.1:<port>
    QString url(const QString &path) const;

    // A handler for an exact path (query ignored), or for every path starting with prefix.
    void route(const QString &path, Handler handler);
    void routePrefix(const QString &prefix, Handler handler);
    // A static file body with ranges honoured.
    void serveBytes(const QString &path, QByteArray body, QByteArray type = "application/octet-stream");

    const QList<Request> &requests() const { return _requests; }
    QList<Request> requestsFor(const QString &path) const;
    int connectionCount() const { return _connections; }
    // Body bytes handed to the sockets so far (all connections).
    qint64 bodyBytesSent() const { return _bodyBytesSent; }
    void clearRequests() { _requests.clear(); }
    // Closes every open connection (as a server restart would).
    void dropAll();

private:
    struct Connection;
    void onNewConnection();
    void onReadyRead(const std::shared_ptr<Connection> &c);
    void answer(const std::shared_ptr<Connection> &c, const Request &req);
    void pump(const std::shared_ptr<Connection> &c);

    QTcpServer _server;
    QList<QPair<QString, Handler>> _exact;
    QList<QPair<QString, Handler>> _prefix;
    QList<Request> _requests;
    QList<std::shared_ptr<Connection>> _open;
    int _connections = 0;
    qint64 _bodyBytesSent = 0;
};

} // namespace zorbel::test
