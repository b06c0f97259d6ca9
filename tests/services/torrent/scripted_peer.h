#pragma once

// A BitTorrent peer played by the test on 127.0.0.1: it accepts one connection, answers the
// handshake with its own and a bitfield, chokes and unchokes when told, records every request and
// answers requests from the torrent's bytes when told to (or at once with `autoAnswer`).

#include <QByteArray>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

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
        QObject::connect(&_server, &QTcpServer::newConnection, [this]() {
            while (QTcpSocket *s = _server.nextPendingConnection()) {
                if (_socket) {
                    s->abort();
                    s->deleteLater();
                    continue;
                }
                _socket.reset(s);
                QObject::connect(s, &QTcpSocket::readyRead, [this]() { onRead(); });
            }
        });
    }

    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(_server.serverPort()); }
    bool connected() const { return _socket != nullptr; }
    bool gotHandshake() const { return _gotHandshake; }
    const std::vector<BlockRequest> &requests() const { return _requests; }
    void clearRequests() { _requests.clear(); }

    // Our handshake and a bitfield of every piece.
    void greet() {
        send(peerHandshake(_meta.infoHash, QByteArray("-TS0001-scriptedpeer", 20)));
        QByteArray bits((_meta.pieceCount() + 7) / 8, '\0');
        for (int i = 0; i < _meta.pieceCount(); ++i) bits[i / 8] = char(quint8(bits[i / 8]) | (0x80 >> (i % 8)));
        send(message(5, bits));
    }
    void unchoke() { send(message(1)); }
    void choke() { send(message(0)); }
    void answer(const BlockRequest &r) {
        QByteArray payload = be32(r.piece) + be32(r.offset);
        payload += _content.mid(qint64(r.piece) * _meta.pieceLength + r.offset, r.length);
        send(message(7, payload));
    }
    void answerAll() {
        for (const auto &r : _requests) answer(r);
        _answered = _requests.size();
    }
    void drop() {
        if (_socket) _socket->abort();
    }

    bool autoAnswer = false;

private:
    static QByteArray be32(quint32 v) {
        QByteArray b(4, '\0');
        qToBigEndian<quint32>(v, b.data());
        return b;
    }
    static QByteArray message(quint8 id, const QByteArray &payload = {}) {
        return be32(quint32(payload.size() + 1)) + char(id) + payload;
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
            if (length >= 13 && quint8(_in[4]) == 6) {
                BlockRequest r{qFromBigEndian<quint32>(_in.constData() + 5), qFromBigEndian<quint32>(_in.constData() + 9),
                               qFromBigEndian<quint32>(_in.constData() + 13)};
                _requests.push_back(r);
                if (autoAnswer) answer(r);
            }
            _in.remove(0, 4 + qsizetype(length));
        }
    }

    TorrentMeta _meta;
    QByteArray _content;
    QTcpServer _server;
    std::unique_ptr<QTcpSocket> _socket;
    QByteArray _in;
    bool _gotHandshake = false;
    std::vector<BlockRequest> _requests;
    size_t _answered = 0;
};

} // namespace zorbel::test
