#include "services/torrent/sha1.h"

#include <openssl/sha.h>

namespace zorbel {

QByteArray sha1(QByteArrayView bytes) {
    QByteArray digest(SHA_DIGEST_LENGTH, Qt::Uninitialized);
    SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), size_t(bytes.size()),
         reinterpret_cast<unsigned char *>(digest.data()));
    return digest;
}

} // namespace zorbel
