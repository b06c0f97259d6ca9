#pragma once

// The secret store of the desktop: the Secret Service (GNOME Keyring, KWallet) through QtKeychain.
// No clear-text fallback: when no keyring answers, reads are `unavailable` and writes fail.

#include "core/secret_store.h"

namespace zorbel {

class KeychainSecretStore : public SecretStore {
public:
    static constexpr const char *kService = "Zorbel";

    QCoro::Task<SecretRead> read(QString name) override;
    QCoro::Task<bool> write(QString name, QByteArray value) override;
};

} // namespace zorbel
