// libcrypto and libpsl, opened at the first call of one of their functions rather than at the
// start of every process.
//
// Most runs of the engine never call them: a plain download needs neither AES (HLS keys, the
// sealed cookies), nor SHA-1 (torrents), nor the public suffix list (a redirect to another host,
// cookies). Linked the usual way they cost every process its start all the same: libcrypto is
// bound at load (its own BIND_NOW) with over 4,000 symbol look-ups, about half of all the dynamic
// loader does for the fetch tool, and libpsl brings libidn2 and libunistring along.
//
// So the engine links neither. It defines the few functions it calls itself, here, hidden (they
// never stand in for the real ones in another library of the process); each opens its library on
// its first call, takes the real function from it and forwards to it from then on. The callers
// include the usual headers and call the functions by their usual names. This file includes
// neither header, so that its own declarations do not clash with theirs.
//
// The library names are the ABI versions the headers are for (CMake passes them). A missing
// libcrypto is a broken installation: the call stops the program with a message. A missing libpsl
// leaves psl_builtin() and psl_latest() without a list, which the callers already handle.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstddef>

#ifndef ZORBEL_LIBCRYPTO_SONAME
#error "ZORBEL_LIBCRYPTO_SONAME must name libcrypto's shared object (set by src/CMakeLists.txt)"
#endif
#ifndef ZORBEL_LIBPSL_SONAME
#error "ZORBEL_LIBPSL_SONAME must name libpsl's shared object (set by src/CMakeLists.txt)"
#endif

namespace {

void *openLibrary(const char *name) {
    // Local: its symbols serve only the look-ups below, never another library's.
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void *crypto() {
    static void *handle = openLibrary(ZORBEL_LIBCRYPTO_SONAME);
    return handle;
}

void *psl() {
    static void *handle = openLibrary(ZORBEL_LIBPSL_SONAME);
    return handle;
}

// The function `name` of libcrypto; stops the program when the library or the function is missing.
void *cryptoFunction(const char *name) {
    void *handle = crypto();
    void *f = handle ? dlsym(handle, name) : nullptr;
    if (!f) {
        std::fprintf(stderr, "Zorbel cannot use %s (%s): %s\n", ZORBEL_LIBCRYPTO_SONAME, name, dlerror());
        std::abort();
    }
    return f;
}

void *pslFunction(const char *name) {
    void *handle = psl();
    return handle ? dlsym(handle, name) : nullptr;
}

} // namespace

#define ZORBEL_HIDDEN extern "C" __attribute__((visibility("hidden")))

// Each forwarder looks its function up once (a static of its own, safe from any thread).
#define ZORBEL_CRYPTO(ret, name, params, args)                                                       \
    ZORBEL_HIDDEN ret name params {                                                                  \
        using Fn = ret(*) params;                                                                    \
        static const Fn real = reinterpret_cast<Fn>(cryptoFunction(#name));                          \
        return real args;                                                                            \
    }

// libcrypto: the types stay opaque here; a pointer is a pointer.
ZORBEL_CRYPTO(void *, EVP_CIPHER_CTX_new, (), ())
ZORBEL_CRYPTO(void, EVP_CIPHER_CTX_free, (void *ctx), (ctx))
ZORBEL_CRYPTO(int, EVP_CIPHER_CTX_ctrl, (void *ctx, int type, int arg, void *ptr), (ctx, type, arg, ptr))
ZORBEL_CRYPTO(const void *, EVP_aes_128_cbc, (), ())
ZORBEL_CRYPTO(const void *, EVP_aes_256_gcm, (), ())
ZORBEL_CRYPTO(int, EVP_DecryptInit_ex, (void *ctx, const void *cipher, void *engine, const unsigned char *key, const unsigned char *iv),
              (ctx, cipher, engine, key, iv))
ZORBEL_CRYPTO(int, EVP_DecryptUpdate, (void *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl),
              (ctx, out, outl, in, inl))
ZORBEL_CRYPTO(int, EVP_DecryptFinal_ex, (void *ctx, unsigned char *out, int *outl), (ctx, out, outl))
ZORBEL_CRYPTO(int, EVP_EncryptInit_ex, (void *ctx, const void *cipher, void *engine, const unsigned char *key, const unsigned char *iv),
              (ctx, cipher, engine, key, iv))
ZORBEL_CRYPTO(int, EVP_EncryptUpdate, (void *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl),
              (ctx, out, outl, in, inl))
ZORBEL_CRYPTO(int, EVP_EncryptFinal_ex, (void *ctx, unsigned char *out, int *outl), (ctx, out, outl))
ZORBEL_CRYPTO(void *, EVP_MD_CTX_new, (), ())
ZORBEL_CRYPTO(void, EVP_MD_CTX_free, (void *ctx), (ctx))
ZORBEL_CRYPTO(const void *, EVP_sha1, (), ())
ZORBEL_CRYPTO(int, EVP_DigestInit_ex, (void *ctx, const void *type, void *engine), (ctx, type, engine))
ZORBEL_CRYPTO(int, EVP_DigestUpdate, (void *ctx, const void *data, size_t count), (ctx, data, count))
ZORBEL_CRYPTO(int, EVP_DigestFinal_ex, (void *ctx, unsigned char *md, unsigned int *size), (ctx, md, size))
ZORBEL_CRYPTO(unsigned char *, SHA1, (const unsigned char *data, size_t count, unsigned char *md), (data, count, md))

// libpsl: without the library there is no list (null), as when the list cannot be loaded.
ZORBEL_HIDDEN const void *psl_builtin() {
    using Fn = const void *(*)();
    static const Fn real = reinterpret_cast<Fn>(pslFunction("psl_builtin"));
    return real ? real() : nullptr;
}

ZORBEL_HIDDEN void *psl_latest(const char *fname) {
    using Fn = void *(*)(const char *);
    static const Fn real = reinterpret_cast<Fn>(pslFunction("psl_latest"));
    return real ? real(fname) : nullptr;
}

// Only ever called with a list that one of the two above gave, so the library is there.
ZORBEL_HIDDEN const char *psl_registrable_domain(const void *psl, const char *domain) {
    using Fn = const char *(*)(const void *, const char *);
    static const Fn real = reinterpret_cast<Fn>(pslFunction("psl_registrable_domain"));
    return real ? real(psl, domain) : nullptr;
}
