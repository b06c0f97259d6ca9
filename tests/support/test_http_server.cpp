/*
 * Parses requests out of each socket's byte stream, looks up a handler and writes its Response as
 * the switches in it say. onReadyRead collects bytes until a whole request is in, answer turns it
 * into a head and a body, and pump sends that body a step at a time, called again by bytesWritten
 * and by timers until it is done. The busy flag of a connection ties them together: while it is
 * set no further request is parsed, so answers go out one at a time and in order.
 */
#include "support/test_http_server.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include "core/clock.h"

namespace zorbel::test {

QByteArray Request::header(const QByteArray &name) const {
    // The result is also empty for a header sent with an empty value; hasHeader tells the two
    // cases apart.
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return {};
}

bool Request::hasHeader(const QByteArray &name) const {
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

Response Response::text(int status, QByteArray body, QByteArray type) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.append(QPair<QByteArray, QByteArray>("Content-Type", std::move(type)));
    return r;
}

// What one client has sent and what it is still owed. _open holds it while the socket is
// connected; a delayed answer may hold it longer, and socket is null by then.
struct TestHttpServer::Connection {
    QTcpSocket *socket = nullptr;
    int id = 0;
    // Bytes read but not yet parsed: part of a request, or further requests that came during an
    // answer.
    QByteArray in;
    bool busy = false;       // an answer is being written
    QByteArray pending;      // body bytes still to write
    qint64 sent = 0;
    qint64 dropAfter = -1;
    qint64 declared = -1; // the Content-Length announced, when it is not the body's
    int bytesPerSecond = 0;
    qint64 holdAfter = -1;
    std::shared_ptr<const bool> release;
    bool holding = false;    // a look at the release is scheduled
    bool closeWhenDone = false;
    ClockTimer *throttle = nullptr;
    // An answer held back on purpose (a delayed head, one that never comes): the client's wait for
    // it is a wait on the clock, so a test's virtual clock may move on.
    std::shared_ptr<Clock::IdleHold> heldHead;
    // The body waits on the clock (its pace) or on the test (held): the client's wait for the next
    // bytes is not one on this process.
    std::shared_ptr<Clock::IdleHold> heldBody;
};

TestHttpServer::TestHttpServer() {
    connect(&_server, &QTcpServer::newConnection, this, &TestHttpServer::onNewConnection);
    _server.listen(QHostAddress::LocalHost, 0);
}

TestHttpServer::~TestHttpServer() { dropAll(); }

quint16 TestHttpServer::port() const { return _server.serverPort(); }
QString TestHttpServer::origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }
QString TestHttpServer::url(const QString &path) const { return origin() + path; }

// Routes are appended, not replaced, and answer takes the last match, so registering a path again
// changes its reply.
void TestHttpServer::route(const QString &path, Handler handler) { _exact.append({path, std::move(handler)}); }
void TestHttpServer::routePrefix(const QString &prefix, Handler handler) { _prefix.append({prefix, std::move(handler)}); }

void TestHttpServer::serveBytes(const QString &path, QByteArray body, QByteArray type) {
    route(path, [body = std::move(body), type = std::move(type)](const Request &) {
        Response r;
        r.body = body;
        r.honorRanges = true;
        r.headers.append(QPair<QByteArray, QByteArray>("Content-Type", type));
        r.headers.append(QPair<QByteArray, QByteArray>("Accept-Ranges", "bytes"));
        return r;
    });
}

QList<Request> TestHttpServer::requestsFor(const QString &path) const {
    QList<Request> out;
    for (const auto &r : _requests)
        if (r.path == path) out.append(r);
    return out;
}

void TestHttpServer::dropAll() {
    // A copy, because abort() emits disconnected at once and that slot removes the connection from
    // _open during the loop.
    const auto open = _open;
    for (const auto &c : open) {
        if (c->socket) c->socket->abort();
    }
}

void TestHttpServer::onNewConnection() {
    while (QTcpSocket *s = _server.nextPendingConnection()) {
        auto c = std::make_shared<Connection>();
        c->socket = s;
        c->id = ++_connections;
        _open.append(c);
        // The slots hold weak pointers: a strong one would keep the connection alive for as long
        // as its socket's signals stay connected.
        std::weak_ptr<Connection> weak = c;
        connect(s, &QTcpSocket::readyRead, this, [this, weak]() {
            if (auto c = weak.lock()) onReadyRead(c);
        });
        connect(s, &QTcpSocket::bytesWritten, this, [this, weak]() {
            if (auto c = weak.lock()) pump(c);
        });
        connect(s, &QTcpSocket::disconnected, this, [this, weak]() {
            auto c = weak.lock();
            if (!c) return;
            if (c->throttle) c->throttle->stop();
            // A client that leaves during a held answer waits no more, so the holds must go with
            // it.
            c->heldHead.reset();
            c->heldBody.reset();
            c->socket->deleteLater();
            c->socket = nullptr;
            _open.removeAll(c);
        });
    }
}

