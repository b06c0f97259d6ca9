/*
 * Scans the kernel's status text for this process and returns the number after VmRSS:, so "VmRSS:
 * 1234 kB" gives 1234.
 */
#include "support/resident_memory.h"

#include <QFile>

namespace zorbel::test {

qint64 residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

} // namespace zorbel::test
