#pragma once

// A BitTorrent peer played by the test on 127.0.0.1: it accepts one connection at a time (another
// once that one is gone), answers the handshake with its own and a bitfield (and an extension
// handshake with "reqq" when told), chokes and unchokes when told, records every request and
// answers requests from the torrent's bytes when told to (or at once with `autoAnswer`). It can
// lie: blocks of the pieces `corrupt` names go out with their bytes changed, and `sendBlock` sends
// any piece message at all. It can go silent after a number of answers (`answerAtMost`), and records
// the cancels it gets. It can go away and come back on the same port.

#include <QByteArray>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "services/torrent/peer.h"
#include "services/torrent/torrent_meta.h"

namespace zorbel::test {

struct BlockRequest {
    quint32 piece, offset, length;
    bool operator==(const BlockRequest &o) const { return piece == o.piece && offset == o.offset && length == o.length; }
};

class ScriptedPeer {
public:
    ScriptedPeer(const TorrentMeta &meta, QByteArray content) : _meta(meta), _content(std::move(content)) {
        _server.listen(QHostAddress::LocalHost, 0);
        _port = _server.serverPort();
        QObject::connect(&_server, &QTcpServer::newConnection, [this]() {
            while (QTcpSocket *s = _server.nextPendingConnection()) {
                if (_socket) {
                    s->abort();
                    s->deleteLater();
                    continue;
                }
                ++_connections;
                _socket.reset(s);
                _in.clear();
                _gotHandshake = false;
                QObject::connect(s, &QTcpSocket::readyRead, [this]() { onRead(); });
                QObject::connect(s, &QTcpSocket::disconnected, [this]() { forget(); });
            }
        });
    }

    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(_port); }
    bool connected() const { return _socket != nullptr; }
    // Connections taken so far.
    int connections() const { return _connections; }
    // Drops the connection and refuses new ones, as a client that quit. The port stays bound (and
    // not listening, so connections are refused): nothing else on the machine takes it meanwhile.
    void goAway() {
        drop();
        forget();
        _server.close();
        _holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(_holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(_port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_holder, reinterpret_cast<const sockaddr *>(&at), sizeof at);
    }
    // Listens again on the same port, as the client started again.
    bool comeBack() {
        if (_holder >= 0) ::close(std::exchange(_holder, -1));
        return _server.listen(QHostAddress::LocalHost, _port);
    }
    ~ScriptedPeer() {
        if (_holder >= 0) ::close(_holder);
    }
    bool gotHandshake() const { return _gotHandshake; }
    const std::vector<BlockRequest> &requests() const { return _requests; }
    const std::vector<BlockRequest> &cancels() const { return _cancels; }
    // Requests it got that it never answered.
    std::vector<BlockRequest> unanswered() const {
        return {_requests.begin() + qsizetype(std::min(_answered, _requests.size())), _requests.end()};
    }
    void clearRequests() { _requests.clear(); }

    // Our handshake, an extension handshake with "reqq" when `reqq` > 0, and a bitfield of every piece
    // (of those `has` names, when set).
    void greet(int reqq = 0) {
        send(peerHandshake(_meta.infoHash, QByteArray("-TS0001-scriptedpeer", 20)));
        if (reqq > 0) send(message(20, '\0' + QByteArray("d1:md11:ut_metadatai1ee4:reqqi") + QByteArray::number(reqq) + "ee"));
        QByteArray bits((_meta.pieceCount() + 7) / 8, '\0');
        for (int i = 0; i < _meta.pieceCount(); ++i)
            if (!has || has(quint32(i))) bits[i / 8] = char(quint8(bits[i / 8]) | (0x80 >> (i % 8)));
        send(message(5, bits));
    }
    void unchoke() { send(message(1)); }
    void choke() { send(message(0)); }
    void answer(const BlockRequest &r) {
        QByteArray block = _content.mid(qint64(r.piece) * _meta.pieceLength + r.offset, r.length);
        if (corrupt && corrupt(r.piece))
            for (char &c : block) c = char(~c);
        sendBlock(r.piece, r.offset, block);
        ++_answered;
    }
    void answerAll() {
        for (size_t i = _answered; i < _requests.size(); ++i) answer(_requests[i]);
    }
    // Requests not answered yet.
    size_t pending() const { return _requests.size() - std::min(_answered, _requests.size()); }
    // The whole piece message that answers `r`, for sending in parts with sendRaw (a slow link).
    QByteArray answerMessage(const BlockRequest &r) const {
        return message(7, be32(r.piece) + be32(r.offset) + _content.mid(qint64(r.piece) * _meta.pieceLength + r.offset, r.length));
    }
    void sendRaw(const QByteArray &bytes) { send(bytes); }
    // A piece message of our own making, asked for or not.
    void sendBlock(quint32 piece, quint32 offset, const QByteArray &block) {
        send(message(7, be32(piece) + be32(offset) + block));
    }
    void drop() {
        if (_socket) _socket->abort();
    }

    bool autoAnswer = false;
    // With autoAnswer: answers this many requests and then none (-1: every one).
    int answerAtMost = -1;
    // The pieces it has (every one when unset).
    std::function<bool(quint32 piece)> has;
    // Pieces whose blocks go out with every bit turned.
    std::function<bool(quint32 piece)> corrupt;

private:
    static QByteArray be32(quint32 v) {
        QByteArray b(4, '\0');
        qToBigEndian<quint32>(v, b.data());
        return b;
    }
    static QByteArray message(quint8 id, const QByteArray &payload = {}) {
        return be32(quint32(payload.size() + 1)) + char(id) + payload;
    }
    void forget() {
        _gotHandshake = false;
        if (!_socket) return;
        _socket->disconnect();
        _socket.release()->deleteLater();
    }
    void send(const QByteArray &bytes) {
        if (!_socket) return;
        _socket->write(bytes);
        _socket->flush();
    }
    void onRead() {
        _in += _socket->readAll();
        if (!_gotHandshake) {
            if (_in.size() < 68) return;
            _in.remove(0, 68);
            _gotHandshake = true;
        }
        while (_in.size() >= 4) {
            const quint32 length = qFromBigEndian<quint32>(_in.constData());
            if (_in.size() < 4 + qsizetype(length)) return;
            if (length >= 13 && (quint8(_in[4]) == 6 || quint8(_in[4]) == 8)) {
                BlockRequest r{qFromBigEndian<quint32>(_in.constData() + 5), qFromBigEndian<quint32>(_in.constData() + 9),
                               qFromBigEndian<quint32>(_in.constData() + 13)};
                if (quint8(_in[4]) == 8) {
                    _cancels.push_back(r);
                } else {
                    _requests.push_back(r);
                    if (autoAnswer && (answerAtMost < 0 || _answered < size_t(answerAtMost))) answer(r);
                }
            }
            _in.remove(0, 4 + qsizetype(length));
        }
    }

    TorrentMeta _meta;
    QByteArray _content;
    QTcpServer _server;
    quint16 _port = 0;
    int _connections = 0;
    std::unique_ptr<QTcpSocket> _socket;
    QByteArray _in;
    bool _gotHandshake = false;
    std::vector<BlockRequest> _requests;
    std::vector<BlockRequest> _cancels;
    size_t _answered = 0;
    int _holder = -1;
};

} // namespace zorbel::test
