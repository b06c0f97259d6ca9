#include "core/qt_read_buffer.h"

#include <QIODevice>

#include <cstring>

#if ZORBEL_QT_PRIVATE_IO
#include <QtCore/private/qiodevice_p.h>
#endif

namespace zorbel {

qint64 firstBufferedBlock(QIODevice *device) {
#if ZORBEL_QT_PRIVATE_IO
    // The private layout is that of the Qt whose headers this was built with, and no other.
    static const bool sameQt = std::strcmp(qVersion(), QT_VERSION_STR) == 0;
    if (!sameQt || !device) return -1;
    return static_cast<QIODevicePrivate *>(QObjectPrivate::get(device))->buffer.nextDataBlockSize();
#else
    Q_UNUSED(device);
    return -1;
#endif
}

} // namespace zorbel
