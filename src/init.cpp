/*
 * Runs the `init` command: parses its two paired flags, then takes fixed steps in order and stops
 * at the first that fails. Those steps put model.q4 in place, run the preflight check, and spawn
 * this same executable as the "redevor" kernel. The kernel must answer a config request with the
 * file's digest and a tokenize request with pieces, and then exit 0. After that the manifest is
 * written when a language was given, an init event is logged, and OK is printed. `Kernel` pairs
 * the child process with a detached reader thread that feeds its stdout into a channel, so `ask`
 * can wait with a limit. A failed step prints two error lines and returns 1; a parse error returns
 * the status the cli helpers chose.
 */
#include "init.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/ustring.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "cli.hpp"
#include "events.hpp"
#include "model_file.hpp"
#include "preflight.hpp"
#include "qent_core/quant.hpp"
#include "qent_core/text.hpp"

namespace transformer_kolu::init {
namespace json = qent_core::json;
namespace fs = std::filesystem;
using qent_core::err;
using qent_core::Result;

// Printed whole by --help and appended to every usage error from `parse`.
const char* const kInitUsage =
    "usage: transformer-kolu init [--lang LANGUAGE --session-lang CODE]\n"
    "\n"
    "Preflight, after the binary exists. In order: model.q4 (present, or copied from KOLU_LOCAL_MODEL),\n"
    "check, a config and a tokenize request through the kernel, and \xe2\x80\x94 with both flags \xe2\x80\x94 "
    "kolu/parts.json\n"
    "as {}. Safe to re-run; OK is the last line of a good run. Run from the repository root.\n"
    "\n"
    "  --lang LANGUAGE       the programming language, as the human named it\n"
    "  --session-lang CODE   the session's natural language (en, ja, \xe2\x80\xa6; recorded normalized, so\n"
    "                        Japanese, ja-JP and \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e are all ja)\n"
    "\n"
    "Environment: KOLU_MODEL (where model.q4 is), KOLU_TOKENIZER (where tokenizer.json is, else\n"
    "./model/tokenizer.json), KOLU_LOCAL_MODEL (a model.q4 to copy into place when there is none, for a\n"
    "clone of the repository; main.zip carries its own).";

namespace {

constexpr const char* MODEL = "model.q4";
// A relative path, so the manifest and its `kolu` directory are created under the current
// directory.
constexpr const char* MANIFEST = "kolu/parts.json";
constexpr const char* DASH = " \xe2\x80\x94 ";  // " — "

using qent_core::text::trim;
using qent_core::text::trim_end;

// Full Unicode lowercasing (no locale tailoring).
std::string lowercase(std::string_view s) {
    // First pass, with no buffer, only measures the UTF-16 length; ICU reports
    // U_BUFFER_OVERFLOW_ERROR for that, which is expected, so only other failures return the input
    // unchanged.
    UErrorCode st = U_ZERO_ERROR;
    int32_t n16 = 0;
    u_strFromUTF8WithSub(nullptr, 0, &n16, s.data(), int32_t(s.size()), 0xfffd, nullptr, &st);
    if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) return std::string(s);
    st = U_ZERO_ERROR;
    std::u16string in(size_t(n16), u'\0');
    // Ill-formed UTF-8 becomes U+FFFD rather than failing, so only ICU errors fall back to the raw
    // text.
    u_strFromUTF8WithSub(in.data(), n16, nullptr, s.data(), int32_t(s.size()), 0xfffd, nullptr, &st);
    if (U_FAILURE(st)) return std::string(s);
    // Lowercasing can lengthen a string (U+0130 becomes i and a combining dot): three UTF-16 units
    // per unit is more than any full case mapping needs, and one UTF-16 unit never takes more than
    // three UTF-8 bytes. Should ICU still find a buffer short, the text is kept as it came.
    std::u16string low(in.size() * 3 + 1, u'\0');
    st = U_ZERO_ERROR;
    // The empty locale selects the root rules, so no language-specific mapping applies; for
    // example, "JA-JP" becomes "ja-jp".
    int32_t nl = u_strToLower(low.data(), int32_t(low.size()), in.data(), int32_t(in.size()), "", &st);
    if (U_FAILURE(st)) return std::string(s);
    std::string out(size_t(nl) * 3 + 1, '\0');
    int32_t n8 = 0;
    st = U_ZERO_ERROR;
    u_strToUTF8(out.data(), int32_t(out.size()), &n8, low.data(), nl, &st);
    if (U_FAILURE(st)) return std::string(s);
    // The buffer was sized for the worst case; this cuts it to the bytes actually written.
    out.resize(size_t(n8));
    return out;
}

void say(const std::string& line) { cli::write_all(1, line); }

// A failed step: its line, then the closing line; status 1.
int fail(const std::string& msg) {
    cli::write_all(2, "error: " + msg + "\nerror: init did not finish\n");
    return 1;
}

std::string errno_text(int e) { return qent_core::text::os_error_text(e); }

// `stat` follows links, so a link to a regular file counts as present, while a directory or a
// dangling link does not.
bool is_regular_file(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies src to dst (created or truncated, with src's permission bits). The error is the system's.
qent_core::Status<> copy_file(const std::string& src, const std::string& dst) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return err(errno_text(errno));
    struct stat st{};
    if (::fstat(in, &st) != 0) {
        // errno is saved before `close`, which may overwrite it.
        int e = errno;
        ::close(in);
        return err(errno_text(e));
    }
    // O_TRUNC means a leftover file of the same name is overwritten rather than appended to; the
    // 0666 mode is replaced by src's bits at the end.
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return err(errno_text(e));
    }
    std::string error;
    char buf[1 << 16];
    for (;;) {
        // Reads in 64 KiB chunks. An interrupted read is retried, and end of file (0) ends the
        // loop normally.
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno_text(errno);
            break;
        }
        if (n == 0) break;
        if (cli::write_all(out, std::string_view(buf, size_t(n)), &error) != cli::Write::Ok) {
            // A failed write that left no text is reported as a broken pipe, so the error is never
            // empty.
            if (error.empty()) error = errno_text(EPIPE);
            break;
        }
    }
    // Only after a complete copy. The 07777 mask keeps the permission bits, including setuid,
    // setgid and sticky, and drops the file-type bits.
    if (error.empty() && ::fchmod(out, st.st_mode & 07777) != 0) error = errno_text(errno);
    // A delayed write error can surface only at close; the first error recorded wins.
    if (::close(out) != 0 && error.empty()) error = errno_text(errno);
    ::close(in);
    if (!error.empty()) return err(error);
    return qent_core::Unit{};
}