void TestHttpServer::onReadyRead(const std::shared_ptr<Connection> &c) {
    if (!c->socket) return;
    c->in += c->socket->readAll();
    while (!c->busy) {
        const int end = c->in.indexOf("\r\n\r\n");
        if (end < 0) return;
        const QByteArray head = c->in.left(end);
        const QList<QByteArray> lines = head.split('\n');
        Request req;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        req.method = first.value(0);
        req.target = first.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const int colon = line.indexOf(':');
            if (colon <= 0) continue;
            req.headers.append(QPair<QByteArray, QByteArray>(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
        }
        const qint64 length = req.header("Content-Length").toLongLong();
        // The body must be in as well: with the blank line found at 40 and a Content-Length of 5,
        // nothing is taken before 49 bytes are there. A missing Content-Length counts as 0.
        if (c->in.size() < end + 4 + length) return;
        req.body = c->in.mid(end + 4, length);
        c->in.remove(0, end + 4 + length);
        req.url = QUrl(origin() + QString::fromUtf8(req.target));
        req.path = req.url.path();
        req.connection = c->id;
        _requests.append(req);
        answer(c, req);
    }
}

void TestHttpServer::answer(const std::shared_ptr<Connection> &c, const Request &req) {
    Handler handler;
    for (const auto &r : _exact)
        if (r.first == req.path) handler = r.second;
    // Prefixes are tried only when no exact route gave a handler. Among several that match, the
    // last registered wins, not the longest.
    if (!handler)
        for (const auto &r : _prefix)
            if (req.path.startsWith(r.first)) handler = r.second;
    Response resp = handler ? handler(req) : Response::text(404, "not found");
    if (resp.never) {
        // busy is never cleared on this path, so later requests on the connection are stored but
        // not parsed. It ends when the client leaves or dropAll runs.
        c->busy = true;
        c->heldHead = std::make_shared<Clock::IdleHold>(true);
        return;
    }

    QByteArray body = resp.body;
    int status = resp.status;
    QList<QPair<QByteArray, QByteArray>> headers = resp.headers;
    if (resp.honorRanges && status == 200) {
        // Only a single range matches; a list of ranges gets the whole body with 200.
        static const QRegularExpression range(QStringLiteral("^bytes=(\\d*)-(\\d*)$"));
        const auto m = range.match(QString::fromLatin1(req.header("Range")));
        if (m.hasMatch()) {
            const qint64 total = body.size();
            qint64 from = m.captured(1).isEmpty() ? -1 : m.captured(1).toLongLong();
            qint64 to = m.captured(2).isEmpty() ? total - 1 : m.captured(2).toLongLong();
            // For "bytes=-100" on 1000 bytes, to holds the count 100 at this point, and the range
            // becomes 900 to 999.
            if (from < 0) { // suffix range
                from = qMax<qint64>(0, total - to);
                to = total - 1;
            }
            to = qMin(to, total - 1);
            // On 1000 bytes, "bytes=1000-" starts past the end and gets 416, while
            // "bytes=900-5000" was cut to 900-999 just above.
            if (from >= total || from > to) {
                status = 416;
                headers.append(QPair<QByteArray, QByteArray>("Content-Range", "bytes */" + QByteArray::number(total)));
                body.clear();
            } else {
                status = 206;
                headers.append({"Content-Range", "bytes " + QByteArray::number(from) + "-" + QByteArray::number(to) + "/" +
                                                     QByteArray::number(total)});
                body = body.mid(from, to - from + 1);
            }
        }
    }
    if (req.method == "HEAD") {
        if (!resp.omitContentLength)
            headers.append(QPair<QByteArray, QByteArray>("Content-Length", QByteArray::number(resp.declaredLength >= 0 ? resp.declaredLength : body.size())));
    } else if (!resp.omitContentLength) {
        headers.append(QPair<QByteArray, QByteArray>("Content-Length", QByteArray::number(resp.declaredLength >= 0 ? resp.declaredLength : body.size())));
    }
    // Without a Content-Length only the close marks the end of the body, and a dropped answer has
    // to close early by its nature.
    const bool close = resp.closeAfter || resp.omitContentLength || resp.dropAfter >= 0;
    if (close) headers.append(QPair<QByteArray, QByteArray>("Connection", "close"));

    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
    for (const auto &h : headers) out += h.first + ": " + h.second + "\r\n";
    out += "\r\n";

    c->busy = true;
    // A HEAD answer announces the length of the body but carries none of it.
    c->pending = req.method == "HEAD" ? QByteArray() : body;
    c->sent = 0;
    c->dropAfter = resp.dropAfter;
    c->declared = req.method == "HEAD" || resp.omitContentLength ? -1 : resp.declaredLength;
    c->bytesPerSecond = resp.bytesPerSecond;
    // A hold without a release flag is ignored; pump relies on this when it dereferences the flag.
    c->holdAfter = resp.release ? resp.holdAfter : -1;
    c->release = resp.release;
    c->closeWhenDone = close;

    auto start = [this, c, out]() {
        c->heldHead.reset();
        // The client may have gone during the delay; c itself is kept alive by this lambda.
        if (!c->socket) return;
        c->socket->write(out);
        pump(c);
    };
    if (resp.headerDelayMs > 0) {
        c->heldHead = std::make_shared<Clock::IdleHold>(true);
        singleShot(std::chrono::milliseconds(resp.headerDelayMs), this, start);
    } else {
        start();
    }
}

// Writes at most one step per call and returns; the bytesWritten that follows calls it again. Each
// call first drops the hold on the clock and takes it anew only where it finds that the body has
// to wait.
void TestHttpServer::pump(const std::shared_ptr<Connection> &c) {
    c->heldBody.reset();
    auto waitsOnTheClock = [&c] { c->heldBody = std::make_shared<Clock::IdleHold>(true); };
    if (!c->socket || !c->busy) return;
    // Keeps a large body from being copied into the socket's buffer all at once: more is added
    // only when 256 KiB or less is still queued.
    if (c->socket->bytesToWrite() > 256 * 1024) return;
    qint64 remaining = c->pending.size() - c->sent;
    // With a body of 1000 and dropAfter 300, remaining reaches 0 after 300 bytes and the code
    // below closes, although the head announced 1000. A dropAfter of 0 sends the head alone.
    if (c->dropAfter >= 0) remaining = qMin(remaining, c->dropAfter - c->sent);
    if (remaining > 0 && c->holdAfter >= 0 && !*c->release) {
        if (c->sent >= c->holdAfter) {
            // Held: looked at again until the test lets the body go on.
            waitsOnTheClock();
            // bytesWritten can bring pump here while a look is already scheduled; the flag keeps a
            // second chain of timers from starting.
            if (c->holding) return;
            c->holding = true;
            std::weak_ptr<Connection> weak = c;
            QTimer::singleShot(20, c->socket, [this, weak]() {
                if (auto c = weak.lock()) {
                    c->holding = false;
                    pump(c);
                }
            });
            return;
        }
        // Stops the step exactly at the hold: with holdAfter 1000 and 600 bytes sent, at most 400
        // more go out now.
        remaining = qMin(remaining, c->holdAfter - c->sent);
    }
    if (remaining > 0) {
        qint64 step = qMin<qint64>(remaining, 256 * 1024);
        if (c->bytesPerSecond > 0) {
            // bytesWritten also arrives between two ticks; without this return it would send the
            // next step early and break the pace.
            if (c->throttle && c->throttle->isActive()) {
                waitsOnTheClock();
                return;
            }
            // A twentieth of a second's bytes for each 50 ms tick: 1000 per second gives steps of
            // 50. The lower bound of 1 keeps a rate under 20 from giving a step of 0, which would
            // never finish.
            step = qMax<qint64>(1, qMin<qint64>(step, c->bytesPerSecond / 20));
            if (!c->throttle) {
                c->throttle = new ClockTimer(c->socket);
                c->throttle->setSingleShot(true);
                std::weak_ptr<Connection> weak = c;
                connect(c->throttle, &ClockTimer::timeout, this, [this, weak]() {
                    if (auto c = weak.lock()) pump(c);
                });
            }
            c->throttle->start(std::chrono::milliseconds(50));
            waitsOnTheClock();
        }
        c->socket->write(c->pending.constData() + c->sent, step);
        c->sent += step;
        _bodyBytesSent += step;
        return;
    }
    // All of the body is handed over but not yet written out; the next bytesWritten comes back
    // here to finish.
    if (c->socket->bytesToWrite() > 0) return;
    // With a declaredLength of 1000 and a body of 600, busy stays set and the connection stays
    // open, so the client keeps waiting for the other 400 bytes.
    if (c->dropAfter < 0 && c->declared > c->sent && !c->closeWhenDone) {
        // Less than it declared, and nothing more will come: the client's wait is one on the clock.
        waitsOnTheClock();
        return;
    }
    const bool close = c->closeWhenDone;
    c->busy = false;
    c->pending.clear();
    if (close) {
        c->socket->disconnectFromHost();
        return;
    }
    // Bytes already moved into c->in raise no new readyRead, so a request that came during this
    // answer has to be picked up here. The zero timer does it from the event loop instead of
    // nesting it inside pump.
    if (!c->in.isEmpty()) {
        QTimer::singleShot(0, this, [this, c]() { onReadyRead(c); });
    }
}

} // namespace zorbel::test
