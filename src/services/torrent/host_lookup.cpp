/*
 * Resolves a host name by letting the system's look-up and a timer compete to resolve the one
 * promise that the coroutine awaits.
 */
#include "services/torrent/host_lookup.h"

#include <QHostInfo>
#include <QObject>

#include <memory>

#include "core/async.h"
#include "core/clock.h"

namespace zorbel {

QCoro::Task<QList<QHostAddress>> lookUpHost(QString host, std::chrono::milliseconds limit) {
    QHostAddress literal;
    if (literal.setAddress(host)) co_return QList<QHostAddress>{literal};
    Promise<QList<QHostAddress>> found;
    // Lives until the coroutine ends; a look-up answer after that finds its context object gone,
    // and its callback is not run.
    auto guard = std::make_unique<QObject>();
    const int id = QHostInfo::lookupHost(host, guard.get(), [found](const QHostInfo &info) mutable {
        found.resolve(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>());
    });
    singleShot(limit, guard.get(), [found, id]() mutable {
        QHostInfo::abortHostLookup(id);
        found.resolve(QList<QHostAddress>());
    });
    co_return co_await found;
}

} // namespace zorbel
