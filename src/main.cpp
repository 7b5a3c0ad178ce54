#include "main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "cli.hpp"
#include "commands.hpp"
#include "launch.hpp"
#include "ops.hpp"
#include "qent_core/text.hpp"

namespace transformer_kolu {
namespace {

constexpr const char* kUsage =
    "usage: transformer-kolu <command> [args]\n"
    "\n"
    "  redevor [MODEL]   run the kernel: one JSON request per line on stdin, one JSON response\n"
    "                    per line on stdout. This is what your parts spawn.\n"
    "  check [MODEL]     preflight \u2014 load the weights and print what they are\n"
    "  init [--lang L --session-lang C]\n"
    "                    preflight in one command: model.q4, check, a config and a tokenize\n"
    "                    request to the kernel, and with the flags an empty kolu/parts.json\n"
    "  test [TARGET]     run the golden cases against kolu/parts.json under this directory\n"
    "  tokenize [--json] TEXT\n"
    "                    show how the model's tokenizer splits TEXT: one id and piece per line\n"
    "  status            one line per part: what its last test run said\n"
    "  viz               open your code beside the model's live data, in your browser\n"
    "\n"
    "MODEL defaults to $KOLU_MODEL, else ./model.q4.\n"
    "`transformer-kolu <command> --help` prints that command's own options.";

std::string dq(std::string_view s) { return qent_core::text::debug_quoted(s); }

bool starts_with_dash(const std::string& s) { return !s.empty() && s[0] == '-'; }

// Unicode White_Space: a request line made only of these gets no answer.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// `s` is valid UTF-8 (lossily decoded already).
bool is_blank(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (!is_white_space(b)) return false;
            ++i;
            continue;
        }
        size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
        if (i + len > s.size()) return false;
        char32_t c = b & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
        for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        if (!is_white_space(c)) return false;
        i += len;
    }
    return true;
}

