#pragma once

// The secret store of the desktop: the freedesktop Secret Service (GNOME Keyring, KeePassXC and
// the other keyrings that offer it) spoken to directly over the session bus, every call asynchronous and
// bounded. No clear-text fallback: when no keyring answers, reads are `unavailable` and writes
// fail.
//
// Items are those an earlier build stored through QtKeychain, so a key kept by it is found again:
// attributes server = "Zorbel", user = the name, type = "base64", xdg:schema = "org.qt.keychain",
// and the secret is the base64 text of the value.
//
// A read searches without unlocking: a locked item is `unavailable` unless prompting is allowed.
// A write goes to the default collection, creating or unlocking it through the desktop's dialog
// when needed. A dialog left unanswered for kPromptLimit is dismissed, and the request fails.

#include "core/secret_store.h"

#include <chrono>

namespace zorbel {

class KeychainSecretStore : public SecretStore {
public:
    static constexpr const char *kService = "Zorbel";
    // The longest one bus call may take before it counts as no answer.
    static constexpr int kCallLimitMs = 10000;
    // How long a dialog of the keyring is left to the user.
    static constexpr std::chrono::milliseconds kPromptLimit{120000};

    QCoro::Task<SecretRead> read(QString name, Prompting prompting) override;
    QCoro::Task<bool> write(QString name, QByteArray value) override;
};

} // namespace zorbel
