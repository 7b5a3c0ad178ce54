// The story mode: the prompt, then each new token's text as soon as it forms complete UTF-8.
#include <string>

#include "cli.hpp"
#include "qent_core/text.hpp"
#include "reference.hpp"

namespace transformer_kolu::reference {

using qent_core::err;
using qent_core::text::debug_quoted;

namespace {

using qent_core::text::Utf8Seq;

struct Out {
    enum Kind { Ok, Closed, Failed } kind = Ok;
    std::string error;
};

Out write_to(int fd, std::string_view bytes) {
    Out o;
    switch (cli::write_all(fd, bytes, &o.error)) {
        case cli::Write::Ok: break;
        case cli::Write::Closed: o.kind = Out::Closed; break;
        case cli::Write::Failed: o.kind = Out::Failed; break;
    }
    return o;
}

// A closed pipe ends the story quietly; any other failure is reported.
int end_with(const Out& o) {
    if (o.kind == Out::Closed) return 0;
    cli::print_error("story: " + o.error);
    return 1;
}

int fail(const std::string& message) {
    cli::print_error("story: " + message);
    return 1;
}

}  // namespace

// A token's text may end inside a character (byte pieces spell one out a byte at a time): the
// incomplete tail waits for the next token, while a byte that can start nothing valid becomes
// U+FFFD at once, exactly as a lossy decoding of the whole text would show it.
std::string Utf8Hold::push(std::string_view bytes) {
    held_.append(bytes);
    std::string out;
    size_t i = 0;
    while (i < held_.size()) {
        size_t len = 0;
        const Utf8Seq kind = qent_core::text::utf8_sequence_at(held_, i, len);
        if (kind == Utf8Seq::Incomplete) break;
        if (kind == Utf8Seq::Complete)
            out.append(held_, i, len);
        else
            out += "\xEF\xBF\xBD";
        i += len;
    }
    held_.erase(0, i);
    return out;
}

std::string Utf8Hold::finish() {
    std::string out = qent_core::text::from_utf8_lossy(held_);
    held_.clear();
    return out;
}

Result<Story> Story::parse(const std::vector<std::string>& args, Mutation mutation) {
    if (args.empty()) return err("story needs a prompt (it may be empty: \"\")");
    if (args.size() > 3)
        return err("story takes <prompt> [max_new] [k], got an extra " + debug_quoted(args[3]));
    Story s;
    s.prompt = args[0];
    s.mutation = mutation;
    if (args.size() > 1) {
        auto v = parse_u64(args[1]);
        if (!v)
            return err("story's max_new must be a whole number of tokens, got " + debug_quoted(args[1]));
        s.max_new = *v;
    }
    if (args.size() > 2) {
        auto v = parse_u64(args[2]);
        if (!v || *v == 0) return err("story's k must be at least 1, got " + debug_quoted(args[2]));
        s.k = *v;
    }
    return s;
}

int Story::tell(Weights& weights) const {
    auto enc = weights.encoder();
    if (!enc) return fail(enc.error());
    auto ck = weights.checkpoint();
    if (!ck) return fail(ck.error());
    const auto& cfg = (*ck)->config();
    const auto& tok = (*enc)->tokenizer();

    auto [ids, pieces] = (*enc)->tokens(prompt);
    if (ids.size() > cfg.seq_len)
        return fail(std::to_string(ids.size()) + " positions do not fit the " +
                    std::to_string(cfg.seq_len) + "-position context");
    for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] >= cfg.vocab_size)
            return fail("the prompt's token " + std::to_string(i) + " is " + std::to_string(ids[i]) +
                        ", outside the model's vocabulary (0 ..= " +
                        std::to_string(cfg.vocab_size - 1) + ")");
    if (mutation.code != Mutation::RotateHalf && (cfg.dim % 2 != 0 || cfg.kv_dim() % 2 != 0))
        return fail("rope turns pairs of values, but this model has dim " + std::to_string(cfg.dim) +
                    " and kv_dim " + std::to_string(cfg.kv_dim()) + " (both must be even)");
    auto rng = Rng::from_env();
    if (!rng) return fail(rng.error());

    std::string line = "prompt: " + std::to_string(ids.size()) + " tokens [";
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) line += ',';
        qent_core::json::write_string(line, pieces[i]);
    }
    line += "]\n";
    if (auto o = write_to(2, line); o.kind != Out::Ok) return end_with(o);
    if (auto o = write_to(1, prompt); o.kind != Out::Ok) return end_with(o);

    // Each token's text is written the moment it forms whole characters, one write per token, so a
    // reader sees the story grow at the pace it is generated. After a write fails the generation
    // runs to its end unwritten (it cannot be stopped from here); its outcome decides nothing more.
    Utf8Hold hold;
    uint32_t previous = ids.back();
    Out written;
    std::string bad_token;
    auto on_token = [&](uint32_t t) {
        if (!bad_token.empty()) return;
        if (t >= tok.size()) {
            bad_token = "the model sampled token " + std::to_string(t) + ", but the tokenizer has " +
                        std::to_string(tok.size()) + " pieces (0 ..= " +
                        std::to_string(tok.size() - 1) + ")";
            return;
        }
        std::string text = hold.push(tok.decode(previous, t));
        previous = t;
        if (written.kind == Out::Ok) written = write_to(1, text);
    };
    Rng& r = *rng;
    auto gen = F32Math{mutation}.generate(**ck, ids, max_new, static_cast<size_t>(k),
                                          [&r] { return r.draw(); }, on_token);
    if (written.kind != Out::Ok) return end_with(written);
    if (!bad_token.empty()) return fail(bad_token);
    if (!gen) return fail(gen.error());
    if (auto o = write_to(1, hold.finish() + "\n"); o.kind != Out::Ok) return end_with(o);
    if (auto o = write_to(2, "passes: " + std::to_string(gen->passes) + "\n"); o.kind != Out::Ok)
        return end_with(o);
    return 0;
}

}  // namespace transformer_kolu::reference
