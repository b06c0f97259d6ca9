#pragma once

#include <QtGlobal>

class QIODevice;

namespace zorbel {

// The size of the first block in `device`'s read buffer (0 when it is empty), or -1 when it cannot
// be known: this build has no Qt private headers, or runs on another Qt than it was built with.
// QIODevice::read(n) hands that block over whole, without a copy, when n is exactly its size; Qt
// says the size nowhere in its public API.
qint64 firstBufferedBlock(QIODevice *device);

} // namespace zorbel
