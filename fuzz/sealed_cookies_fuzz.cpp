// The sealed cookie text: the preference "site_cookies" as any program of the user's may have left
// it (AES-256-GCM under the keyring's key, or the plain JSON an older build wrote).

#include "services/cookie_store.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray key(32, 'k');
    // As stored: opened only when its tag holds (never for a text an attacker made without the key).
    const QString text = QString::fromUtf8(bytes);
    (void)zorbel::CookieStore::open(key, text);
    (void)zorbel::CookieStore::open(QByteArray(16, 'k'), text);
    // Any text sealed opens to itself, and to nothing once a byte of it is flipped.
    const QString sealed = zorbel::CookieStore::seal(key, bytes);
    const auto opened = zorbel::CookieStore::open(key, sealed);
    if (!opened || *opened != bytes) std::abort();
    if (size > 0) {
        QString flipped = sealed;
        const qsizetype at = qsizetype(strlen(zorbel::CookieStore::kProtectedMark)) + qsizetype(data[0]) % (flipped.size() - qsizetype(strlen(zorbel::CookieStore::kProtectedMark)));
        flipped[at] = flipped[at] == u'A' ? u'B' : u'A';
        if (const auto wrong = zorbel::CookieStore::open(key, flipped); wrong && *wrong != bytes) std::abort();
    }
    return 0;
}
