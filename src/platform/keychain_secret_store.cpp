#include "platform/keychain_secret_store.h"

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace zorbel {

QCoro::Task<SecretRead> KeychainSecretStore::read(QString name) {
    auto *job = new QKeychain::ReadPasswordJob(QString::fromLatin1(kService));
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(name);
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await std::move(finished);
    job->deleteLater();
    SecretRead out;
    switch (job->error()) {
    case QKeychain::NoError:
        out.status = SecretRead::Status::found;
        out.value = job->binaryData();
        break;
    case QKeychain::EntryNotFound:
        out.status = SecretRead::Status::absent;
        break;
    default:
        out.status = SecretRead::Status::unavailable;
        break;
    }
    co_return out;
}

QCoro::Task<bool> KeychainSecretStore::write(QString name, QByteArray value) {
    auto *job = new QKeychain::WritePasswordJob(QString::fromLatin1(kService));
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(name);
    job->setBinaryData(value);
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await std::move(finished);
    job->deleteLater();
    co_return job->error() == QKeychain::NoError;
}

} // namespace zorbel
