#pragma once
// tokenizer.json: one piece and one f32 merge score per token id.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qent_core/result.hpp"

namespace qent_core::tokenizer {

class Tokenizer {
public:
    static Result<Tokenizer> from_json(std::string_view text);

    std::string display_piece(uint32_t id) const;  // "<s>", "</s>", else the piece
    std::string decode(uint32_t previous, uint32_t id) const;  // bytes this id adds to a text

    const std::vector<std::string>& pieces() const { return pieces_; }
    const std::vector<float>& scores() const { return scores_; }
    uint32_t max_piece_len() const { return max_piece_len_; }
    size_t size() const { return pieces_.size(); }

private:
    std::vector<std::string> pieces_;
    std::vector<float> scores_;
    uint32_t max_piece_len_ = 0;
};

// The bytes a piece adds to a text after the id `previous`: without its leading space right after
// BOS (id 1), a byte piece "<0xHH>" as that one byte, any other piece as it is.
std::string piece_bytes(uint32_t previous, std::string_view piece);

}  // namespace qent_core::tokenizer
