#pragma once

// The one way tests reach inside CookieStore: the reset that forgets the key and the handle, so
// that each case starts afresh. Everything else a test does goes through the store's public
// operations and a Secret Service on a private bus.
//
//     inside(CookieStore::instance()).resetForTests();

#include "services/cookie_store.h"

namespace zorbel {

class CookieStoreTestAccess {
public:
    explicit CookieStoreTestAccess(CookieStore &store) : _store(store) {}

    void resetForTests() { _store._resetForTests(); }

private:
    CookieStore &_store;
};

// Found by argument-dependent lookup wherever a test holds the store.
inline CookieStoreTestAccess inside(CookieStore &store) { return CookieStoreTestAccess(store); }

} // namespace zorbel
