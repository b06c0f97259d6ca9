/*
 * Announces a torrent to one tracker and turns the answer into "ip:port" strings or a refusal
 * reason. announce is a thin wrapper over announceReply, which picks the HTTP or the UDP path by
 * the start of the URL and turns any exception into an empty Reply. The HTTP path sends one
 * request and decodes the bencoded body. The UDP path looks the host up and runs two transactions
 * on one socket, connect before announce, because the announce must carry the connection id from
 * the connect reply. Both paths share the compact peer parser and the cleaning of reason texts.
 */
#include "services/torrent/tracker.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QRandomGenerator>
#include <QUdpSocket>

#include <memory>
#include <optional>

#include "core/async.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "media/mp4_muxer.h"
#include "services/torrent/bencode.h"
#include "services/torrent/host_lookup.h"

namespace zorbel {

namespace {

// Big-endian whatever the machine's own order: 6881 goes out as 00 00 1a e1.
void putU32(QByteArray &out, quint32 v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.append(char((v >> shift) & 0xff));
}

// The high half goes first, so the whole eight bytes are big-endian too.
void putU64(QByteArray &out, quint64 v) {
    putU32(out, quint32(v >> 32));
    putU32(out, quint32(v));
}

// The bound is exclusive, so ids run from 0 to 0x7FFFFFFE and the top bit stays clear.
quint32 randomId() { return QRandomGenerator::system()->bounded(quint32(0x7FFFFFFF)); }

// One UDP exchange with a tracker: the socket, the transaction waited for and its outcome.
class UdpExchange : public QObject {
public:
    UdpExchange(QHostAddress address, quint16 port) : _address(std::move(address)), _port(port) {
        connect(&_socket, &QUdpSocket::readyRead, this, &UdpExchange::onReadyRead);
    }

    // Port 0 lets the system pick a free port. The socket is IPv4 only, which is why _udp prefers
    // an IPv4 address of the tracker.
    bool bind() { return _socket.bind(QHostAddress::AnyIPv4, 0); }

    // Sends the request once and waits for the first datagram of the tracker that carries the
    // transaction id; nothing after kUdpTransactionLimit.
    QCoro::Task<std::optional<QByteArray>> transact(QByteArray request, quint32 id) {
        _id = id;
        // A promise settles once, so each transaction gets a fresh one. The local copy below
        // shares its state with the member and is what this coroutine waits on.
        _reply = Promise<std::optional<QByteArray>>();
        // The timer set below remembers this number and acts only while it is current. With a
        // reply to the connect (round 1) the count goes to 2 and the announce makes it 3, so the
        // connect's timer, firing late, cannot end the announce.
        const int round = ++_round;
        auto reply = _reply;
        if (_socket.writeDatagram(request, _address, _port) != request.size()) co_return std::nullopt;
        QPointer<UdpExchange> self(this);
        singleShot(Tracker::kUdpTransactionLimit, this, [self, round]() {
            if (self && self->_round == round) self->_reply.resolve(std::nullopt);
        });
        co_return co_await reply;
    }

private:
    void onReadyRead() {
        while (_socket.hasPendingDatagrams()) {
            const QNetworkDatagram d = _socket.receiveDatagram(65536);
            if (!d.isValid()) continue;
            // Only the tracker asked may answer. The conversion lets an IPv4 sender reported in
            // its mapped form, ::ffff:a.b.c.d, still equal the plain a.b.c.d.
            if (d.senderPort() != _port || !d.senderAddress().isEqual(_address, QHostAddress::ConvertV4MappedToIPv4))
                continue;
            const QByteArray data = d.data();
            // The action takes bytes 0 to 3 and the transaction id bytes 4 to 7, so anything under
            // 8 bytes cannot be matched. A repeated reply is dropped because the promise is
            // already settled.
            if (data.size() < 8 || Mp4Muxer::_readU32(data, 4) != _id || _reply.isDone()) continue;
            // Outdates the pending timeout of this transaction.
            ++_round;
            // Resuming the waiter may end the exchange: touch nothing after this.
            auto reply = _reply;
            reply.resolve(std::optional<QByteArray>(data));
            return;
        }
    }

