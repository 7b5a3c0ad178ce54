/*
 * Opens the model as the other commands do, prints four lines about it (where it was found with
 * its size, the config, the format version and the weights' SHA-256) to standard output, and hands
 * back the digest. `preflight` keeps only the exit status of that step, and `check` adds a final
 * "OK". Throughout, a negative result from cli::write_stdout means the text was written, while a
 * non-negative one is the status to exit with.
 */
#include "preflight.hpp"

#include <filesystem>
#include <string>

#include "cli.hpp"
#include "model_file.hpp"

namespace transformer_kolu::runner {

const char* const kCheckUsage =
    "usage: transformer-kolu check [MODEL]\n"
    "\n"
    "Loads the weights and prints what it found. MODEL defaults to $KOLU_MODEL, else ./model.q4.";

qent_core::Result<qent_core::quant::Digest, int> preflight_digest(const Args& args) {
    using qent_core::err;
    auto opened = open_model(args, "check");
    if (!opened) return err(report(opened.error(), kCheckUsage));
    const OpenedModel& m = opened.value();

    std::error_code ec;
    // The resolved absolute path is shown when it can be found; if resolving fails, the path as
    // given is shown instead.
    std::string shown = std::filesystem::canonical(m.path, ec).string();
    if (ec) shown = m.path;
    const auto& c = m.checkpoint.config();
    std::string out = "transformer-kolu check: loaded " + shown + " (" + std::to_string(m.size) +
                      " bytes)\n";
    out += "config: dim=" + std::to_string(c.dim) + " hidden_dim=" + std::to_string(c.hidden_dim) +
           " n_layers=" + std::to_string(c.n_layers) + " n_heads=" + std::to_string(c.n_heads) +
           " n_kv_heads=" + std::to_string(c.n_kv_heads) + " vocab_size=" +
           std::to_string(c.vocab_size) + " seq_len=" + std::to_string(c.seq_len) + "\n";
    out += "format_version: 2\n";
    out += "weights_sha256: " + qent_core::quant::sha256_hex(m.digest.get()) + "\n";
    int st = cli::write_stdout(out);
    // A failed or closed standard output ends the preflight with that status, so no digest is
    // handed on.
    if (st >= 0) return err(st);
    return m.digest.get();
}

std::optional<int> preflight(const Args& args) {
    auto r = preflight_digest(args);
    if (!r) return r.error();
    return std::nullopt;
}

int check(const Args& args) {
    if (auto st = preflight(args)) return *st;
    int st = cli::write_stdout("OK\n");
    // Negative means "OK" went out, which is success (0).
    return st < 0 ? 0 : st;
}

}  // namespace transformer_kolu::runner
