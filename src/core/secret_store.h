#pragma once

// The user's secret store: small secrets kept by the desktop (the Secret Service on Linux), never
// in a file of ours. The engine only sees this interface; the desktop program installs the real
// one at start-up. Without one installed, every read answers `unavailable`.
//
// A desktop keyring can wait on a person: a keyring that is locked or not yet created answers a
// request with a password dialog. Reading therefore never raises one unless the caller says the
// user's own act led to it (`Prompting::allowed`); writing may raise one, so only an act of the
// user stores a secret. Nothing on a path that something else waits for (start-up, the queue) may
// await either without a short limit of its own.

#include <QByteArray>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace zorbel {

struct SecretRead {
    enum class Status { found, absent, unavailable };
    Status status = Status::unavailable;
    QByteArray value;  // when found
};

enum class Prompting {
    never,   // a locked keyring counts as unavailable
    allowed, // a locked keyring may be unlocked through the desktop's dialog
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The secret stored under the name; `absent` when the store answers without one,
    // `unavailable` when no store answers, it is locked (and may not prompt) or the user refused.
    virtual QCoro::Task<SecretRead> read(QString name, Prompting prompting) = 0;
    // Stores the secret, replacing one of that name; false when no store took it. May raise the
    // desktop's dialog to create or unlock the keyring.
    virtual QCoro::Task<bool> write(QString name, QByteArray value) = 0;

    // The process-wide store, or none.
    static std::shared_ptr<SecretStore> instance();
    static void setInstance(std::shared_ptr<SecretStore> store);
};

} // namespace zorbel