    QUdpSocket _socket;
    QHostAddress _address;
    quint16 _port;
    quint32 _id = 0;
    // Goes up when a transaction starts and again when its reply comes, so a timer can tell
    // whether it is still meant.
    int _round = 0;
    Promise<std::optional<QByteArray>> _reply;
};


} // namespace

QString Tracker::_pct(QByteArrayView bytes) {
    static const char hex[] = "0123456789abcdef";
    QString out;
    out.reserve(bytes.size() * 3);
    for (char c : bytes) {
        // Unsigned before the shift: a negative char would index outside the table. 0x2f becomes
        // "%2f".
        const auto b = quint8(c);
        out += QLatin1Char('%');
        out += QLatin1Char(hex[b >> 4]);
        out += QLatin1Char(hex[b & 15]);
    }
    return out;
}

QString Tracker::_httpUrl(const QString &trackerUrl, QByteArrayView infoHash, QByteArrayView peerId, qint64 left) {
    // The arg calls bind to the last literal only. The escaped hash and peer id must stay out of
    // them, since an escape such as "%12" would be taken for a place marker and replaced.
    const QString query = QStringLiteral("info_hash=") + _pct(infoHash) + QStringLiteral("&peer_id=") + _pct(peerId) +
                          QStringLiteral("&port=%1&uploaded=0&downloaded=0&left=%2&compact=1&numwant=%3&event=started")
                              .arg(kPort)
                              .arg(left)
                              .arg(kNumWant);
    return trackerUrl + (trackerUrl.contains(QLatin1Char('?')) ? QStringLiteral("&") : QStringLiteral("?")) + query;
}

QStringList Tracker::_compactPeers(QByteArrayView bytes) {
    QStringList out;
    // Bytes left over at the end are ignored: 14 bytes give two entries. The port bytes 1a e1 read
    // as 26 * 256 + 225 = 6881.
    for (qsizetype at = 0; at + 6 <= bytes.size(); at += 6) {
        const auto *p = reinterpret_cast<const uchar *>(bytes.data()) + at;
        const int port = (p[4] << 8) | p[5];
        if (port == 0) continue;
        out << QStringLiteral("%1.%2.%3.%4:%5").arg(p[0]).arg(p[1]).arg(p[2]).arg(p[3]).arg(port);
    }
    return out;
}

QStringList Tracker::_httpPeers(QByteArrayView body) {
    BValue reply;
    try {
        reply = Bencode::decode(body);
    } catch (const FormatError &) {
        return {};
    }
    // A refusal wins over a peer list in the same reply; _httpRefusal decodes the body again for
    // its text.
    if (!reply.isDict() || reply.find("failure reason")) return {};
    const BValue *peers = reply.find("peers");
    if (!peers) return {};
    // Peers come in two forms: one byte string of 6-byte entries, or a list of dictionaries with
    // "ip" and "port".
    if (peers->isBytes()) return _compactPeers(peers->bytes());
    if (!peers->isList()) return {};
    QStringList out;
    for (const BValue &p : peers->list()) {
        if (!p.isDict()) continue;
        const BValue *ip = p.find("ip");
        const BValue *port = p.find("port");
        // An entry without a usable address or port is skipped and the others still count.
        if (!ip || !port || !port->isInteger() || port->integer() <= 0) continue;
        out << Bencode::str(ip) + QLatin1Char(':') + QString::number(port->integer());
    }
    return out;
}

QString Tracker::_shownReason(QByteArrayView bytes) {
    // The byte cut bounds the decoding work. Valid UTF-8 spends at most 3 bytes on a UTF-16 unit,
    // so 800 bytes give more than the 200 units kept, and a sequence split at the cut falls beyond
    // them.
    QString text = QString::fromUtf8(bytes.first(std::min<qsizetype>(bytes.size(), kMaxReason * 4))).left(kMaxReason);
    // Cut between the two halves of a character beyond the BMP: the half is no text.
    if (!text.isEmpty() && text.back().isHighSurrogate()) text.chop(1);
    // Format characters go as well as control ones: they include direction overrides, which could
    // reorder the text around the reason. simplified then merges the runs of spaces this leaves.
    for (QChar &c : text)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format || c == QChar::ReplacementCharacter)
            c = QLatin1Char(' ');
    return text.simplified();
}

