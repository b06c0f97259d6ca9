#pragma once

// The memory of this process, for tests that check a long run leaves nothing behind.

#include <QtGlobal>

namespace zorbel::test {

// The resident set of this process (VmRSS of /proc/self/status), in KiB; 0 when it cannot be read.
qint64 residentKiB();

// False in a build with AddressSanitizer, which keeps freed memory aside and shadows every byte:
// the resident set there says nothing of what the code holds.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORBEL_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ZORBEL_TEST_ASAN)
inline constexpr bool kResidentSetTellsHolding = false;
#else
inline constexpr bool kResidentSetTellsHolding = true;
#endif

} // namespace zorbel::test
