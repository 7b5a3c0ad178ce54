/*
 * Builds tokenizer.json text for tests from a TokenizerSpec. Pieces and scores are laid out in id
 * order: three specials, 256 byte pieces, the space piece, then the merges. Scores are packed as
 * little-endian floats and base64-encoded, and table assembles the JSON object by string
 * concatenation, splicing bos and eos in as raw JSON text.
 */
#include "support/tokenizer_writer.hpp"

#include <bit>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "qent_core/b64.hpp"
#include "qent_core/json.hpp"

namespace kolu_test {

std::vector<std::string> tokenizer_pieces(const TokenizerSpec& vocab) {
    std::vector<std::string> pieces{"<unk>", "<s>", "</s>"};
    for (int b = 0; b < 256; ++b) {
        char buf[8];
        // Two uppercase hex digits, so byte 10 becomes "<0x0A>"; the seven characters and the
        // terminator fit the eight-byte buffer.
        std::snprintf(buf, sizeof buf, "<0x%02X>", b);
        pieces.emplace_back(buf);
    }
    pieces.emplace_back(vocab.with_space ? " " : "<nospace>");
    for (const auto& m : vocab.merges) pieces.push_back(m.first);
    return pieces;
}

std::vector<float> tokenizer_scores(const TokenizerSpec& vocab) {
    // The scores must line up with tokenizer_pieces: 3 + 256 + 1 entries, then one per merge, so
    // three merges give 263.
    std::vector<float> scores(3, vocab.special_score);
    scores.insert(scores.end(), 256, vocab.byte_score);
    scores.push_back(vocab.space_score);
    for (const auto& m : vocab.merges) scores.push_back(m.second);
    return scores;
}

std::string scores_b64(const std::vector<float>& scores) {
    std::string bytes;
    bytes.reserve(scores.size() * 4);
    for (float f : scores) {
        uint32_t u = std::bit_cast<uint32_t>(f);
        // Least significant byte first, whatever the host's byte order: 1.0f, with bits
        // 0x3F800000, is written as 00 00 80 3F.
        for (int i = 0; i < 4; ++i) bytes.push_back(char((u >> (8 * i)) & 0xff));
    }
    return qent_core::b64::encode(bytes);
}

namespace {

std::string table(uint64_t vocab_size, const std::string* bos, const std::string* eos,
                  const std::vector<std::string>& pieces, const std::string& b64) {
    std::string out = "{\"vocab_size\":" + std::to_string(vocab_size);
    // bos and eos are inserted unquoted, so their text may be any JSON value, such as null or a
    // string.
    if (bos) out += ",\"bos\":" + *bos;
    if (eos) out += ",\"eos\":" + *eos;
    out += ",\"pieces\":[";
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += ',';
        qent_core::json::write_string(out, pieces[i]);
    }
    out += "],\"scores_b64\":";
    qent_core::json::write_string(out, b64);
    out += "}";
    return out;
}

}  // namespace

std::string tokenizer_json(const TokenizerSpec& vocab) {
    auto pieces = tokenizer_pieces(vocab);
    // vocab_size defaults to the piece count, 263 with three merges; an explicit scores_b64 is
    // written verbatim in place of the encoded scores.
    return table(vocab.vocab_size.value_or(pieces.size()),
                 vocab.with_bos ? &vocab.bos_text : nullptr,
                 vocab.with_eos ? &vocab.eos_text : nullptr, pieces,
                 vocab.scores_b64 ? *vocab.scores_b64 : scores_b64(tokenizer_scores(vocab)));
}

std::string tokenizer_json_from(const std::vector<std::string>& pieces, const std::vector<float>& scores) {
    const std::string bos = "1", eos = "2";
    return table(pieces.size(), &bos, &eos, pieces, scores_b64(scores));
}

std::filesystem::path write_tokenizer_file(const std::filesystem::path& path, const TokenizerSpec& vocab) {
    std::string text = tokenizer_json(vocab);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), std::streamsize(text.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
    return path;
}

}  // namespace kolu_test