// No value means the tracker did not refuse. A "failure reason" that is not a byte string still
// counts as a refusal, with an empty text.
std::optional<QString> Tracker::_httpRefusal(QByteArrayView body) {
    BValue reply;
    try {
        reply = Bencode::decode(body);
    } catch (const FormatError &) {
        return std::nullopt;
    }
    if (!reply.isDict()) return std::nullopt;
    const BValue *reason = reply.find("failure reason");
    if (!reason) return std::nullopt;
    return reason->isBytes() ? _shownReason(reason->bytes()) : QString();
}

// 16 bytes: the protocol id, action 0 (connect) and the transaction id. The id sits at offset 12
// here but at offset 4 in the reply.
QByteArray Tracker::_connectRequest(quint32 transactionId) {
    QByteArray out;
    putU64(out, kUdpProtocolId);
    putU32(out, 0);
    putU32(out, transactionId);
    return out;
}

// The fields have fixed places and add up to 98 bytes. left() only shortens, so the connection id
// must have at least 8 bytes and the hash and peer id at least 20, or every later field would
// shift.
QByteArray Tracker::_announceRequest(const QByteArray &connectionId, quint32 transactionId, const QByteArray &infoHash,
                                     const QByteArray &peerId, qint64 left, quint32 key) {
    QByteArray out;
    out.reserve(98);
    out.append(connectionId.left(8));
    putU32(out, 1);
    putU32(out, transactionId);
    out.append(infoHash.left(20));
    out.append(peerId.left(20));
    // The order on the wire is downloaded, left, uploaded.
    putU64(out, 0);
    putU64(out, quint64(left));
    putU64(out, 0);
    // Event 2 is "started". The zero after it is the IP address field, which tells the tracker to
    // use the sender's address.
    putU32(out, 2);
    putU32(out, 0);
    putU32(out, key);
    putU32(out, kNumWant);
    out.append(char(kPort >> 8));
    out.append(char(kPort & 0xff));
    return out;
}

QStringList Tracker::_udpPeers(QByteArrayView reply) {
    const QByteArray bytes = reply.toByteArray();
    // The header is five 4-byte fields: action, transaction id, interval, leechers and seeders.
    // The length check also makes the sliced(20) below valid; a reply of 32 bytes holds two peers.
    if (bytes.size() < 20 || Mp4Muxer::_readU32(bytes, 0) != 1) return {};
    return _compactPeers(reply.sliced(20));
}

int Tracker::_udpPort(const QUrl &url) { return url.port(80); }

// Drops the refusal, so a caller cannot tell a refused torrent from one without peers;
// announceReply keeps the difference.
QCoro::Task<QStringList> Tracker::announce(InfoHash infoHash, qint64 left, QByteArray peerId, QString url) {
    auto asking = announceReply(infoHash, left, std::move(peerId), std::move(url));
    const Reply reply = co_await std::move(asking);
    co_return reply.peers;
}

QCoro::Task<Tracker::Reply> Tracker::announceReply(InfoHash infoHash, qint64 left, QByteArray peerId, QString url) {
    try {
        // The prefix covers "https" as well. A URL with neither prefix falls through to the empty
        // Reply.
        if (url.startsWith(QLatin1String("http"))) {
            auto task = _http(infoHash, left, peerId, url);
            co_return co_await std::move(task);
        }
        if (url.startsWith(QLatin1String("udp"))) {
            auto task = _udp(infoHash, left, peerId, url);
            co_return co_await std::move(task);
        }
    } catch (...) {
    }
    co_return Reply{};
}

namespace {

// The tracker's answer: its status and body.
struct HttpAnswer {
    int status = 0;
    QByteArray body;
};

// Holds the client by value, so the coroutine's frame keeps it alive across both waits.
QCoro::Task<HttpAnswer> httpExchange(std::shared_ptr<HttpClient> client, QUrl url) {
    HttpRequest request;
    request.url = url;
    // A tracker that sends us elsewhere gives no peers.
    request.maxRedirects = 0;
    // Bounds the wait for the headers; the withTimeout around this call in _http also covers the
    // body.
    request.headersTimeout = Tracker::kHttpLimit;
    auto sent = client->send(request);
    HttpResponse response = co_await std::move(sent);
    // A redirect's body is nobody's answer.
    if (response.status >= 300 && response.status < 400) co_return HttpAnswer{response.status, {}};
    auto read = response.body->readAll(Tracker::kMaxHttpReply);
    QByteArray body = co_await std::move(read);
    co_return HttpAnswer{response.status, std::move(body)};
}

} // namespace

