/*
 * Finds where a command's weights live, reads its single MODEL argument, loads the quantized
 * checkpoint with its file size, and locates and loads the tokenizer. Nothing here prints: every
 * failure of open_model comes back as an OpenError value, and report() is what turns it into usage
 * text or an error line plus an exit status. The tokenizer is handled apart from the weights.
 * tokenizer_here() only finds a path, and load_encoder() turns that path, or its absence, into an
 * Encoder or a message.
 */
#include "model_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "cli.hpp"
#include "launch.hpp"
#include "qent_core/text.hpp"

namespace transformer_kolu {
namespace {

std::string dq(std::string_view s) { return qent_core::text::debug_quoted(s); }

bool starts_with_dash(const std::string& s) { return !s.empty() && s[0] == '-'; }

}  // namespace

std::string model_path(const std::optional<std::string>& arg) {
    // An explicit argument always wins, even an empty one, so the environment is consulted only
    // when no MODEL was given.
    if (arg) return *arg;
    return qent_core::text::env_text("KOLU_MODEL").value_or("./model.q4");
}

std::optional<std::string> tokenizer_here() {
    std::error_code ec;
    std::filesystem::path root = std::filesystem::current_path(ec);
    // When the working directory cannot be read, resolution still runs from an empty path rather
    // than failing here.
    if (ec) root.clear();
    auto p = launch::resolve_tokenizer(root);
    if (!p) return std::nullopt;
    return p->string();
}

qent_core::Result<qent_core::encode::Encoder> load_encoder(const std::optional<std::string>& path) {
    using qent_core::err;
    if (!path) {
        return err(
            "no tokenizer: KOLU_TOKENIZER is not set and there is no ./model/tokenizer.json here "
            "(run from the repository root, or set KOLU_TOKENIZER to the file's path)");
    }
    auto enc = qent_core::encode::Encoder::load(*path);
    if (!enc) {
        return err("cannot load the tokenizer: " + enc.error() +
                   " (the tokenizer is KOLU_TOKENIZER when that is set, else "
                   "./model/tokenizer.json)");
    }
    return std::move(enc).value();
}

// Only the first two arguments are examined, and any second one is an error. For example, {"m.q4",
// "--help"} gives Help, {"m.q4", "-x"} an unknown option, and {"m.q4", "b"} the extra-path
// message.
qent_core::Result<OpenedModel, OpenError> open_model(const std::vector<std::string>& args,
                                                     const std::string& command) {
    using qent_core::err;
    using Kind = OpenError::Kind;
    std::optional<std::string> arg;
    if (!args.empty()) {
        const std::string& first = args[0];
        if (first == "-h" || first == "--help") return err(OpenError{Kind::Help, ""});
        if (starts_with_dash(first))
            return err(OpenError{Kind::Usage, "unknown option " + dq(first)});
        if (args.size() >= 2) {
            const std::string& second = args[1];
            if (second == "-h" || second == "--help") return err(OpenError{Kind::Help, ""});
            if (starts_with_dash(second)) {
                return err(OpenError{Kind::Usage, "unknown option " + dq(second)});
            }
            return err(OpenError{Kind::Usage,
                                 command + " takes one model path, got an extra " + dq(second)});
        }
        arg = first;
    }
    std::string path = model_path(arg);
    auto loaded = qent_core::quant::load_q4(path);
    if (!loaded) return err(OpenError{Kind::Load, path + ": " + loaded.error().display()});
    // The size is taken from the file's metadata after the load succeeded, so a file that vanished
    // in between is reported as a Load error carrying the OS error text.
    struct stat sb;
    if (::stat(path.c_str(), &sb) != 0) {
        return err(OpenError{Kind::Load, path + ": " + qent_core::text::os_error_text(errno)});
    }
    auto& l = loaded.value();
    return OpenedModel{std::move(path), std::move(l.checkpoint), std::move(l.digest),
                       static_cast<uint64_t>(sb.st_size)};
}

// Help and Usage return whatever status the cli helpers give. A Load failure is printed as an
// error and always exits with 1.
int report(const OpenError& e, std::string_view usage) {
    switch (e.kind) {
        case OpenError::Kind::Help: return cli::print_usage(usage);
        case OpenError::Kind::Usage: return cli::usage_error(e.message, usage);
        case OpenError::Kind::Load: break;
    }
    cli::print_error(e.message);
    return 1;
}

}  // namespace transformer_kolu
