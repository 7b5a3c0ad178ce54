#include "qent_core/fd.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "qent_core/text.hpp"

namespace qent_core {

std::string SysError::message() const { return text::os_error_text(code); }

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void Fd::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<size_t, SysError> Fd::read(char* buf, size_t len) const {
    for (;;) {
        ssize_t n = ::read(fd_, buf, len);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return err(SysError{errno});
    }
}

Status<SysError> Fd::write_all(std::string_view bytes) const {
    // SIGPIPE for a write goes to the writing thread: hold it blocked while writing and swallow
    // the one our own EPIPE raised, so the tool lives whatever its signal disposition is. A
    // SIGPIPE that was already pending before we blocked belongs to someone else and stays.
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigemptyset(&pending);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    int error = 0;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (error == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (error) return err(SysError{error});
    return Unit{};
}

}  // namespace qent_core
