#pragma once

// The user's secret store: small secrets kept by the desktop (the Secret Service on Linux), never
// in a file of ours. The engine only sees this interface; the desktop program installs the real
// one at start-up. Without one installed, every read answers `unavailable`.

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

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The secret stored under the name; `absent` when the store answers without one, `unavailable`
    // when no store answers.
    virtual QCoro::Task<SecretRead> read(QString name) = 0;
    // Stores the secret; false when no store took it.
    virtual QCoro::Task<bool> write(QString name, QByteArray value) = 0;

    // The process-wide store, or none.
    static std::shared_ptr<SecretStore> instance();
    static void setInstance(std::shared_ptr<SecretStore> store);
};

} // namespace zorbel
