#pragma once

// HTTP/1.1 over plain TCP, for HttpClient's http:// requests: one request and its answer at a time
// on each connection, connections kept open between requests of one client (at most six per host
// and port), the body read straight from the socket into the blocks the reader takes, and only when
// a reader asks (a body nobody reads holds the server back). Everything runs on the thread that
// made it; see core/http_client.cpp for the rules every transport follows.

#include "core/http1.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>

#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <optional>

namespace zorbel::http1 {

class Exchange;

// One open TCP connection.
struct Socket {
    explicit Socket(int fd, QString key);
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    int fd = -1;
    QString key; // "host:port" it is connected to
    QSocketNotifier readable;
    QSocketNotifier writable;
};

// The connections of one client.
class Pool : public std::enable_shared_from_this<Pool> {
public:
    static constexpr int kMaxPerKey = 6;
    ~Pool();
    // Closes the idle connections; later requests fail.
    void close();
    bool isClosed() const { return _closed; }

private:
    friend class Exchange;
    void request(Exchange *exchange);          // a connection for it: an idle one, a new one, or its turn
    void release(std::unique_ptr<Socket> socket, bool reusable);
    void opened(const QString &key) { ++_open[key]; }
    int openOf(const QString &key) const {
        const auto it = _open.find(key);
        return it == _open.end() ? 0 : it->second;
    }
    void lost(const QString &key);            // a connection of `key` closed (or failed to open)
    void withdraw(Exchange *exchange);        // it no longer waits for its turn
    void serveQueue(const QString &key);

    std::map<QString, std::deque<std::unique_ptr<Socket>>> _idle;
    std::map<QString, int> _open; // open or opening, idle ones included
    std::map<QString, std::deque<QPointer<Exchange>>> _queued;
    bool _closed = false;
};

// One request and its answer.
class Exchange : public QObject {
public:
    struct Request {
        QByteArray method;    // upper case
        QString host;         // to connect to
        quint16 port = 80;
        QByteArray bytes;     // the request as sent: line, fields, body
    };

    // `changed` is called from the event loop (never from a call of the caller) whenever the head
    // has come in, the body has bytes for a waiting reader, or the exchange has ended.
    Exchange(const std::shared_ptr<Pool> &pool, Request request, std::function<void()> changed);
    ~Exchange() override;

    void start();
    void abort(); // closes its connection; no further calls of `changed`

    bool headIn() const { return _head.has_value(); }
    const Head &head() const { return *_head; }
    // The body's length when its framing gives it (Content-Length), absent for chunked or
    // close-delimited bodies and for answers without a body (those give 0).
    std::optional<qint64> framedLength() const { return _framed; }

    // Whether at least `lowWater` bytes of the body can be taken now, or the body has ended. Reads
    // what the socket holds (without waiting), in blocks of at most `maxBlock`.
    bool ready(qint64 lowWater, qint64 maxBlock);
    // Watches the socket until ready(lowWater, maxBlock) holds, then calls `changed`.
    void watch(qint64 lowWater, qint64 maxBlock);
    // Moving the body into a pipe (splice) instead of blocks, for a body framed by its length or by
    // the end of the connection: the bytes never come up to this process. spliceReady() says whether
    // spliceInto() can move a byte now or the body has ended, without taking any; spliceWatch()
    // watches the socket until it can, then calls `changed`. spliceInto() moves at most `max`
    // bytes (blocks already read go first, written into the pipe) and gives how many; 0 when none
    // can move now or the body has ended.
    bool canSplice() const { return _head && (_framing == Framing::Length || _framing == Framing::UntilClose); }
    bool spliceReady();
    void spliceWatch();
    qint64 spliceInto(int pipeIn, qint64 max);
    // Bytes of the body that can be taken now.
    qint64 readyBytes() const { return _readyBytes; }
    // The next block of what can be taken now, at most `max` bytes (split only when larger).
    std::optional<QByteArray> take(qint64 max);
    // The next block whole when it is here (or the socket holds bytes now) and fits in `max`.
    std::optional<QByteArray> takeWhole(qint64 max);
    qint64 readInto(char *into, qint64 capacity);

    // The end: the whole body read off the connection (it may still wait in the blocks), or a failure.
    bool ended() const { return _ended; }
    const std::optional<QString> &failure() const { return _failure; }
    bool failedBeforeHead() const { return _failure && !_head; }
    bool headerLimitHit() const { return _headerLimit; }
    bool cutShort() const { return _cutShort; } // the connection ended (or broke) inside the body

private:
    enum class Phase { Queued, Resolving, Connecting, Sending, Answer, Done };
    enum class Framing { None, Length, Chunked, UntilClose };
    friend class Pool;

    void begin(std::unique_ptr<Socket> socket, bool reused); // the pool gives it a connection
    void connectNext();
    bool retryOnNewConnection();
    void onWritable();
    void onReadable();
    void sendSome();
    bool readHead();
    void startBody(QByteArray rest);
    bool pump(qint64 lowWater, qint64 maxBlock); // reads what is there; true when something changed
    void endedInBody(int error);
    void finish(std::optional<QString> failure, bool reusable);
    void fail(const QString &text) { finish(text, false); }
    void notify();
    void watchSocket(bool on);

    std::weak_ptr<Pool> _pool;
    Request _request;
    QString _key;
    std::function<void()> _changed;
    Phase _phase = Phase::Queued;
    std::unique_ptr<Socket> _socket;
    bool _reused = false;      // the connection served an earlier request
    bool _retried = false;
    bool _holdsSlot = false;   // counted among the pool's connections of its key
    bool _cutShort = false;
    QList<QByteArray> _addresses; // sockaddr bytes, in the order to try
    qsizetype _nextAddress = 0;
    QString _connectError;
    qsizetype _sent = 0;
    QByteArray _headBytes;
    bool _answerStarted = false; // a byte of the answer has come
    std::optional<Head> _head;
    bool _headerLimit = false;
    Framing _framing = Framing::None;
    std::optional<qint64> _framed;
    qint64 _left = 0; // Length: body bytes still to read off the connection
    bool _keepAlive = false;
    ChunkedDecoder _chunked;
    std::deque<QByteArray> _ready;
    qint64 _readyBytes = 0;
    bool _ended = false;
    std::optional<QString> _failure;
    qint64 _watchLow = 0; // a reader waits for this many bytes (0: nobody waits)
    qint64 _watchMax = 0;
    bool _spliceWatch = false; // a splicing reader waits for the socket
    bool _notifyQueued = false;
    bool _aborted = false;
};

} // namespace zorbel::http1
