#pragma once

// The HLS engine's AES-128 decryption: CBC mode with PKCS#7 padding (OpenSSL), fed in pieces of any
// size as a segment's bytes arrive, so that no segment is ever held whole.

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

namespace zorbel::hls {

// The most bytes handed to OpenSSL at once, and the most bytes of one write of a segment's bytes
// into its file; the plain bytes come out through a buffer of this size. Small on purpose: the
// plain slice is written while it is still in the core's cache, and ext4 takes a write this size
// into small page-cache folios. For 1 MiB writes it asked for large folios, whose allocation
// (`init_pages_in_batches` in the kernel) took 70 % of the writer thread's time on our machines,
// where `cat` of the same bytes (the kernel's copy, in 64 KiB pieces) paid nothing of the kind:
// see bench/README.md (HLS).
constexpr qint64 kDecryptSlice = 64 * 1024;

// AES-128-CBC decryption with PKCS#7 padding. The plain bytes of each piece come out through one
// reused buffer; the last block is held back until finish(), which checks and removes the padding.
// The constructor throws AppError for a key or IV that is not 16 bytes; update() and finish() throw
// AppError when OpenSSL refuses the bytes (finish(): bad padding).
class Decryptor {
public:
    Decryptor(const QByteArray &key, const QByteArray &iv);

    // Decrypts `size` bytes; `sink(data, length)` gets the plain bytes, valid during the call only.
    template <typename Sink>
    void update(const char *data, qint64 size, Sink &&sink) {
        reserve();
        while (size > 0) {
            const int slice = int(std::min<qint64>(size, kDecryptSlice));
            const int length = updateSlice(data, slice);
            if (length > 0) sink(_out.constData(), qint64(length));
            data += slice;
            size -= slice;
        }
    }

    template <typename Sink>
    void finish(Sink &&sink) {
        reserve();
        const int tail = finishBlock();
        if (tail > 0) sink(_out.constData(), qint64(tail));
    }

    // The same into the caller's buffer, for a caller that keeps its own (the writer thread):
    // `size` at most kDecryptSlice, `out` room for size + 16 bytes (finishInto: 16). Returns the
    // plain bytes written there.
    int updateInto(const char *data, int size, char *out);
    int finishInto(char *out);

private:
    void reserve();
    int updateSlice(const char *data, int size) { return updateInto(data, size, _out.data()); }
    int finishBlock() { return finishInto(_out.data()); }

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> _ctx;
    QByteArray _out;
};

} // namespace zorbel::hls
