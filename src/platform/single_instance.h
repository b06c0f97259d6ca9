#pragma once

// The single-instance facility: decides whether this process is the user's first running copy of
// the program, and carries the argument lists of later copies to it.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "platform/refusal_log.h"

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace zorbel {

class SingleInstanceChannel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SingleInstanceChannel() override = default;

    // True when this process becomes the first copy; it then listens for later copies.
    virtual bool claim() = 0;
    // In a later copy: hands the argument list to the first copy. False when it could not be
    // delivered.
    virtual QCoro::Task<bool> hand(QStringList args) = 0;
    // In the first copy, once it has begun to end: takes no more argument lists (a later copy
    // then finds nobody listening and waits for this one's end), while the profile stays this
    // copy's until the process is gone. Lists still being read are dropped.
    virtual void stopListening() {}

signals:
    // In the first copy: one argument list handed over by a later copy.
    void received(const QStringList &args);
};

// Linux form: a lock file decides the first copy (a lock whose owner died is taken over), and a
// local socket next to it carries one UTF-8 JSON array of strings per connection. Both live in the
// user's runtime folder. The socket is the owner's only (0600), a connection from another user is
// refused by its peer credentials (and a later copy hands nothing to a socket of another user), and
// a payload is bounded in size and time and checked before it is passed on.
//
// The lock is the profile's: its holder is the one copy running over this user's preferences and
// histories, whether or not it could listen (another local user may have taken an abstract socket
// name first). A copy that cannot listen keeps the lock; later copies then cannot hand over and
// must not start beside it.
class LocalSocketChannel : public SingleInstanceChannel {
    Q_OBJECT
public:
    static constexpr qint64 kMaxPayload = 16384; // bytes of one hand-over
    static constexpr int kMaxConnections = 8;
    static constexpr int kReadLimitMs = 10000;
    // Connections of other users are refused silently but counted, and the count is logged at
    // most once in this time: another local user can make us refuse as fast as it connects.
    static constexpr std::chrono::milliseconds kRefusalLogInterval{60000};

    // folder: where the socket and the lock live; empty for the user's runtime folder.
    explicit LocalSocketChannel(QString name, QString folder = {}, QObject *parent = nullptr);
    ~LocalSocketChannel() override;

    bool claim() override;
    QCoro::Task<bool> hand(QStringList args) override;
    void stopListening() override;

    // The socket's path in the folder, or, where that path is too long for a socket address, a
    // name in the abstract namespace (no leading '/').
    QString socketPath() const;
    QString lockPath() const;
    bool listening() const;
    // Connections of other users refused so far.
    quint64 refusedConnections() const { return _refusals.total(); }

    // $XDG_RUNTIME_DIR when it is a folder of this user's with mode 0700, else Qt's per-user
    // runtime folder.
    static QString runtimeFolder();
    // The argument list of a payload: one JSON array of strings, else none.
    static std::optional<QStringList> parsePayload(const QByteArray &payload);

private:
    bool abstractName() const;
    void onNewConnection();
    void finish(QLocalSocket *socket);

    QString _name;
    QString _folder;
    std::unique_ptr<QLockFile> _lock;
    QPointer<QLocalServer> _server;
    int _open = 0;
    bool _ending = false; // stopListening was called
    RefusalLog _refusals{QStringLiteral("SingleInstance: "), kRefusalLogInterval};
};

} // namespace zorbel