QCoro::Task<Tracker::Reply> Tracker::_http(InfoHash infoHash, qint64 left, QByteArray peerId, QString url) {
    // Strict parsing rejects a malformed announce URL, where the tolerant mode would try to repair
    // it.
    const QUrl target(_httpUrl(url, infoHash.bytes(), peerId, left), QUrl::StrictMode);
    if (!target.isValid()) co_return Reply{};
    auto client = std::make_shared<HttpClient>();
    try {
        auto task = withTimeout(httpExchange(client, target), kHttpLimit, QStringLiteral("tracker"));
        const HttpAnswer answer = co_await std::move(task);
        Reply reply;
        // Peers come only with a 200; a refusal is one whatever the status it came with (a 403
        // "failure reason" says more than that no peer was found).
        if (answer.status == 200) reply.peers = _httpPeers(answer.body);
        if (answer.status == 200 || answer.status >= 400) reply.refused = _httpRefusal(answer.body);
        client->close();
        co_return reply;
    } catch (...) {
        // The client is closed on this path too, so a timeout or a failed read does not leave it
        // open.
        client->close();
    }
    co_return Reply{};
}

QCoro::Task<Tracker::Reply> Tracker::_udp(InfoHash infoHash, qint64 left, QByteArray peerId, QString url) {
    const QUrl parsed(url);
    if (!parsed.isValid() || parsed.host().isEmpty()) co_return Reply{};
    const int port = _udpPort(parsed);
    if (port <= 0 || port > 65535) co_return Reply{};
    auto looked = lookUpHost(parsed.host(), Tracker::kLookupLimit);
    const QList<QHostAddress> addresses = co_await std::move(looked);
    if (addresses.isEmpty()) co_return Reply{};
    // The first address stands unless an IPv4 one is found further on.
    QHostAddress address = addresses.first();
    for (const QHostAddress &a : addresses) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol) {
            address = a;
            break;
        }
    }

    // Deleted from the event loop: the last reply resumes us from inside its own handler.
    std::shared_ptr<UdpExchange> exchange(new UdpExchange(address, quint16(port)),
                                          [](UdpExchange *e) { e->deleteLater(); });
    if (!exchange->bind()) co_return Reply{};

    // Each transaction gets its own random id, so a late connect reply does not pass for the
    // answer to the announce.
    const quint32 connectId = randomId();
    auto connecting = exchange->transact(_connectRequest(connectId), connectId);
    const std::optional<QByteArray> connected = co_await std::move(connecting);
    // Tested before the length check below: an error reply is 8 bytes and a message, and a short
    // message would leave it under the 16 bytes a connect reply needs. Exactly 8 bytes is a
    // refusal with an empty reason.
    if (connected && connected->size() >= 8 && Mp4Muxer::_readU32(*connected, 0) == 3)
        co_return Reply{{}, _shownReason(QByteArrayView(*connected).sliced(8))};
    if (!connected || connected->size() < 16 || Mp4Muxer::_readU32(*connected, 0) != 0) co_return Reply{};
    // Kept as raw bytes, since it is only copied back into the announce.
    const QByteArray connectionId = connected->mid(8, 8);

    const quint32 announceId = randomId();
    auto announcing = exchange->transact(
        _announceRequest(connectionId, announceId, infoHash.bytes(), peerId, left, randomId()), announceId);
    const std::optional<QByteArray> reply = co_await std::move(announcing);
    if (!reply) co_return Reply{};
    // An error reply (action 3, BEP 15): its message is the refusal.
    if (reply->size() >= 8 && Mp4Muxer::_readU32(*reply, 0) == 3)
        co_return Reply{{}, _shownReason(QByteArrayView(*reply).sliced(8))};
    co_return Reply{_udpPeers(*reply), std::nullopt};
}

} // namespace zorbel
