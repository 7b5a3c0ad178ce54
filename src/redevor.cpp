// `redevor [MODEL]`: the kernel process. Loads the model, then answers one request per input line
// until the input ends.
#include "redevor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "cli.hpp"
#include "model_file.hpp"
#include "ops.hpp"
#include "qent_core/quant.hpp"
#include "qent_core/text.hpp"

namespace transformer_kolu {
namespace {

// Buffered lines from a descriptor; a line keeps its line feed (the last one may lack it).
class LineReader {
public:
    // The buffer is left uninitialised: zeroing it would fault in all its pages before the first
    // answer, where read() touches only those it fills.
    explicit LineReader(int fd) : fd_(fd), buf_(new char[kSize]) {}
    // False at end of input; `error` is set (errno) when reading failed.
    bool next(std::string& line, int& error) {
        line.clear();
        error = 0;
        for (;;) {
            if (pos_ < end_) {
                const char* start = buf_.get() + pos_;
                const void* nl = std::memchr(start, '\n', end_ - pos_);
                size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1
                                 : end_ - pos_;
                line.append(start, take);
                pos_ += take;
                if (nl) return true;
            }
            ssize_t n = ::read(fd_, buf_.get(), kSize);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = errno;
                return false;
            }
            if (n == 0) return !line.empty();
            pos_ = 0;
            end_ = static_cast<size_t>(n);
        }
    }

private:
    static constexpr size_t kSize = size_t(1) << 16;
    int fd_;
    std::unique_ptr<char[]> buf_;
    size_t pos_ = 0, end_ = 0;
};

// The start-up notice. It names the file's digest, which is computed on first need: by a thread of
// the notice's own, set off by start(). wait() (or the end of its scope) returns once the notice
// has been written, setting it off first if need be.
class Notice {
public:
    Notice(std::string head, const ops::State& state) : head_(std::move(head)), state_(state) {}
    Notice(const Notice&) = delete;
    Notice& operator=(const Notice&) = delete;
    ~Notice() { wait(); }
    void start() {
        if (started_) return;
        started_ = true;
        try {
            thread_ = std::thread([this] { write(); });
        } catch (const std::system_error&) {
            write();  // no thread to spare: written now
        }
    }
    void wait() {
        start();
        if (thread_.joinable()) thread_.join();
    }

private:
    void write() const { cli::write_all(2, head_ + state_.weights_sha256().substr(0, 12) + "\u2026)\n"); }

    std::string head_;
    const ops::State& state_;
    bool started_ = false;
    std::thread thread_;
};

// Whether reading `fd` would return at once (input, its end, or an error).
bool input_waiting(int fd) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n != 0;
}

}  // namespace

const char* const kRedevorUsage =
    "usage: transformer-kolu redevor [MODEL]\n"
    "\n"
    "The kernel. Reads one JSON request per line from stdin and writes one JSON response per line "
    "to\n"
    "stdout; leave it running. MODEL defaults to $KOLU_MODEL, else ./model.q4. The tokenize op "
    "reads\n"
    "$KOLU_TOKENIZER, else ./model/tokenizer.json, on its first request.\n"
    "\n"
    "stdout is the protocol \u2014 the startup notice and every error go to stderr.\n"
    "See docs/redevor-protocol.md.";

int redevor(const Args& args) {
    auto opened = open_model(args, "redevor");
    if (!opened) return report(opened.error(), kRedevorUsage);
    OpenedModel& m = opened.value();

    // The tokenizer is looked for on the first tokenize request: most kernels never make one.
    ops::State state(std::move(m.checkpoint), std::move(m.digest), tokenizer_here);
    // The notice is set off once the first request has been answered, or as soon as the kernel
    // would wait for one: a request already waiting is answered without paying for the digest
    // (only "config" needs it). Nothing else is written to standard error before the notice, and
    // no answer written once the digest is known precedes it.
    Notice notice("redevor: loaded " + m.path + " (" + std::to_string(m.size) + " bytes, sha256 ", state);

    // A vector answer can be a few hundred kilobytes: a roomier output pipe takes it in one write
    // instead of a dozen hand-overs to the reader. Not a pipe, or not allowed: no matter.
    ::fcntl(1, F_SETPIPE_SZ, 1 << 20);

    LineReader in(0);
    std::string raw, out;
    int read_error = 0;
    if (!input_waiting(0)) notice.start();
    while (in.next(raw, read_error)) {
        if (!qent_core::text::is_valid_utf8(raw)) raw = qent_core::text::from_utf8_lossy(raw);
        std::string_view line = raw;
        while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A line made only of White_Space gets no answer.
        if (qent_core::text::trim_start(line).empty()) {
            notice.start();
            continue;
        }
        out.clear();
        ops::write_text(out, ops::handle_line(state, line));
        out += '\n';
        // Once the digest is known the notice is on its way: it goes out before this answer, so
        // that whoever reads both streams sees it ahead of everything that follows.
        if (state.weights_sha256_known()) notice.wait();
        std::string why;
        switch (cli::write_all(1, out, &why)) {
            case cli::Write::Ok: notice.start(); break;
            case cli::Write::Closed: return 0;
            case cli::Write::Failed:
                notice.wait();
                cli::print_error("stdio: " + why);
                return 1;
        }
    }
    if (read_error != 0) {
        if (read_error == EPIPE) return 0;
        notice.wait();
        cli::print_error("stdio: " + qent_core::text::os_error_text(read_error));
        return 1;
    }
    return 0;
}

}  // namespace transformer_kolu
