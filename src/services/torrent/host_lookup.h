#pragma once

// The addresses of a tracker's or a DHT router's host name, for the UDP sockets that talk to them.

#include <QHostAddress>
#include <QList>
#include <QString>

#include <chrono>

#include <qcoro/qcorotask.h>

namespace zorbel {

// The addresses of `host`; a literal address is taken as it is, without a look-up. None when the
// name is unknown or the look-up has not answered within `limit` (a Clock wait; the look-up is
// abandoned then).
QCoro::Task<QList<QHostAddress>> lookUpHost(QString host, std::chrono::milliseconds limit);

} // namespace zorbel
