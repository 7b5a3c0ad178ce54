#include "qent_core/encode.hpp"

#include "qent_core/text.hpp"

namespace qent_core::encode {

namespace {

constexpr size_t kByteFallbackEnd = 259;  // byte pieces at ids 3 .. 258

// Length of the UTF-8 sequence starting at s[i]; 1 for a byte that does not start a valid one.
size_t char_len(std::string_view s, size_t i) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size() || !text::is_valid_utf8(s.substr(i, len))) return 1;
    return len;
}

}  // namespace

Result<Encoder> Encoder::create(tokenizer::Tokenizer t) {
    Encoder e;
    const auto& pieces = t.pieces();
    e.map_.reserve(pieces.size());
    for (size_t id = 0; id < pieces.size(); ++id) e.map_.emplace(pieces[id], uint32_t(id));  // first id wins
    auto space = e.map_.find(" ");
    if (space == e.map_.end()) return err("the tokenizer has no piece \" \" (the dummy leading space)");
    if (pieces.size() < kByteFallbackEnd)
        return err("the tokenizer has " + std::to_string(pieces.size()) +
                   " pieces, but byte fallback needs the 256 byte pieces at ids 3 to 258");
    e.space_id_ = space->second;
    e.tok_ = std::move(t);
    return e;
}

Result<Encoder> Encoder::load(const std::string& path) {
    auto text = text::read_text_file(path);
    if (!text) return err(path + ": " + text.error().text());
    auto t = tokenizer::Tokenizer::from_json(*text);
    if (!t) return err(path + ": " + t.error());
    auto e = create(std::move(t).value());
    if (!e) return err(path + ": " + e.error());
    return e;
}

std::vector<uint32_t> Encoder::encode(std::string_view text, bool with_bos) const {
    std::vector<uint32_t> ids;
    if (with_bos) ids.push_back(1);
    if (text.empty()) return ids;
    ids.push_back(space_id_);

    const auto& pieces = tok_.pieces();
    const auto& scores = tok_.scores();
    std::string key;
    key.reserve(2 * size_t(tok_.max_piece_len()));
    for (size_t i = 0; i < text.size();) {
        size_t len = char_len(text, i);
        key.assign(text.substr(i, len));
        auto it = map_.find(key);
        if (it != map_.end()) {
            ids.push_back(it->second);
        } else {
            for (size_t b = 0; b < len; ++b) ids.push_back(uint32_t(static_cast<unsigned char>(text[i + b])) + 3);
        }
        i += len;
    }

    while (ids.size() >= 2) {
        bool found = false;
        float best_score = 0.0f;
        size_t best_at = 0;
        uint32_t best_id = 0;
        for (size_t i = 0; i + 1 < ids.size(); ++i) {
            // Every id is a piece's: byte fallback stays below 259, which create() guarantees.
            key.assign(pieces[ids[i]]);
            key.append(pieces[ids[i + 1]]);
            auto it = map_.find(key);
            if (it == map_.end()) continue;
            float score = scores[it->second];
            if (!found || score > best_score) {
                found = true;
                best_score = score;
                best_at = i;
                best_id = it->second;
            }
        }
        if (!found) break;
        ids[best_at] = best_id;
        ids.erase(ids.begin() + std::ptrdiff_t(best_at) + 1);
    }
    return ids;
}

std::pair<std::vector<uint32_t>, std::vector<std::string>> Encoder::tokens(std::string_view text) const {
    auto ids = encode(text, true);
    std::vector<std::string> shown;
    shown.reserve(ids.size());
    for (uint32_t id : ids) shown.push_back(tok_.display_piece(id));
    return {std::move(ids), std::move(shown)};
}

}  // namespace qent_core::encode
