#include "qent_core/encode.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <set>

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

// FNV-1a, then a multiply and shift so that the low bits (the slot) depend on every byte.
uint64_t piece_hash(std::string_view s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return (h ^ (h >> 32)) * 0x9e3779b97f4a7c15ull >> 16;
}

}  // namespace

uint32_t Encoder::find(std::string_view bytes) const {
    if (slots_.empty()) return kNoId;  // a default-made encoder
    const auto& pieces = tok_.pieces();
    const size_t mask = slots_.size() - 1;
    for (size_t i = piece_hash(bytes) & mask;; i = (i + 1) & mask) {
        const uint32_t id = slots_[i];
        if (id == kNoId || pieces[id] == bytes) return id;
    }
}

Result<Encoder> Encoder::create(tokenizer::Tokenizer t) {
    Encoder e;
    e.tok_ = std::move(t);
    const auto& pieces = e.tok_.pieces();
    // Ids are u32 with kNoId kept free; the pieces of a table that size could not be read anyway.
    if (pieces.size() >= kNoId) throw std::bad_alloc();
    size_t size = 16;
    while (size < 2 * pieces.size()) size *= 2;
    e.slots_.assign(size, kNoId);
    const size_t mask = size - 1;
    for (size_t id = 0; id < pieces.size(); ++id) {
        // The first id of a piece wins: a later duplicate stops at its slot and is not stored.
        for (size_t i = piece_hash(pieces[id]) & mask;; i = (i + 1) & mask) {
            const uint32_t there = e.slots_[i];
            if (there == kNoId) {
                e.slots_[i] = uint32_t(id);
                break;
            }
            if (pieces[there] == pieces[id]) break;
        }
    }
    const uint32_t space = e.find(" ");
    if (space == kNoId) return err("the tokenizer has no piece \" \" (the dummy leading space)");
    if (pieces.size() < kByteFallbackEnd)
        return err("the tokenizer has " + std::to_string(pieces.size()) +
                   " pieces, but byte fallback needs the 256 byte pieces at ids 3 to 258");
    e.space_id_ = space;
    for (float f : e.tok_.scores()) e.has_nan_score_ |= std::isnan(f);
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

// Repeatedly merges the best adjacent pair: the highest score, the leftmost on a tie. Each round
// of a plain left-to-right scan costs the whole list, which is quadratic in the text; here the ids
// sit in a linked list and the candidate pairs in a heap ordered by (score, position), so each
// merge costs a few heap operations. Positions are indices into the starting list: merging keeps
// the left id's index, so index order stays list order. Heap entries are checked when taken (both
// ids still there, still neighbours, unchanged), so merged-away pairs need no removal.
//
// A NaN score compares false both ways: the scan then keeps a NaN pair that comes first and never
// takes one that comes later. To make the same choice, NaN pairs stay out of the heap, and when
// the vocabulary holds NaN scores an ordered set of every live pair's position finds the leftmost
// pair, taken when its score is NaN.
void Encoder::merge(std::vector<uint32_t>& ids, std::string& key) const {
    const size_t n = ids.size();
    if (n < 2) return;
    const auto& pieces = tok_.pieces();
    const auto& scores = tok_.scores();
    constexpr size_t kNone = SIZE_MAX;
    constexpr uint32_t kNoPair = UINT32_MAX;
    std::vector<size_t> prev(n), next(n);
    std::vector<uint32_t> pair(n, kNoPair);  // merged id of (i, next[i]), or kNoPair
    for (size_t i = 0; i < n; ++i) {
        prev[i] = i == 0 ? kNone : i - 1;
        next[i] = i + 1 == n ? kNone : i + 1;
    }
    struct Entry {
        float score;
        size_t at;
        uint32_t left, right;
    };
    // The top is the highest score, then the smallest position.
    auto lower = [](const Entry& a, const Entry& b) {
        if (a.score != b.score) return a.score < b.score;
        return a.at > b.at;
    };
    std::vector<Entry> heap;
    std::set<size_t> live;  // positions of every pair with a merge; kept only with NaN scores

    auto consider = [&](size_t at) {
        if (at == kNone || next[at] == kNone) return;
        key.assign(pieces[ids[at]]);
        key.append(pieces[ids[next[at]]]);
        const uint32_t found = find(key);
        if (found == kNoId) return;
        pair[at] = found;
        const float score = scores[found];
        if (has_nan_score_) live.insert(at);
        if (!std::isnan(score)) {
            heap.push_back({score, at, ids[at], ids[next[at]]});
            std::push_heap(heap.begin(), heap.end(), lower);
        }
    };
    auto forget = [&](size_t at) {
        if (at == kNone) return;
        pair[at] = kNoPair;
        if (has_nan_score_) live.erase(at);
    };
    auto current = [&](const Entry& e) {
        return pair[e.at] != kNoPair && ids[e.at] == e.left && next[e.at] != kNone &&
               ids[next[e.at]] == e.right;
    };

    for (size_t i = 0; i + 1 < n; ++i) consider(i);
    for (;;) {
        while (!heap.empty() && !current(heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), lower);
            heap.pop_back();
        }
        size_t at = kNone;
        if (!live.empty() && std::isnan(scores[pair[*live.begin()]])) {
            at = *live.begin();
        } else if (!heap.empty()) {
            at = heap.front().at;
        }
        if (at == kNone) break;
        const size_t right = next[at];
        const uint32_t merged = pair[at];
        forget(prev[at]);
        forget(at);
        forget(right);
        ids[at] = merged;
        next[at] = next[right];
        if (next[at] != kNone) prev[next[at]] = at;
        ids[right] = kNoPair;
        consider(prev[at]);
        consider(at);
    }
    size_t out = 0;
    for (size_t i = 0; i != kNone; i = next[i]) ids[out++] = ids[i];
    ids.resize(out);
}

std::vector<uint32_t> Encoder::encode(std::string_view text, bool with_bos) const {
    std::vector<uint32_t> ids;
    if (with_bos) ids.push_back(1);
    if (text.empty()) return ids;
    ids.push_back(space_id_);

    std::string key;
    key.reserve(2 * size_t(tok_.max_piece_len()));
    for (size_t i = 0; i < text.size();) {
        size_t len = char_len(text, i);
        key.assign(text.substr(i, len));
        if (const uint32_t found = find(key); found != kNoId) {
            ids.push_back(found);
        } else {
            for (size_t b = 0; b < len; ++b) ids.push_back(uint32_t(static_cast<unsigned char>(text[i + b])) + 3);
        }
        i += len;
    }

    merge(ids, key);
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
