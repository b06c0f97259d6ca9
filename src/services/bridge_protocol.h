#pragma once

// What the browser extension sends the bridge, read without trusting a byte of it: the reader of
// one HTTP/1.1 request, fed with the bytes of a connection as they arrive, and the hand-off record
// decoded from a request's JSON body. The bridge's server (desktop/browser_bridge_service.h) serves
// with these.
//
// The reader is bounded everywhere: the request line and header block together at most
// kMaxHeaderBytes, at most kMaxHeaders header lines, and a body of at most kMaxBodyBytes (a longer
// declared body is read up to that many bytes). It never reads more than one request.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

#include "core/json.h"

namespace zorbel {

// A download handed over by the browser extension.
struct BrowserDownloadRequest {
    QString url;                     // trimmed; http or https with a host
    std::optional<QString> filename; // trimmed and cleaned; none when empty
    std::optional<QString> cookie;   // trimmed; none when empty

    // None when the object does not describe a usable download: a cookie or file name holding a
    // line break or NUL, a "url" that is not a text, a "filename", "cookie", "referrer",
    // "userAgent", "mime" or "kind" present and not a text, or a "size" present and not a whole
    // number from -1 (unknown) to 2^63 - 1.
    static std::optional<BrowserDownloadRequest> fromJson(const Json &object);
    // The same from a request's body: none as well when it is not JSON, or when an object in it
    // names a member twice (which of the two the sender meant is anyone's guess).
    static std::optional<BrowserDownloadRequest> fromBody(const QByteArray &utf8);
};

// The provider's answer to a hand-off; the bridge replies with its member name.
enum class BrowserHandoff { queued, held, refused };
QString toString(BrowserHandoff handoff);

namespace bridge {

inline constexpr int kFileNameChars = 180;
inline constexpr int kFileNameBytes = 240;

// An extension id: 16 to 64 ASCII letters, digits and "-".
bool isValidExtensionId(const QString &id);
// The extension's file name cleaned: the last path part, no reserved or control characters, no
// leading dots, at most 180 characters and 240 UTF-8 bytes; none when nothing is left.
std::optional<QString> cleanFileName(const QString &name);

// The ports the bridge tries, in order: 47623 to 47628, unless the variable ZORBEL_BRIDGE_PORTS
// names others (a port "47700", a range "47700-47705", or "0": any free port) or tests set others,
// so that a copy of the program under test never meets a running Zorbel or its browser extension.
// A value that is not one of these forms is ignored (the usual ports).
inline constexpr const char *kPortsVariable = "ZORBEL_BRIDGE_PORTS";
inline constexpr int kMostPorts = 64;
QList<int> ports();
QList<int> defaultPorts();
// The ports a ZORBEL_BRIDGE_PORTS value names, or none when it is not a port, a range of at most
// 64 ports, or "0".
std::optional<QList<int>> portsFromText(const QString &text);
// "47623-47628", "47700", or "any free port", for the log.
QString describePorts(const QList<int> &ports);
void setPortsForTesting(QList<int> ports);

} // namespace bridge

struct BridgeRequest {
    QByteArray method;
    QByteArray target; // the request URI as sent
    QByteArray path;   // the target up to "?" or "#"
    // Header lines in arrival order, names in lower case, values trimmed.
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // The value of the first header of that (lower-case) name.
    std::optional<QByteArray> header(const QByteArray &name) const;
    // How many header lines have that name.
    int headerCount(const QByteArray &name) const;
};

class BridgeRequestReader {
public:
    static constexpr qsizetype kMaxHeaderBytes = 16 * 1024;
    static constexpr int kMaxHeaders = 100;
    static constexpr qsizetype kMaxBodyBytes = 65536;

    enum class State {
        readingHead, // more bytes needed before the headers end
        readingBody, // headers read; more body bytes needed
        complete,    // the request (with at most kMaxBodyBytes of its body) is read
        failed,      // malformed or over a limit: see failureStatus()
    };

    // Takes the next bytes of the connection and says where the request stands. Bytes after a
    // complete request are ignored.
    State feed(const QByteArray &bytes);
    State state() const { return _state; }

    // Once the headers are read: the request (its body grows until complete).
    const BridgeRequest &request() const { return _request; }
    // The HTTP status to answer a failed request with: 400 (malformed), 431 (header block over
    // its limit), 501 (a transfer coding other than none).
    int failureStatus() const { return _failureStatus; }
    QString failureReason() const { return _failureReason; }

private:
    State fail(int status, QString reason);
    State parseHead(const QByteArray &head);

    State _state = State::readingHead;
    QByteArray _buffer;
    BridgeRequest _request;
    qsizetype _bodyWanted = 0;
    int _failureStatus = 0;
    QString _failureReason;
};

} // namespace zorbel
