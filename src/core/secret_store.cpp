/*
 * The process-wide store sits in one function-local static, empty until setInstance fills it, so
 * instance() can return null.
 */
#include "core/secret_store.h"

namespace zorbel {

namespace {

std::shared_ptr<SecretStore> &slot() {
    static std::shared_ptr<SecretStore> store;
    return store;
}

} // namespace

std::shared_ptr<SecretStore> SecretStore::instance() { return slot(); }
void SecretStore::setInstance(std::shared_ptr<SecretStore> store) { slot() = std::move(store); }

} // namespace zorbel
