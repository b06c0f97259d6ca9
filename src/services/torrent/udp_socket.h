#pragma once

// The UDP socket of a uTP multiplexer: IPv4 on any address and a free port, read and written many
// datagrams per system call where the system allows it (recvmmsg and sendmmsg on Linux), so that a
// fast peer does not cost one system call per 1200 bytes each way.
//
//   UdpSocket socket;
//   socket.onReadable = [&] { while (int n = socket.read(batch, kBatch)) for (...) handle(batch[i]); };
//   socket.queue(packet, ip, port);   // many of them, then
//   socket.flush();                   // one system call for all

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;
class QUdpSocket;

namespace zorbel {

class UdpSocket : public QObject {
public:
    // The longest datagram read; longer ones are cut (uTP packets are far shorter).
    static constexpr int kMaxDatagram = 2048;
    // Datagrams sent by one system call at most.
    static constexpr int kSendBatch = 64;

    struct Datagram {
        const char *data = nullptr;
        int size = 0;
        quint32 ip = 0; // IPv4, host order
        quint16 port = 0;
    };

    UdpSocket();
    ~UdpSocket() override;
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;

    // Binds to any IPv4 address on a free port, with system buffers of `bufferBytes` each way (the
    // system caps them); false when the socket cannot be made or bound.
    bool bind(int bufferBytes);
    bool isOpen() const;
    quint16 localPort() const;
    void close();

    // Called when datagrams are waiting; read them with `read`.
    std::function<void()> onReadable;
    // Stops and starts calling onReadable (datagrams wait in the system's buffer meanwhile).
    void setReadNotification(bool on);
    // The system's receive buffer for the socket in bytes as the system counts it (Linux reports
    // twice what was granted), 0 when unknown.
    int receiveBuffer() const { return _receiveBuffer; }
    // Reads up to `max` waiting datagrams into `out` (their bytes stay valid until the next read);
    // 0 when none is waiting.
    int read(Datagram *out, int max);

    // Sends a datagram at once; a failure is dropped (uTP resends what it tracks).
    void send(const QByteArray &bytes, quint32 ip, quint16 port);
    // Queues a datagram for the next flush, which sends everything queued with as few system calls
    // as the system allows. A full queue is flushed at once.
    void queue(QByteArray bytes, quint32 ip, quint16 port);
    void flush();
    bool hasQueued() const { return !_queued.empty(); }

    // System calls that read or sent datagrams, and the datagrams sent (a measure of batching).
    qint64 readCalls() const { return _readCalls; }
    qint64 sendCalls() const { return _sendCalls; }
    qint64 datagramsSent() const { return _datagramsSent; }

private:
    struct Out {
        QByteArray bytes;
        quint32 ip;
        quint16 port;
    };
    struct Native;

    std::unique_ptr<Native> _native;
    std::vector<Out> _queued;
    int _receiveBuffer = 0;
    qint64 _readCalls = 0;
    qint64 _sendCalls = 0;
    qint64 _datagramsSent = 0;
};

} // namespace zorbel
