// Section 2.1: what their forward predicts at every prompt position, from their forward on every
// prefix, beside the whole prompt's run read at each position.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "viz/data/ch2/pieces.hpp"

namespace transformer_kolu::viz::data::ch2 {

namespace {

// Sorting first lets std::unique remove every repeat, not only neighbours. For example, {7, 0, 7,
// 31999} becomes {0, 7, 31999}. The binary_search in ch21 depends on this ascending order.
std::vector<uint64_t> sorted_unique(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Compares the bit patterns of the first and last table rows. An empty table gives false instead
// of reading a row that isn't there. A one-row table compares the row with itself and gives true.
bool same_bits(const Rows& rows) {
    if (rows.empty()) return false;
    return Bits{rows.front()} == Bits{rows.back()};
}

// Every pair of a position's top five passes the close rule, the prefix run as the expected value.
bool causal(const std::vector<Prefix>& prefixes, const std::vector<std::vector<size_t>>& tops,
            const Rows& position_logits) {
    // Only positions present in both runs are checked. tops is sized to prefixes, so it covers
    // every p reached here.
    const size_t positions = std::min(prefixes.size(), position_logits.size());
    for (size_t p = 0; p < positions; ++p) {
        const std::string what = "the whole run's logits at position " + std::to_string(p);
        for (size_t id : tops[p]) {
            // The prefix run's logit goes through to_f32 to become the expected value. The whole
            // run's value is read through pieces::at, which names the position when id is beyond
            // that row.
            const double e = to_f32(prefixes[p].logits[id]);
            const double y = pieces::at(std::span<const float>(position_logits[p]), id, what);
            // The first pair that fails the close rule ends the check with false.
            if (!pieces::close(y, e)) return false;
        }
    }
    return true;
}

}  // namespace

Value ch21(const Ctx& ctx, const std::vector<uint32_t>& ids, const std::vector<Prefix>& prefixes,
           const Rows& position_logits, const Rows& table_rows, Value& verify) {
    // fixed is the prompt ids plus rows 0 and V - 1, added only when the table has rows. For
    // example, ids {5, 9, 5} with V = 32000 give {0, 5, 9, 31999}.
    const uint64_t V = table_rows.size();
    std::vector<uint64_t> fixed(ids.begin(), ids.end());
    fixed.push_back(0);
    if (V > 0) fixed.push_back(V - 1);
    fixed = sorted_unique(std::move(fixed));

    // Each position's scans of its whole vocabulary of logits, side by side: its best five, its
    // smallest and largest logit, and its largest difference from the whole run's logits.
    std::vector<std::vector<size_t>> tops(prefixes.size());
    std::vector<std::pair<double, double>> ranges(prefixes.size());
    // A difference exists only for positions that both runs cover, so
    // "causal_logits_max_abs_by_pos" may be shorter than "positions".
    std::vector<double> differences(std::min(prefixes.size(), position_logits.size()));
    // Each call writes only slot p of tops, ranges and differences, all sized beforehand.
    each(prefixes.size(), [&](size_t p) {
        const auto& L = prefixes[p].logits;
        tops[p] = rank(L, 5);
        // Starting at +inf and -inf lets the first logit set both bounds. Empty logits leave the
        // infinities, and a NaN never replaces either bound.
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (double x : L) {
            if (x < lo) lo = x;
            if (x > hi) hi = x;
        }
        ranges[p] = {lo, hi};
        if (p < differences.size()) differences[p] = pieces::largest_difference(L, position_logits[p]);
    });
    // extra keeps top-five ids not already in fixed. fixed and extra are disjoint, so the sorted
    // drawn holds each id once.
    std::vector<uint64_t> extra;
    for (const auto& top : tops)
        for (size_t id : top)
            if (!std::binary_search(fixed.begin(), fixed.end(), id)) extra.push_back(id);
    extra = sorted_unique(std::move(extra));
    std::vector<uint64_t> drawn = fixed;
    drawn.insert(drawn.end(), extra.begin(), extra.end());
    std::sort(drawn.begin(), drawn.end());

    verify["ch21_causal"] = causal(prefixes, tops, position_logits);

    Value positions = Value::array();
    for (size_t p = 0; p < prefixes.size(); ++p) {
        const auto& L = prefixes[p].logits;
        const std::string what = "their forward's logits at position " + std::to_string(p);
        Value pos = Value::object();
        pos["pos"] = static_cast<uint64_t>(p);
        // ids.at throws when there are more prefixes than prompt ids.
        pos["token"] = pieces::token(ctx, ids.at(p));
        // The number of prompt tokens that this prefix run saw.
        pos["n"] = static_cast<uint64_t>(p + 1);
        pos["ms"] = prefixes[p].ms;
        Value at = Value::array();
        // Entry i of "at" is this position's logit for drawn[i], matching out["rows"].
        for (uint64_t id : drawn) at.push_back(round(5, pieces::at(L, id, what)));
        pos["at"] = std::move(at);
        Value top = Value::array();
        for (size_t id : tops[p]) top.push_back(pieces::scored(ctx, id, "logit", L[id], 5));
        pos["top"] = std::move(top);
        pos["min"] = round(5, ranges[p].first);
        pos["max"] = round(5, ranges[p].second);
        // The last position has no following prompt id, so only earlier positions get "next". Its
        // rank is that of the true next id among this prefix's logits.
        if (p + 1 < ids.size()) {
            const uint32_t m = ids[p + 1];
            Value next = pieces::scored(ctx, m, "logit", pieces::at(L, m, what), 5);
            next["rank"] = pieces::rank_of(L, m);
            pos["next"] = std::move(next);
        }
        positions.push_back(std::move(pos));
    }

    Value by_pos = Value::array();
    for (double d : differences) by_pos.push_back(d);
    Value checks = Value::object();
    checks["rows_0_31999_byte_identical"] = same_bits(table_rows);
    checks["causal_logits_max_abs_by_pos"] = std::move(by_pos);

    Value provenance = Value::object();
    provenance["logits"] = "their forward (parts.json) on ids[:p+1]; stored to 5 decimals";
    provenance["ms"] = "wall time of that forward call, process start included";
    provenance["rank"] = "app: 1 + the number of ids ranked above it (ties by id) on their logits";
    provenance["checks"] =
        "app arithmetic on their parts' outputs (forward, rmsnorm on the shared chain's rows) and "
        "the kernel's embed / weight / matmul";

    Value out = Value::object();
    // rows is the union of rows_fixed and rows_tops, in ascending order.
    out["rows"] = drawn;
    out["rows_fixed"] = fixed;
    out["rows_tops"] = extra;
    out["positions"] = std::move(positions);
    out["checks"] = std::move(checks);
    out["provenance"] = std::move(provenance);
    return out;
}

}  // namespace transformer_kolu::viz::data::ch2