// Step 2: the weights file is present, or copied into place from KOLU_LOCAL_MODEL.
qent_core::Status<> weights_in_place(const std::string& path) {
    // Contents are not inspected here; step 3 checks the file.
    if (is_regular_file(path)) {
        say(std::string("init: ") + MODEL + DASH + "present, kept (" + path + ")\n");
        return qent_core::Unit{};
    }
    const char* local = std::getenv("KOLU_LOCAL_MODEL");
    // An unset, empty or whitespace-only KOLU_LOCAL_MODEL all mean no local model.
    if (local && !trim(local).empty()) {
        std::string src = local;
        if (!is_regular_file(src)) return err("KOLU_LOCAL_MODEL points at something that is not a file: " + src);
        // Copied beside the destination under a name of this process's own, then renamed: a rename
        // within one directory is atomic, so a copy cut short never leaves a partial model.q4 at
        // the path for the next run to trust.
        fs::path dir = fs::path(path).parent_path();
        // A bare "model.q4" has an empty parent, and "." keeps the temporary file in the same
        // directory as the target, as the rename needs.
        if (dir.empty()) dir = ".";
        // For example, with pid 4242 and weights at "m/model.q4", the copy goes to
        // "m/.setup.tmp.model.q4.4242".
        std::string tmp =
            (dir / (std::string(".setup.tmp.") + MODEL + "." + std::to_string(::getpid()))).string();
        auto copied = copy_file(src, tmp);
        if (!copied.ok()) {
            ::unlink(tmp.c_str());
            return err("cannot copy " + src + " to " + tmp + ": " + copied.error());
        }
        if (::rename(tmp.c_str(), path.c_str()) != 0) {
            int e = errno;
            ::unlink(tmp.c_str());
            return err("cannot move " + tmp + " into place at " + path + ": " + errno_text(e));
        }
        say(std::string("init: ") + MODEL + DASH + "copied from " + src + " (KOLU_LOCAL_MODEL)\n");
        return qent_core::Unit{};
    }
    // Reached only when no file is at the path and KOLU_LOCAL_MODEL is unset or blank.
    return err(std::string("no ") + MODEL + " at " + path +
               " \xe2\x80\x94 it ships in main.zip, beside this binary.\n"
               "  Run init from the directory the zip unpacked into (or unpack the zip again). In a clone\n"
               "  of the repository, point KOLU_LOCAL_MODEL at a model.q4 you built.");
}

