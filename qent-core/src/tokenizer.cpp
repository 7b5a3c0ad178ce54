#include "qent_core/tokenizer.hpp"

#include <cstring>

#include "qent_core/b64.hpp"
#include "qent_core/json.hpp"
#include "qent_core/text.hpp"

namespace qent_core::tokenizer {

Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
    using json::FieldKind;
    Tokenizer t;
    // Room for a piece per 8 bytes of the table (a real one has about 12): the list then grows
    // in place instead of being copied at every doubling, and the room a smaller table leaves
    // unused is never touched.
    t.pieces_.reserve(text.size() / 8);
    auto rec = json::read_record(text, "Table",
                                 {{"vocab_size", FieldKind::Usize},
                                  {"bos", FieldKind::OptionalU32},
                                  {"eos", FieldKind::OptionalU32},
                                  {"pieces", FieldKind::StringList, &t.pieces_},
                                  {"scores_b64", FieldKind::String}});
    if (!rec) return err("not a tokenizer table: " + rec.error());
    const auto& v = *rec;
    const uint64_t vocab_size = *json::as_u64(v[0]);
    const size_t n = t.pieces_.size();
    if (vocab_size != n)
        return err("vocab_size is " + std::to_string(vocab_size) + " but there are " + std::to_string(n) + " pieces");
    const std::pair<const char*, uint64_t> expected[] = {{"bos", 1}, {"eos", 2}};
    for (int i = 0; i < 2; ++i) {
        if (v[1 + i].is_null()) continue;
        uint64_t got = *json::as_u64(v[1 + i]);
        if (got != expected[i].second)
            return err(std::string(expected[i].first) + " is " + std::to_string(got) + ", but this tokenizer expects " +
                       std::to_string(expected[i].second));
    }
    auto bytes = b64::decode(v[4].get_ref<const std::string&>());
    if (!bytes) return err("scores_b64 is not standard base64: " + bytes.error());
    if (bytes->size() != 4 * n)
        return err("scores_b64 holds " + std::to_string(bytes->size()) + " bytes, but " + std::to_string(n) +
                   " pieces need " + std::to_string(4 * n) + " (one f32 each)");
    t.scores_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = bytes->data() + 4 * i;
        uint32_t u = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        std::memcpy(&t.scores_[i], &u, 4);
    }
    for (const auto& p : t.pieces_)
        if (p.size() > t.max_piece_len_) t.max_piece_len_ = uint32_t(p.size());
    return t;
}

// Ids come from the model's vocabulary; callers check ids from outside against size(). An id past
// the table gives an empty text rather than reading out of bounds.
std::string Tokenizer::display_piece(uint32_t id) const {
    if (id == 1) return "<s>";
    if (id == 2) return "</s>";
    if (id >= pieces_.size()) return {};
    return pieces_[id];
}

namespace {

// Two characters as an unsigned hexadecimal number: two digits, or "+" and one digit.
int parse_hex_byte(char a, char b) {
    int hb = text::hex_digit_value(b);
    if (hb < 0) return -1;
    if (a == '+') return hb;
    int ha = text::hex_digit_value(a);
    return ha < 0 ? -1 : ha * 16 + hb;
}

}  // namespace

std::string Tokenizer::decode(uint32_t previous, uint32_t id) const {
    if (id >= pieces_.size()) return {};  // see display_piece
    return piece_bytes(previous, pieces_[id]);
}

std::string piece_bytes(uint32_t previous, std::string_view piece) {
    if (previous == 1 && !piece.empty() && piece[0] == ' ') piece.remove_prefix(1);
    if (piece.size() == 6 && piece.substr(0, 3) == "<0x" && piece[5] == '>') {
        int byte = parse_hex_byte(piece[3], piece[4]);
        if (byte >= 0) return std::string(1, char(byte));
    }
    return std::string(piece);
}

}  // namespace qent_core::tokenizer
