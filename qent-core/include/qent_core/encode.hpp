#pragma once
// Text to token ids: one id per character (bytes as fallback), then greedy best-score merges
// (the highest score first, the leftmost on a tie), in time near linear in the text.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qent_core/result.hpp"
#include "qent_core/tokenizer.hpp"

namespace qent_core::encode {

class Encoder {
public:
    static Result<Encoder> create(tokenizer::Tokenizer t);  // `Encoder::new`
    static Result<Encoder> load(const std::string& path);   // errors read "{path}: {reason}"

    std::vector<uint32_t> encode(std::string_view text, bool with_bos) const;
    // encode with BOS, and the display piece of every id.
    std::pair<std::vector<uint32_t>, std::vector<std::string>> tokens(std::string_view text) const;

    const tokenizer::Tokenizer& tokenizer() const { return tok_; }
    uint32_t space_id() const { return space_id_; }

private:
    static constexpr uint32_t kNoId = UINT32_MAX;

    // Merges neighbouring ids best-first; `key` is scratch space for a pair's bytes.
    void merge(std::vector<uint32_t>& ids, std::string& key) const;
    // The smallest id whose piece is `bytes`, or kNoId.
    uint32_t find(std::string_view bytes) const;

    tokenizer::Tokenizer tok_;
    // Piece bytes to id, by open addressing: each slot holds an id (the piece is the tokenizer's
    // own, so nothing is copied and a copied encoder stays valid) or kNoId; a power of two in size,
    // at most half full.
    std::vector<uint32_t> slots_;
    uint32_t space_id_ = 0;
    bool has_nan_score_ = false;
};

}  // namespace qent_core::encode
