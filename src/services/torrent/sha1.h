#pragma once

// SHA-1 for the torrent engine: piece checks, info hashes and the blocks of bad pieces. OpenSSL's
// libcrypto (a dependency already, for AES) computes it in about half the time of Qt's own code,
// which was the larger part of a download's CPU time.

#include <QByteArray>
#include <QByteArrayView>

namespace zorbel {

// The 20-byte SHA-1 of the bytes.
QByteArray sha1(QByteArrayView bytes);

} // namespace zorbel
