#pragma once

// A write the file system refuses, for a test: while the limit stands, every write that would make
// a file of this process larger than `bytes` fails with EFBIG ("File too large"), as a write onto a
// full disk fails with ENOSPC. The kernel's own limit on file sizes (RLIMIT_FSIZE), with SIGXFSZ
// ignored so that the failure comes back from the write; both are restored with the object.

#include <QtGlobal>

#include <csignal>
#include <sys/resource.h>

namespace zorbel::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(qint64 bytes) {
        ::getrlimit(RLIMIT_FSIZE, &_old);
        _oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = _old;
        limit.rlim_cur = rlim_t(bytes);
        _set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &_old);
        std::signal(SIGXFSZ, _oldSignal);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool set() const { return _set; }

private:
    struct rlimit _old {};
    void (*_oldSignal)(int) = SIG_DFL;
    bool _set = false;
};

} // namespace zorbel::test
