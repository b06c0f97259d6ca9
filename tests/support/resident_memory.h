#pragma once

// The memory of this process, for tests that check a long run leaves nothing behind.

#include <QtGlobal>

namespace zorbel::test {

// The resident set of this process (VmRSS of /proc/self/status), in KiB; 0 when it cannot be read.
qint64 residentKiB();

} // namespace zorbel::test
