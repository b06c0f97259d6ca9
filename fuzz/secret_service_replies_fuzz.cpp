// The Secret Service's replies: whatever owns the service's name on the session bus answers our
// calls with any D-Bus types it likes. Each input is one reply (its signature, then its body) sent
// over a real peer-to-peer D-Bus connection to QtDBus, which reads it as it reads a keyring's
// answer; every reader of the keyring client then takes that reply.
//
// The input: one byte n, n bytes of signature, then the body (little-endian). Replies that libdbus
// itself would refuse (a malformed signature or body) are left out before they are sent: the
// connection would end on them, and they never reach the reader.

#include "platform/secret_service_replies.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QFile>
#include <QTemporaryDir>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "fuzz_support.h"

// The few functions of libdbus (the library QtDBus speaks through) that tell whether a message is
// well-formed, with its stable ABI.
extern "C" {
struct DBusError {
    const char *name;
    const char *message;
    unsigned int dummy1 : 1;
    unsigned int dummy2 : 1;
    unsigned int dummy3 : 1;
    unsigned int dummy4 : 1;
    unsigned int dummy5 : 1;
    void *padding1;
};
struct DBusMessage;
void dbus_error_init(DBusError *error);
void dbus_error_free(DBusError *error);
DBusMessage *dbus_message_demarshal(const char *str, int len, DBusError *error);
void dbus_message_unref(DBusMessage *message);
}

namespace {

using namespace zorbel;

void pad(std::string &out, size_t to) {
    while (out.size() % to) out.push_back('\0');
}

void putU32(std::string &out, quint32 value) {
    for (int i = 0; i < 4; ++i) out.push_back(char((value >> (8 * i)) & 0xff));
}

// Offset of the REPLY_SERIAL value in the replies made here.
constexpr size_t kReplySerialAt = 20;

// A METHOD_RETURN with that signature and body, little-endian; none when libdbus refuses it.
std::optional<std::string> replyMessage(const std::string &signature, const std::string &body) {
    std::string fields;
    // REPLY_SERIAL (5) "u"
    fields += std::string("\x05\x01u\0", 4);
    putU32(fields, 1);
    if (!signature.empty()) {
        pad(fields, 8);
        fields += std::string("\x08\x01g\0", 4);
        fields.push_back(char(signature.size()));
        fields += signature;
        fields.push_back('\0');
    }
    std::string message("l\x02\x00\x01", 4);
    putU32(message, quint32(body.size()));
    putU32(message, 1);
    putU32(message, quint32(fields.size()));
    message += fields;
    pad(message, 8);
    message += body;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage *parsed = dbus_message_demarshal(message.data(), int(message.size()), &error);
    dbus_error_free(&error);
    if (!parsed) return std::nullopt;
    dbus_message_unref(parsed);
    return message;
}

bool readAll(int fd, char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool writeAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// A keyring of the simplest kind: it answers every call it gets with the reply it was handed.
class Peer {
public:
    Peer() {
        _address = QStringLiteral("unix:path=") + _dir.filePath(QStringLiteral("s"));
        _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(_dir.filePath(QStringLiteral("s")));
        std::memcpy(at.sun_path, path.constData(), size_t(path.size()));
        if (::bind(_listener, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || ::listen(_listener, 4) != 0) std::abort();
        std::thread([this] { serve(); }).detach();
    }
    QString address() const { return _address; }

    // The reply to the next call.
    void answerWith(std::string reply) {
        std::lock_guard lock(_mutex);
        _reply = std::move(reply);
    }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (authenticate(fd)) answerCalls(fd);
            ::close(fd);
        }
    }

    static std::optional<std::string> line(int fd) {
        std::string text;
        char c;
        while (text.size() < 1024) {
            if (::read(fd, &c, 1) != 1) return std::nullopt;
            text.push_back(c);
            if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) return text;
        }
        return std::nullopt;
    }