// Step 9: an empty manifest unless one is there already (whatever it is: never written through).
qent_core::Status<> manifest_in_place() {
    // lstat, not stat: a symbolic link, even a dangling one, counts as present and is never
    // written through; O_EXCL below keeps a manifest that appeared meanwhile.
    struct stat st{};
    if (::lstat(MANIFEST, &st) == 0) {
        say(std::string("init: ") + MANIFEST + DASH + "present, kept\n");
        return qent_core::Unit{};
    }
    std::error_code ec;
    // Succeeds when `kolu` already exists; its error code is turned into the OS error text by
    // value.
    fs::create_directories("kolu", ec);
    if (ec) return err("kolu/: " + errno_text(ec.value()));
    // When a manifest appears after the lstat, this fails with EEXIST and the step reports an
    // error instead of "present, kept".
    int fd = ::open(MANIFEST, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return err(std::string(MANIFEST) + ": " + errno_text(errno));
    std::string error;
    // Exactly the two bytes "{}", with no trailing line feed.
    bool ok = cli::write_all(fd, "{}", &error) == cli::Write::Ok;
    // A close error is recorded only when the write succeeded, so the first failure is the one
    // reported.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno_text(errno);
    }
    if (!ok) return err(std::string(MANIFEST) + ": " + (error.empty() ? errno_text(EPIPE) : error));
    say(std::string("init: ") + MANIFEST + DASH + "written {}\n");
    return qent_core::Unit{};
}

bool blank(std::string_view s) { return trim(s).empty(); }

}  // namespace

// Exact matches only, so the caller must pass text that is already trimmed and lowercased.
// Anything not in either list gives none.
std::optional<std::string> known_language(std::string_view t) {
    static const char* const ja[] = {"ja", "jp", "jpn", "japanese", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                                     "\xe3\x81\xab\xe3\x81\xbb\xe3\x82\x93\xe3\x81\x94"};
    static const char* const en[] = {"en", "eng", "english", "\xe8\x8b\xb1\xe8\xaa\x9e"};
    for (const char* f : ja)
        if (t == f) return "ja";
    for (const char* f : en)
        if (t == f) return "en";
    return std::nullopt;
}

// For example, " ja-JP " becomes "ja-jp", is cut at the hyphen to "ja", and is known, giving "ja".
// "pt_BR" gives "pt". "Chinese" has no separator and comes back as "chinese". "engl-x" has a
// four-letter prefix and comes back whole.
std::string normalize_session_lang(std::string_view text) {
    std::string t = lowercase(trim(text));
    if (auto code = known_language(t)) return *code;
    size_t cut = t.find_first_of("-_");
    if (cut == std::string::npos) return t;
    std::string p = t.substr(0, cut);
    bool letters = p.size() == 2 || p.size() == 3;
    // Only two or three ASCII letters count as a language prefix; any non-ASCII byte or digit
    // keeps the whole text.
    for (char c : p) letters = letters && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    if (!letters) return t;
    if (auto code = known_language(p)) return *code;
    return p;
}

// Flags are read left to right. --help stops at once with the usage status, whatever follows; any
// other word that starts with '-' is an unknown option, and any word that doesn't is a rejected
// positional.
Result<Options, int> parse(const Args& args) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") return err(cli::print_usage(kInitUsage));
        if (a == "--lang" || a == "--session-lang") {
            // A value that is missing, blank or starts with '-' is refused, so "--lang
            // --session-lang" never takes the second flag as the language.
            if (i + 1 >= args.size() || args[i + 1].rfind('-', 0) == 0 || blank(args[i + 1]))
                return err(cli::usage_error(a + " needs a value", kInitUsage));
            (a == "--lang" ? o.lang : o.session_lang) = args[++i];
            continue;
        }
        if (!a.empty() && a[0] == '-')
            return err(cli::usage_error("unknown option " + qent_core::text::debug_quoted(a), kInitUsage));
        return err(cli::usage_error(
            "init takes no positional argument, got " + qent_core::text::debug_quoted(a), kInitUsage));
    }
    // Exactly one of the two given is an error; neither or both pass.
    if (o.lang.has_value() != o.session_lang.has_value())
        return err(cli::usage_error(
            "--lang and --session-lang come together (they are the session's two answers)", kInitUsage));
    return o;
}

// ---- Kernel ---------------------------------------------------------------------------------------

