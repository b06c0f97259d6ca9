// memcpy_counter.so: an LD_PRELOAD library that counts, per thread kind, the bytes that memcpy and
// memmove calls of MEMCPY_COUNTER_MIN bytes or more (default 16384) copy, and prints on stderr at
// exit:
//   memcpy_counter min=16384 main_bytes=N main_calls=N other_bytes=N other_calls=N
// "main" is the process's first thread (the event loop of a Qt program), "other" every other
// thread. Only calls that go through the dynamic linker are seen (Qt's, the program's), not those
// inside the C library. See bench/README.md.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef void *(*copy_fn)(void *, const void *, size_t);

static copy_fn real_memcpy;
static copy_fn real_memmove;
static size_t min_bytes = 16384;
static atomic_ullong main_bytes, main_calls, other_bytes, other_calls;
static pid_t main_tid;

// Before the real functions are known (while the dynamic linker resolves them): byte by byte.
static void *slow_move(void *dst, const void *src, size_t n) {
    volatile unsigned char *d = dst;
    const volatile unsigned char *s = src;
    if (d < s)
        for (size_t i = 0; i < n; ++i) d[i] = s[i];
    else
        for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
    return dst;
}

static void count(size_t n) {
    if (n < min_bytes || main_tid == 0) return;
    if ((pid_t)syscall(SYS_gettid) == main_tid) {
        atomic_fetch_add_explicit(&main_bytes, n, memory_order_relaxed);
        atomic_fetch_add_explicit(&main_calls, 1, memory_order_relaxed);
    } else {
        atomic_fetch_add_explicit(&other_bytes, n, memory_order_relaxed);
        atomic_fetch_add_explicit(&other_calls, 1, memory_order_relaxed);
    }
}

__attribute__((constructor)) static void start(void) {
    real_memcpy = (copy_fn)dlsym(RTLD_NEXT, "memcpy");
    real_memmove = (copy_fn)dlsym(RTLD_NEXT, "memmove");
    const char *min = getenv("MEMCPY_COUNTER_MIN");
    if (min && *min) min_bytes = (size_t)strtoull(min, NULL, 10);
    main_tid = getpid();
}

__attribute__((destructor)) static void report(void) {
    fprintf(stderr, "memcpy_counter min=%zu main_bytes=%llu main_calls=%llu other_bytes=%llu other_calls=%llu\n", min_bytes,
            (unsigned long long)main_bytes, (unsigned long long)main_calls, (unsigned long long)other_bytes,
            (unsigned long long)other_calls);
}

void *memcpy(void *dst, const void *src, size_t n) {
    count(n);
    return real_memcpy ? real_memcpy(dst, src, n) : slow_move(dst, src, n);
}

void *memmove(void *dst, const void *src, size_t n) {
    count(n);
    return real_memmove ? real_memmove(dst, src, n) : slow_move(dst, src, n);
}
