#pragma once
// Test-only writer of tokenizer.json texts.
//
// Usage:
//   kolu_test::TokenizerSpec vocab;                // ids 0-2 "<unk>" "<s>" "</s>", 3-258 "<0x00>".."<0xFF>",
//   vocab.merges = {{"H", -1.0f}, {"i", -2.0f}, {"Hi", 5.0f}};  // 259 " ", then these pieces from id 260
//   std::string json = kolu_test::tokenizer_json(vocab);
//   kolu_test::write_tokenizer_file(dir / "tokenizer.json", vocab);
//   uint32_t hi = kolu_test::TokenizerSpec::first_merge_id + 2;   // the id of "Hi"
// Knobs: omit bos/eos (with_bos/with_eos false), write them as null or as other values
// (bos_text/eos_text hold the JSON text used), a vocab_size other than the piece count, no " "
// piece (with_space false), scores_b64 replaced by any text. For a free-form table use
// tokenizer_json_from(pieces, scores).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kolu_test {

struct TokenizerSpec {
    static constexpr uint32_t space_id = 259;
    static constexpr uint32_t first_merge_id = 260;

    std::vector<std::pair<std::string, float>> merges;  // ids 260, 261, ... in order
    float special_score = 0.0f;  // score of ids 0-2
    float byte_score = 0.0f;     // score of the byte pieces 3-258
    float space_score = -1e9f;   // score of " "
    bool with_space = true;      // false: id 259 is "<nospace>" instead of " "
    bool with_bos = true, with_eos = true;
    std::string bos_text = "1", eos_text = "2";     // JSON text of the values when written
    std::optional<uint64_t> vocab_size;             // default: the number of pieces
    std::optional<std::string> scores_b64;          // default: the encoded scores
};

// Pieces and scores in id order for these settings.
std::vector<std::string> tokenizer_pieces(const TokenizerSpec& vocab);
std::vector<float> tokenizer_scores(const TokenizerSpec& vocab);

std::string tokenizer_json(const TokenizerSpec& vocab);
// A table with exactly these pieces and scores (vocab_size = pieces, bos 1, eos 2).
std::string tokenizer_json_from(const std::vector<std::string>& pieces, const std::vector<float>& scores);
std::filesystem::path write_tokenizer_file(const std::filesystem::path& path, const TokenizerSpec& vocab);

// Standard base64 of the scores as little-endian f32 values.
std::string scores_b64(const std::vector<float>& scores);

}  // namespace kolu_test
