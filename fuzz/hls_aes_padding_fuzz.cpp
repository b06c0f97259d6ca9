// HLS AES-128: the segments and their PKCS#7 padding come from any server. Decrypted in the slices
// the network delivers, the result is the same as all at once, never longer than the input, and a
// padding that does not check out is a clear failure.

#include "services/hls/hls_decryptor.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

std::optional<QByteArray> decrypt(const QByteArray &key, const QByteArray &iv, const QByteArray &input, qsizetype slice) {
    try {
        zorbel::hls::Decryptor decryptor(key, iv);
        QByteArray out;
        const auto sink = [&out](const char *data, qint64 length) { out.append(data, qsizetype(length)); };
        for (qsizetype at = 0; at < input.size(); at += slice)
            decryptor.update(input.constData() + at, std::min(slice, input.size() - at), sink);
        decryptor.finish(sink);
        return out;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const qsizetype slice = 1 + data[0];
    const QByteArray key(16, '\x2b'), iv(16, '\x01');
    const QByteArray input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    const auto whole = decrypt(key, iv, input, input.size());
    const auto sliced = decrypt(key, iv, input, slice);
    if (whole.has_value() != sliced.has_value()) std::abort();
    if (whole && (*whole != *sliced || whole->size() > input.size() || input.size() % 16 != 0)) std::abort();

    // The same bytes as plain text, encrypted with their padding by OpenSSL, come back exactly.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    QByteArray cipher(input.size() + 32, '\0');
    int n = 0, tail = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                       reinterpret_cast<const unsigned char *>(iv.constData()));
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(cipher.data()), &n,
                      reinterpret_cast<const unsigned char *>(input.constData()), int(input.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(cipher.data()) + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    cipher.truncate(n + tail);
    const auto back = decrypt(key, iv, cipher, slice);
    if (!back || *back != input) std::abort();
    return 0;
}
