#pragma once

// SHA-1 for the torrent engine: piece checks, info hashes and the blocks of bad pieces. OpenSSL's
// libcrypto (a dependency already, for AES) computes it in about half the time of Qt's own code,
// which was the larger part of a download's CPU time.

#include <QByteArray>
#include <QByteArrayView>

namespace zorbel {

// The 20-byte SHA-1 of the bytes.
QByteArray sha1(QByteArrayView bytes);

// A SHA-1 fed piece by piece (a torrent piece hashed block by block as its blocks line up).
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1 &) = delete;
    Sha1 &operator=(const Sha1 &) = delete;
    void add(QByteArrayView bytes);
    // The digest of everything added since the last reset; starts afresh.
    QByteArray result();
    void reset();

private:
    void *_ctx;
};

} // namespace zorbel