// Buffered lines from a descriptor; a line keeps its line feed (the last one may lack it).
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), buf_(1 << 16) {}
    // False at end of input; `error` is set (errno) when reading failed.
    bool next(std::string& line, int& error) {
        line.clear();
        error = 0;
        for (;;) {
            if (pos_ < end_) {
                const char* start = buf_.data() + pos_;
                const void* nl = std::memchr(start, '\n', end_ - pos_);
                size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1
                                 : end_ - pos_;
                line.append(start, take);
                pos_ += take;
                if (nl) return true;
            }
            ssize_t n = ::read(fd_, buf_.data(), buf_.size());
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
    int fd_;
    std::vector<char> buf_;
    size_t pos_ = 0, end_ = 0;
};

int check(const Args& args) {
    if (auto st = runner::preflight(args)) return *st;
    int st = cli::write_stdout("OK\n");
    return st < 0 ? 0 : st;
}

int dispatch(const Args& all) {
    if (all.empty()) {
        std::string text = std::string(kUsage) + "\n";
        cli::write_all(2, text);
        return 2;
    }
    for (const auto& a : all) {
        if (!qent_core::text::is_valid_utf8(a)) {
            cli::print_error("arguments must be valid UTF-8, got " + dq(a));
            return 2;
        }
    }
    const std::string& word = all[0];
    Args rest(all.begin() + 1, all.end());
    if (word == "help" || word == "--help" || word == "-h") return cli::print_usage(kUsage);
    if (word == "redevor") return redevor(rest);
    if (word == "check") return check(rest);
    if (word == "init") return init::init(rest);
    if (word == "test") return runner::test(rest);
    if (word == "status") return status::run(rest);
    if (word == "tokenize") return ops::tokenize_command(rest);
    if (word == "reference-part") return reference::reference_part(rest);
    if (word == "viz") return viz::viz_command(rest);
    if (starts_with_dash(word)) return cli::usage_error("unknown option " + dq(word), kUsage);
    return cli::usage_error("unknown command " + dq(word) +
                                "\n  (if that is a model path, the kernel is a command: "
                                "transformer-kolu redevor " +
                                word + ")",
                            kUsage);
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

std::string model_path(const std::optional<std::string>& arg) {
    if (arg) return *arg;
    if (const char* env = std::getenv("KOLU_MODEL")) {
        if (qent_core::text::is_valid_utf8(env)) return env;
    }
    return "./model.q4";
}

std::optional<std::string> tokenizer_here() {
    std::error_code ec;
    std::filesystem::path root = std::filesystem::current_path(ec);
    if (ec) root.clear();
    auto p = launch::resolve_tokenizer(root);
    if (!p) return std::nullopt;
    return p->string();
}

qent_core::Result<OpenedModel, int> open_model(const std::vector<std::string>& args,
                                               const std::string& command,
                                               const std::string& usage) {
    using qent_core::err;
    std::optional<std::string> arg;
    if (!args.empty()) {
        const std::string& first = args[0];
        if (first == "-h" || first == "--help") return err(cli::print_usage(usage));
        if (starts_with_dash(first)) return err(cli::usage_error("unknown option " + dq(first), usage));
        if (args.size() >= 2) {
            const std::string& second = args[1];
            if (second == "-h" || second == "--help") return err(cli::print_usage(usage));
            if (starts_with_dash(second)) {
                return err(cli::usage_error("unknown option " + dq(second), usage));
            }
            return err(cli::usage_error(
                command + " takes one model path, got an extra " + dq(second), usage));
        }
        arg = first;
    }
    std::string path = model_path(arg);
    auto loaded = qent_core::quant::load_q4(path);
    if (!loaded) {
        cli::print_error(path + ": " + loaded.error().display());
        return err(1);
    }
    struct stat sb;
    if (::stat(path.c_str(), &sb) != 0) {
        cli::print_error(path + ": " + qent_core::text::os_error_text(errno));
        return err(1);
    }
    auto& l = loaded.value();
    return OpenedModel{std::move(path), std::move(l.checkpoint), l.digest.get(),
                       static_cast<uint64_t>(sb.st_size)};
}

int redevor(const std::vector<std::string>& args) {
    auto opened = open_model(args, "redevor", kRedevorUsage);
    if (!opened) return opened.error();
    OpenedModel& m = opened.value();

    std::string notice = "redevor: loaded " + m.path + " (" + std::to_string(m.size) +
                         " bytes, sha256 " + qent_core::quant::sha256_hex(m.digest).substr(0, 12) +
                         "\u2026)\n";
    cli::write_all(2, notice);

    ops::State state(std::move(m.checkpoint), m.digest, tokenizer_here());

    // A vector answer can be a few hundred kilobytes: a roomier output pipe takes it in one write
    // instead of a dozen hand-overs to the reader. Not a pipe, or not allowed: no matter.
    ::fcntl(1, F_SETPIPE_SZ, 1 << 20);

    LineReader in(0);
    std::string raw, out;
    int read_error = 0;
    while (in.next(raw, read_error)) {
        if (!qent_core::text::is_valid_utf8(raw)) raw = qent_core::text::from_utf8_lossy(raw);
        std::string_view line = raw;
        while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (is_blank(line)) continue;
        out.clear();
        ops::write_text(out, ops::handle_line(state, line));
        out += '\n';
        std::string why;
        switch (cli::write_all(1, out, &why)) {
            case cli::Write::Ok: break;
            case cli::Write::Closed: return 0;
            case cli::Write::Failed: cli::print_error("stdio: " + why); return 1;
        }
    }
    if (read_error != 0) {
        if (read_error == EPIPE) return 0;
        cli::print_error("stdio: " + qent_core::text::os_error_text(read_error));
        return 1;
    }
    return 0;
}

void main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    Args args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::exit(dispatch(args));
}

}  // namespace transformer_kolu