    // The SASL exchange of D-Bus: the client's NUL, AUTH, maybe NEGOTIATE_UNIX_FD, then BEGIN.
    static bool authenticate(int fd) {
        char nul;
        if (::read(fd, &nul, 1) != 1) return false;
        for (;;) {
            const auto said = line(fd);
            if (!said) return false;
            if (said->rfind("AUTH", 0) == 0) {
                if (said->rfind("AUTH EXTERNAL", 0) != 0) {
                    if (!writeAll(fd, "REJECTED EXTERNAL\r\n", 19)) return false;
                    continue;
                }
                const char ok[] = "OK 0123456789abcdef0123456789abcdef\r\n";
                if (!writeAll(fd, ok, sizeof ok - 1)) return false;
            } else if (said->rfind("NEGOTIATE_UNIX_FD", 0) == 0) {
                if (!writeAll(fd, "ERROR\r\n", 7)) return false;
            } else if (said->rfind("BEGIN", 0) == 0) {
                return true;
            } else {
                if (!writeAll(fd, "ERROR\r\n", 7)) return false;
            }
        }
    }

    void answerCalls(int fd) {
        for (;;) {
            char head[16];
            if (!readAll(fd, head, sizeof head) || head[0] != 'l') return;
            quint32 bodyLength, serial, fieldsLength;
            std::memcpy(&bodyLength, head + 4, 4);
            std::memcpy(&serial, head + 8, 4);
            std::memcpy(&fieldsLength, head + 12, 4);
            size_t rest = fieldsLength;
            rest += (8 - (16 + rest) % 8) % 8;
            rest += bodyLength;
            if (rest > (1u << 20)) return;
            std::string skipped(rest, '\0');
            if (!readAll(fd, skipped.data(), rest)) return;
            std::string reply;
            {
                std::lock_guard lock(_mutex);
                reply = _reply;
            }
            std::memcpy(reply.data() + kReplySerialAt, &serial, 4);
            if (!writeAll(fd, reply.data(), reply.size())) return;
        }
    }

    QTemporaryDir _dir;
    QString _address;
    int _listener = -1;
    std::mutex _mutex;
    std::string _reply;
};

Peer &peer() {
    static Peer p;
    return p;
}

QDBusConnection connection() {
    static int generation = 0;
    static QString name;
    if (!name.isEmpty()) {
        QDBusConnection current(name);
        if (current.isConnected()) return current;
        QDBusConnection::disconnectFromPeer(name);
    }
    name = QStringLiteral("fuzz-peer-%1").arg(++generation);
    return QDBusConnection::connectToPeer(peer().address(), name);
}

// What the prompt readers get: each argument, and what a variant holds.
void readValue(const QVariant &value) {
    (void)secret_service::readPromptPaths(value);
    (void)secret_service::readPromptPath(value);
    if (value.metaType() == QMetaType::fromType<QDBusVariant>()) {
        const QVariant inner = value.value<QDBusVariant>().variant();
        (void)secret_service::readPromptPaths(inner);
        (void)secret_service::readPromptPath(inner);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::app();
    if (size == 0) return 0;
    const size_t n = data[0];
    if (size < 1 + n) return 0;
    const std::string signature(reinterpret_cast<const char *>(data + 1), n);
    // Descriptors travel beside the bytes, and this connection passes none.
    if (signature.find('h') != std::string::npos) return 0;
    const std::string body(reinterpret_cast<const char *>(data + 1 + n), size - 1 - n);
    const std::optional<std::string> reply = replyMessage(signature, body);
    if (!reply) return 0;
    peer().answerWith(*reply);

    QDBusConnection bus = connection();
    if (!bus.isConnected()) std::abort();
    QDBusPendingCall call = bus.asyncCall(QDBusMessage::createMethodCall(QString(), QStringLiteral("/org/freedesktop/secrets"),
                                                                         QStringLiteral("org.freedesktop.Secret.Service"),
                                                                         QStringLiteral("SearchItems")),
                                          10000);
    call.waitForFinished();
    const QDBusMessage answer = call.reply();
    if (answer.type() != QDBusMessage::ReplyMessage) return 0;
    if (answer.signature() != QString::fromStdString(signature)) std::abort();

    if (const auto found = secret_service::readSearchItems(answer); found && answer.signature() != QLatin1String("aoao")) std::abort();
    (void)secret_service::readOpenSession(answer);
    (void)secret_service::readUnlock(answer);
    (void)secret_service::readCreated(answer);
    (void)secret_service::readAlias(answer);
    (void)secret_service::readBooleanProperty(answer);
    if (const auto secret = secret_service::readFirstSecret(answer); secret && answer.signature() != QLatin1String("a{o(oayays)}"))
        std::abort();
    for (const QVariant &value : answer.arguments()) readValue(value);
    return 0;
}
