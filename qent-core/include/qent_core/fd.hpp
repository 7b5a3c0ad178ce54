#pragma once
// An owned file descriptor and the operating-system error its calls report: the one home for both,
// used by the process runner and the model loader alike.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "qent_core/result.hpp"

namespace qent_core {

// An operating-system error number; message() is "No such file or directory (os error 2)".
struct SysError {
    int code = 0;
    std::string message() const;
};

// An owned file descriptor (closed on destruction). Move-only.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void close();

    // One read into buf (retrying EINTR): bytes read, 0 at end of file, or the error.
    Result<size_t, SysError> read(char* buf, size_t len) const;
    // Writes every byte (retrying short writes and EINTR). A closed reader is SysError{EPIPE}; the
    // calling thread never receives SIGPIPE for it, whatever the process's disposition.
    Status<SysError> write_all(std::string_view bytes) const;

private:
    int fd_ = -1;
};

}  // namespace qent_core
