/*
 * Computes SHA-1 through libcrypto, in one call or incrementally over an EVP context that the
 * object owns and keeps initialised between digests.
 */
#include "services/torrent/sha1.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <new>

namespace zorbel {

QByteArray sha1(QByteArrayView bytes) {
    QByteArray digest(SHA_DIGEST_LENGTH, Qt::Uninitialized);
    SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), size_t(bytes.size()),
         reinterpret_cast<unsigned char *>(digest.data()));
    return digest;
}

Sha1::Sha1() : _ctx(EVP_MD_CTX_new()) {
    // Thrown before reset(), which needs a context to initialise.
    if (!_ctx) throw std::bad_alloc();
    reset();
}

Sha1::~Sha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(_ctx)); }

void Sha1::reset() { EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(_ctx), EVP_sha1(), nullptr); }

void Sha1::add(QByteArrayView bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(_ctx), bytes.data(), size_t(bytes.size()));
}

QByteArray Sha1::result() {
    QByteArray digest(SHA_DIGEST_LENGTH, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(_ctx), reinterpret_cast<unsigned char *>(digest.data()), &length);
    // A finalised context takes no further updates until initialised again; a second result()
    // straight after gives the digest of zero bytes.
    reset();
    return digest;
}

} // namespace zorbel