namespace {

// Reader thread body: the kernel's stdout, line by line, into the channel; "" at end of file.
void read_lines(launch::Fd out, launch::Channel<Kernel::Message>::Sender tx) {
    // Holds bytes after the last line feed until the rest of that line arrives.
    std::string pending;
    char buf[4096];
    for (;;) {
        // A read error ends the thread after sending its message as the channel's final item.
        auto n = out.read(buf, sizeof buf);
        if (!n.ok()) {
            tx.send(err(n.error().message()));
            return;
        }
        if (*n == 0) break;
        pending.append(buf, *n);
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl + 1);
            pending.erase(0, nl + 1);
            // UTF-8 is checked per complete line, so a character split across two reads is not
            // rejected.
            if (!qent_core::text::is_valid_utf8(line)) {
                tx.send(err(std::string("stream did not contain valid UTF-8")));
                return;
            }
            // A failed send means the receiving side is gone, so the thread stops reading.
            if (!tx.send(std::move(line))) return;
        }
    }
    if (!pending.empty()) {
        if (!qent_core::text::is_valid_utf8(pending)) {
            tx.send(err(std::string("stream did not contain valid UTF-8")));
            return;
        }
        tx.send(std::move(pending));
    }
    // The empty string marks end of file; `ask` treats it as a blank line and waits again.
    tx.send(std::string());
}

}  // namespace

Result<Kernel, launch::SysError> Kernel::start(const std::string& program, const std::string& weights) {
    // The kernel's stderr is inherited, so its start-up notice and errors reach the user as they
    // happen. Its stdout is read by a thread of its own into a channel, so that ask() can wait
    // with a limit: a kernel that hangs costs the limit, never the whole init.
    launch::Command cmd{program, {"redevor", weights}, std::nullopt, {}};
    // stdin and stdout are piped and stderr is inherited.
    auto child = launch::spawn(cmd, launch::Stdio::Pipe, launch::Stdio::Pipe, launch::Stdio::Inherit);
    if (!child.ok()) return err(child.error());
    auto [tx, rx] = launch::Channel<Message>::make();
    launch::Fd out = std::move(child->out);
    // The thread is never joined. It owns the stdout descriptor and the sender, and ends at end of
    // file, on an error or a UTF-8 failure, or when a send fails.
    launch::detach([out = std::move(out), tx = std::move(tx)]() mutable {
        read_lines(std::move(out), std::move(tx));
    });
    return Kernel(std::move(child).value(), std::move(rx));
}

// Each wait on the channel gets the full limit, so blank lines before the answer can stretch the
// total time. The reported milliseconds run from before the write to the parsed success.
Result<Kernel::Answer> Kernel::ask(const std::string& request, std::chrono::nanoseconds limit) {
    auto start = std::chrono::steady_clock::now();
    auto wrote = child_.in.write_all(request + "\n");
    if (!wrote.ok()) return err("kernel: cannot write " + request + ": " + wrote.error().message());
    // Truncated for the message: a 1500 ms limit is shown as "1 s".
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    std::string line;
    for (;;) {
        Message msg = std::string();
        switch (rx_.recv_for(msg, limit)) {
            case launch::Recv::Empty:
                return err("kernel: no answer to " + request + " within " + std::to_string(secs) + " s");
            case launch::Recv::Closed:
                return err("kernel: redevor closed its stdout without answering " + request);
            case launch::Recv::Got: break;
        }
        if (!msg.ok()) return err("kernel: cannot read the answer to " + request + ": " + msg.error());
        // Blank lines, including the end-of-file marker, are skipped; the first non-blank line is
        // taken as the answer.
        if (!blank(*msg)) {
            line = std::move(msg).value();
            break;
        }
    }
    // Messages show the line without its trailing whitespace, while parsing uses the line as
    // received.
    std::string shown(trim_end(line));
    auto v = json::parse(line);
    if (!v.ok())
        return err("kernel: the answer to " + request + " is not JSON: " + v.error() + "\n  " + shown);
    if (v->is_object()) {
        auto ok = v->find("ok");
        // Success needs "ok" to be boolean true. Otherwise a string "error" is quoted, and any
        // other shape, including a non-object, quotes the raw line.
        if (ok != v->end() && ok->is_boolean() && ok->get<bool>()) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            start);
            return Answer{std::move(v).value(), uint64_t(ms.count())};
        }
        auto e = v->find("error");
        if (e != v->end() && e->is_string())
            return err("kernel: " + request + " failed: " + std::string(trim_end(e->get<std::string>())));
    }
    return err("kernel: " + request + " failed: " + shown);
}

qent_core::Status<> Kernel::close() {
    // The end of its input is the kernel's signal to stop: it exits 0 once everything read is
    // answered.
    child_.in.close();
    // Waits for the child with no limit.
    auto st = child_.wait();
    if (!st.ok()) return err("kernel: wait: " + st.error().message());
    if (!st->success())
        return err("kernel: redevor exited " + st->to_string() + " after its stdin was closed");
    return qent_core::Unit{};
}

