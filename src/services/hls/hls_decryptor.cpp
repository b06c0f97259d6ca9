/*
 * Decrypts AES-128-CBC bytes through OpenSSL and builds an IV from a segment's sequence number.
 * The context carries the cipher chain from one piece to the next, so a Decryptor takes its pieces
 * in order, and the finishing call comes once, last.
 */
#include "services/hls/hls_decryptor.h"

#include "core/app_error.h"
#include "services/hls/hls_download_engine.h"

#include <QString>

namespace zorbel {

namespace hls {

Decryptor::Decryptor(const QByteArray &key, const QByteArray &iv) : _ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free) {
    if (key.size() != 16) throw AppError(QStringLiteral("AES-128 key must be 16 bytes, got %1").arg(key.size()));
    if (iv.size() != 16) throw AppError(QStringLiteral("AES-128 IV must be 16 bytes, got %1").arg(iv.size()));
    if (!_ctx) throw AppError(QStringLiteral("AES-128 decryption failed"));
    if (EVP_DecryptInit_ex(_ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                           reinterpret_cast<const unsigned char *>(iv.constData())) != 1)
        throw AppError(QStringLiteral("AES-128 decryption failed"));
}

// An update can give out up to one 16-byte block more than it was fed, which the extra room
// covers.
void Decryptor::reserve() {
    if (_out.isEmpty()) _out.resize(kDecryptSlice + 32);
}

// May return 0: the first 16 bytes fed give nothing, as that block could be the padded last one.
int Decryptor::updateInto(const char *data, int size, char *out) {
    int length = 0;
    if (EVP_DecryptUpdate(_ctx.get(), reinterpret_cast<unsigned char *>(out), &length,
                          reinterpret_cast<const unsigned char *>(data), size) != 1)
        throw AppError(QStringLiteral("AES-128 decryption failed"));
    return length;
}

// Returns 0 to 15 bytes, 0 when the last block was all padding.
int Decryptor::finishInto(char *out) {
    int tail = 0;
    if (EVP_DecryptFinal_ex(_ctx.get(), reinterpret_cast<unsigned char *>(out), &tail) != 1)
        throw AppError(QStringLiteral("AES-128 decryption failed: bad padding"));
    return tail;
}

} // namespace hls

QByteArray HlsDownloadEngine::_decryptSegment(const QByteArray &data, const QByteArray &key, const QByteArray &iv) {
    hls::Decryptor decryptor(key, iv);
    QByteArray out;
    out.reserve(data.size());
    const auto append = [&out](const char *bytes, qint64 length) { out.append(bytes, length); };
    decryptor.update(data.constData(), data.size(), append);
    decryptor.finish(append);
    return out;
}

// Writes the number big-endian into bytes 8 to 15: sequence 258 gives iv[14] = 1 and iv[15] = 2,
// the rest zero.
QByteArray HlsDownloadEngine::_sequenceIv(qint64 sequence) {
    QByteArray iv(16, '\0');
    auto value = quint64(sequence);
    for (int i = 15; i >= 8; --i) {
        iv[i] = char(value & 0xff);
        value >>= 8;
    }
    return iv;
}

} // namespace zorbel