// ---- The command ----------------------------------------------------------------------------------

namespace {

// `kernel_program`: the program to start as the kernel, or why it cannot be found.
int steps(const Options& opts, const Result<std::string>& kernel_program) {
    // 1-2. The weights.
    std::string weights = model_path();
    auto placed = weights_in_place(weights);
    if (!placed.ok()) return fail(placed.error());

    // 3. The same check as `check`, then the digest of the file it accepted.
    const std::string check_failed =
        "check failed (its lines are above) \xe2\x80\x94 if model.q4 is damaged, take it again from "
        "main.zip and re-run init";
    // A failed check is reported with the fixed message above rather than the digest's own error.
    auto digest = runner::preflight_digest({weights});
    if (!digest.ok()) return fail(check_failed);
    auto sha = qent_core::quant::sha256_hex(*digest);

    // 4-7. The kernel.
    if (!kernel_program.ok()) return fail("kernel: cannot find my own executable: " + kernel_program.error());
    auto kernel = Kernel::start(*kernel_program, weights);
    if (!kernel.ok())
        return fail("kernel: cannot spawn " + *kernel_program + " redevor " + weights + ": " +
                    kernel.error().message());
    const std::string config_req = R"({"op":"config"})";
    auto config = kernel->ask(config_req);
    if (!config.ok()) return fail(config.error());
    // The kernel hashes the file itself: equal digests show it loaded the very bytes check accepted.
    std::string theirs;
    // A missing or non-string weights_sha256 leaves `theirs` empty, and that is reported in the
    // same mismatch line.
    if (auto it = config->object.find("weights_sha256"); it != config->object.end() && it->is_string())
        theirs = it->get<std::string>();
    if (theirs != sha)
        return fail("kernel: weights_sha256 " + theirs + " from the kernel, " + sha + " from check");

    const std::string tok_req = R"({"op":"tokenize","text":"Hello"})";
    auto tok = kernel->ask(tok_req);
    if (!tok.ok()) return fail(tok.error());
    auto pieces = tok->object.find("pieces");
    if (pieces == tok->object.end() || !pieces->is_array())
        return fail("kernel: the answer to " + tok_req + " has no pieces");
    // The kernel must exit successfully before either success line is printed, so those lines
    // appear only after a clean shutdown.
    auto closed = kernel->close();
    if (!closed.ok()) return fail(closed.error());

    say("init: kernel" + std::string(DASH) + "spawned redevor, " + config_req + " answered in " +
        std::to_string(config->ms) + " ms, weights_sha256 matches\n");
    say("init: tokenizer" + std::string(DASH) + tok_req + " answered in " + std::to_string(tok->ms) +
        " ms: " + json::to_string(*pieces) + "\n");

    // 9. The manifest.
    if (opts.lang) {
        auto m = manifest_in_place();
        if (!m.ok()) return fail(m.error());
    } else {
        say(std::string("init: ") + MANIFEST + DASH + "skipped (no --lang/--session-lang)\n");
    }

    // 10-11.
    json::Value event = {{"cmd", "init"}, {"result", "ok"}};
    if (opts.lang && opts.session_lang) {
        event["lang"] = *opts.lang;
        // Both the normalized code and the text as typed are kept; readers of the log use
        // "session_lang".
        event["session_lang"] = normalize_session_lang(*opts.session_lang);
        event["session_lang_raw"] = *opts.session_lang;
    }
    // Logging never fails the command; a write problem prints a warning once, and OK still
    // follows.
    events::log(event);
    say("OK\n");
    return 0;
}

}  // namespace

// The same as `init`, except that the kernel program is passed in rather than read from
// /proc/self/exe.
int init_with(const Args& args, const std::string& kernel_program) {
    auto opts = parse(args);
    if (!opts.ok()) return opts.error();
    return steps(*opts, Result<std::string>(kernel_program));
}

int init(const Args& args) {
    auto opts = parse(args);
    if (!opts.ok()) return opts.error();
    char buf[PATH_MAX + 1];
    // readlink does not add a terminator, so the returned count gives the length of the path.
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    // The failure is carried as an error value; it is reported only at the kernel step, after the
    // weights and check steps have run.
    if (n < 0) return steps(*opts, err(errno_text(errno)));
    return steps(*opts, std::string(buf, size_t(n)));
}

}  // namespace transformer_kolu::init
