/*
 * Checks a command's JSON answer against a golden case and builds the lines that explain a
 * failure. compare_case picks one of four rules by tolerance kind: exact compares each golden key,
 * close walks nested number arrays within a tolerance, logits checks length, argmax, top five and
 * probe points, and generate compares token lists. Each rule stops at the first failing field and
 * returns a Failure with its field, an optional index and its lines, or nullopt when the answer
 * passes. The helpers at the end format those lines and are shared by the rules.
 */
#include "compare.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <limits>

#include "qent_core/math.hpp"
#include "qent_core/parts.hpp"
#include "qent_core/text.hpp"

namespace transformer_kolu::compare {

namespace json = qent_core::json;
namespace text = qent_core::text;
using qent_core::err;
using qent_core::Result;

// The index is required here, for a failure tied to one position of a list; `one` below takes an
// optional index and a single line.
Failure Failure::make(std::string field, uint64_t index, std::vector<std::string> lines) {
    return Failure{index, std::move(field), std::move(lines)};
}

Failure Failure::one(std::string field, std::optional<uint64_t> index, std::string line) {
    return Failure{index, std::move(field), {std::move(line)}};
}

namespace {

// Starts every message that blames the golden case rather than the answer.
const char* const MALFORMED = "the golden case is malformed — ";

using qent_core::json::member;

const char* kind_word(const Value& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "a boolean";
    if (v.is_number()) return "a number";
    if (v.is_string()) return "a string";
    if (v.is_array()) return "an array";
    return "an object";
}

// An id is a non-negative JSON integer as json::is_uint decides; id_value reads it and falls back
// to 0 for a value that is not an id, which callers rule out first.
bool is_id(const Value& v) { return json::is_uint(v); }

uint64_t id_value(const Value& v) { return json::as_u64(v).value_or(0); }

// A non-number turns into NaN, which fails every comparison in within.
double number(const Value& v) {
    return json::as_f64(v).value_or(std::numeric_limits<double>::quiet_NaN());
}

std::string compact(const Value& v) { return json::to_string(v); }

// Plain decimal of a double, "nan" for NaN.
std::string plain(double x) { return std::isnan(x) ? std::string("nan") : text::display_f64(x); }

std::string str(uint64_t x) { return std::to_string(x); }

// Decimal text of a widened count (one above the largest u64 stays exact).
std::string wide_str(unsigned __int128 x) {
    // Example: 2^64, the need for an id of 2^64-1, prints as 18446744073709551616, which no
    // uint64_t holds. Digits come least significant first and are inserted at the front.
    if (x == 0) return "0";
    std::string s;
    while (x > 0) {
        s.insert(s.begin(), char('0' + unsigned(x % 10)));
        x /= 10;
    }
    return s;
}

std::string pad_right(const std::string& s, size_t width) {
    // Widths go by text::char_count rather than byte size; text already at or past the width comes
    // back unchanged.
    size_t n = text::char_count(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

std::string pad_left(const std::string& s, size_t width) {
    size_t n = text::char_count(s);
    return n >= width ? s : std::string(width - n, ' ') + s;
}

// A key whose integer order is the total order of doubles (-NaN < -inf < ... < -0 < +0 < ... < NaN).
int64_t total_key(double x) {
    // Example: +0.0 has bits 0 and keeps key 0; -0.0 has only the sign bit set, and the mask
    // (every bit but the sign, built from the arithmetic shift) turns it into -1, so -0 sorts just
    // below +0 and larger negative magnitudes get smaller keys.
    int64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits ^ int64_t(uint64_t(bits >> 63) >> 1);
}

bool within(double y, double e, double rel, double abs) {
    // The bound has an absolute and a relative part: with e = 2, rel = 0.01 and abs = 0.001, any
    // finite y within 0.021 of 2 passes, while NaN and infinities never do.
    return std::isfinite(y) && std::fabs(y - e) <= abs + rel * std::fabs(e);
}

std::string id_list(const std::vector<uint64_t>& ids) {
    std::string s = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) s += ", ";
        s += str(ids[i]);
    }
    return s + "]";
}

// Equality of values nested inside arrays and objects: numbers compare in their stored form, so an
// integer never equals a double.
bool stored_equal(const Value& a, const Value& b) {
    // For integers of mixed signedness, a negative signed value never equals an unsigned one;
    // otherwise both are compared as uint64_t, so signed 5 equals unsigned 5.
    if (a.is_number_integer() && b.is_number_integer()) {
        bool au = a.is_number_unsigned(), bu = b.is_number_unsigned();
        if (au && bu) return a.get<uint64_t>() == b.get<uint64_t>();
        if (!au && !bu) return a.get<int64_t>() == b.get<int64_t>();
        int64_t s = au ? b.get<int64_t>() : a.get<int64_t>();
        uint64_t u = au ? a.get<uint64_t>() : b.get<uint64_t>();
        return s >= 0 && uint64_t(s) == u;
    }
    if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
    // An integer against a float, or a number against a non-number, is unequal here even when the
    // two hold the same value, as 1 and 1.0 do.
    if (a.is_number() || b.is_number()) return false;
    if (a.type() != b.type()) return false;
    if (a.is_null()) return true;
    if (a.is_boolean()) return a.get<bool>() == b.get<bool>();
    if (a.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!stored_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Objects match when they have the same size and each key of a has an equal value in b, so
        // member order doesn't matter.
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto jt = b.find(it.key());
            if (jt == b.end() || !stored_equal(it.value(), *jt)) return false;
        }
        return true;
    }
    return false;
}

// Top-level equality: two numbers are equal when equal as doubles.
bool values_equal(const Value& expected, const Value& actual) {
    // Only the outermost level relaxes: expected 1 and actual 1.0 pass here, but inside an array
    // they fail through stored_equal.
    if (expected.is_number() && actual.is_number()) return number(expected) == number(actual);
    return stored_equal(expected, actual);
}

bool is_id_list(const Value& v) {
    // An empty array is neither an id list nor a string list, so exact_rule compares it by plain
    // equality.
    if (!v.is_array() || v.empty()) return false;
    return std::all_of(v.begin(), v.end(), [](const Value& e) { return is_id(e); });
}

bool is_string_list(const Value& v) {
    if (!v.is_array() || v.empty()) return false;
    return std::all_of(v.begin(), v.end(), [](const Value& e) { return e.is_string(); });
}

// The strings of an array of strings exactly `n` long.
std::optional<std::vector<std::string>> pieces_of(const Value* v, size_t n) {
    // A null pointer, a wrong length or a non-string element gives nullopt, and the caller then
    // shows ids without labels.
    if (!v || !v->is_array() || v->size() != n) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(n);
    for (const Value& e : *v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Where two id lists part: the first differing position, else the common length.
std::optional<std::pair<Outcome, uint64_t>> parting(const std::vector<uint64_t>& expected,
                                                    const std::vector<uint64_t>& yours) {
    // Example: expected [4, 7, 9] against yours [4, 7] is Shorter at 2, against [4, 8, 9] Diverges
    // at 1, and against [4, 7, 9, 1] Longer at 3; equal lists give nullopt.
    size_t common = std::min(expected.size(), yours.size());
    for (size_t i = 0; i < common; ++i)
        if (expected[i] != yours[i]) return std::make_pair(Outcome::Diverges, uint64_t(i));
    if (expected.size() == yours.size()) return std::nullopt;
    return std::make_pair(yours.size() < expected.size() ? Outcome::Shorter : Outcome::Longer,
                          uint64_t(common));
}

std::string missing_key(std::string_view key) { return "missing key \"" + std::string(key) + "\""; }

// ---- exact ---------------------------------------------------------------------------------

std::optional<Failure> exact_id_list(const std::string& key, const Value& ev, const Value& av,
                                     const Value& expect, const Value& answer) {
    // is_id_list has already checked every expected element, so id_value reads each one as given.
    std::vector<uint64_t> expected;
    expected.reserve(ev.size());
    for (const Value& e : ev) expected.push_back(id_value(e));
    auto yours = ids_of(key, av);
    if (!yours.ok()) return std::move(yours).error();
    auto part = parting(expected, *yours);
    if (!part) return std::nullopt;
    auto [outcome, position] = *part;
    auto lines = parting_lines(key, expected, *yours, outcome, position);
    // The windows are added only when the golden carries a "pieces" list exactly as long as its
    // ids; the answer's own pieces label its window under the same rule, otherwise it shows bare
    // ids.
    if (auto labels = pieces_of(member(expect, "pieces"), expected.size())) {
        lines.push_back("  around it, expected  " + id_window(position, expected, &*labels));
        auto your_labels = pieces_of(member(answer, "pieces"), yours->size());
        lines.push_back("  around it, yours     " +
                        id_window(position, *yours, your_labels ? &*your_labels : nullptr));
    }
    return Failure::make(key, position, std::move(lines));
}

std::optional<Failure> exact_piece_list(const std::string& key, const Value& ev, const Value& av) {
    // The answer must be an array of strings before any comparison, so a wrong type is reported at
    // its own index rather than as a divergence.
    if (!av.is_array())
        return Failure::one(key, std::nullopt, key + ": expected an array, got " + kind_word(av));
    for (size_t i = 0; i < av.size(); ++i)
        if (!av[i].is_string())
            return Failure::one(key, i,
                                key + ": expected a string at index " + str(i) + ", got " + compact(av[i]));
    size_t n = ev.size(), m = av.size();
    for (size_t i = 0; i < std::min(n, m); ++i) {
        const auto& e = ev[i].get_ref<const std::string&>();
        const auto& a = av[i].get_ref<const std::string&>();
        if (e != a)
            return Failure::make(key, i,
                                 {key + ": diverges at index " + str(i), "  expected  " + compare::quoted(e),
                                  "  actual    " + compare::quoted(a),
                                  "  expected " + str(n) + " pieces, got " + str(m)});
    }
    // Pieces that all agree up to the shorter length fail only on count, with the index at the end
    // of the shorter list.
    if (n != m)
        return Failure::make(key, std::min(n, m),
                             {key + ": expected " + str(n) + " pieces, got " + str(m)});
    return std::nullopt;
}

std::optional<Failure> exact_rule(const Value& input, const Value& expect, const std::optional<Value>& meta,
                                  const Value& answer) {
    // An expect that is not an object has no keys to check and returns no failure.
    if (!expect.is_object()) return std::nullopt;
    // Each golden key is checked in the object's iteration order and the first failing key ends
    // the rule; keys the answer has beyond the golden's are ignored.
    for (auto it = expect.begin(); it != expect.end(); ++it) {
        const std::string& key = it.key();
        const Value& ev = it.value();
        const Value* av = member(answer, key);
        if (!av) return Failure::one(key, std::nullopt, missing_key(key));
        std::optional<Failure> f;
        // The golden value's shape picks the comparison: a non-empty list of ids, a non-empty list
        // of strings, or plain equality for anything else.
        if (is_id_list(ev)) {
            f = exact_id_list(key, ev, *av, expect, answer);
        } else if (is_string_list(ev)) {
            f = exact_piece_list(key, ev, *av);
        } else if (!values_equal(ev, *av)) {
            std::vector<std::string> lines{key + ": expected " + compact(ev) + ", got " + compact(*av)};
            // For a mismatched "id" the sampling draw is replayed from the input, which adds lines
            // only when the input holds everything walk_of_the_draw needs.
            if (key == "id")
                for (auto& l : walk_of_the_draw(input, ev, *av, meta)) lines.push_back(std::move(l));
            f = Failure{std::nullopt, key, std::move(lines)};
        }
        if (f) return f;
    }
    return std::nullopt;
}

// ---- close ---------------------------------------------------------------------------------

std::optional<Failure> close_rule(const Value& expect, const Value& answer, double rel, double abs) {
    if (!expect.is_object()) return std::nullopt;
    for (auto it = expect.begin(); it != expect.end(); ++it) {
        const std::string& key = it.key();
        const Value* av = member(answer, key);
        if (!av) return Failure::one(key, std::nullopt, missing_key(key));
        // Scan gathers the counts and the first mismatch across the whole nested value; walk
        // returns text only for a shape error, which ends the rule at once.
        Scan scan;
        std::vector<uint64_t> path;
        if (auto shape = walk(key, it.value(), *av, path, scan, rel, abs))
            return Failure::one(key, std::nullopt, std::move(*shape));
        if (scan.first) {
            const auto& first = *scan.first;
            auto lines = mismatch(key + ": first mismatch at " + first.location, first.actual, first.expected);
            // Example line: "3 of 4096 elements mismatched", counting every number compared under
            // this key.
            lines.push_back(str(scan.mismatched) + " of " + str(scan.compared) + " elements mismatched");
            return Failure::make(key, first.ordinal, std::move(lines));
        }
    }
    return std::nullopt;
}

// ---- logits --------------------------------------------------------------------------------

std::optional<Failure> logits_rule(const Value& expect, const Value& answer) {
    // The golden is validated first, so a malformed case is reported as such before the answer is
    // looked at.
    auto parsed = Reductions::parse(expect);
    if (!parsed.ok()) return std::move(parsed).error();
    const Reductions& r = *parsed;

    const Value* lv = member(answer, "logits");
    if (!lv) return Failure::one("logits", std::nullopt, missing_key("logits"));
    if (!lv->is_array())
        return Failure::one("logits", std::nullopt, std::string("logits: expected an array, got ") + kind_word(*lv));
    std::vector<double> logits;
    logits.reserve(lv->size());
    for (size_t i = 0; i < lv->size(); ++i) {
        const Value& e = (*lv)[i];
        // A null entry is reported as a value that is not finite, apart from other non-numbers,
        // which are reported by their kind.
        if (e.is_null())
            return Failure::one("logits", i,
                                "logits: index " + str(i) + " is not a finite number (" + compact(e) + ")");
        if (!e.is_number())
            return Failure::one("logits", i,
                                "logits: expected a number at index " + str(i) + ", got " + kind_word(e));
        logits.push_back(number(e));
    }
    const uint64_t count = logits.size();
    if (count == 0) return Failure::one("logits", std::nullopt, "logits: the array is empty");

    // len, when given, must match exactly; the message adds the vocabulary size because one logit
    // per id is expected.
    if (r.len && *r.len != count)
        return Failure{std::nullopt, "logits",
                       {"logits: length mismatch, expected exactly " + str(*r.len) + ", got " + str(count),
                        "  `forward` returns one logit per vocabulary id, and this model's vocabulary is " +
                            str(*r.len) + " ids (contract section 5.9)"}};

    // Widened so that an id of 2^64-1 needs 2^64 entries rather than wrapping to 0.
    unsigned __int128 need = 0;
    // need ends as one past the highest id the case names: argmax 7 with top5 ids up to 31999
    // gives need 32000, and 100 logits then fail with "at least 32000".
    auto need_id = [&need](uint64_t id) { need = std::max(need, (unsigned __int128)id + 1); };
    if (r.argmax) need_id(*r.argmax);
    for (auto& [id, v] : r.top5) need_id(id);
    for (auto& [id, v] : r.probe) need_id(id);
    if ((unsigned __int128)count < need)
        return Failure{std::nullopt, "logits",
                       {"logits: length mismatch, expected at least " + wide_str(need) + ", got " + str(count),
                        "  the golden reduces the whole vocabulary, so `logits` needs one entry per vocabulary "
                        "id (the highest this case names is " +
                            wide_str(need - 1) + ")"}};
    // From here every id the case names is below `count`.

    if (r.argmax) {
        // Strict > keeps the lowest index among equal maxima, so a tie goes to the earlier id.
        size_t best = 0;
        for (size_t i = 1; i < logits.size(); ++i)
            if (logits[i] > logits[best]) best = i;
        // The failure lines show both logits, so a near tie between the two ids is visible.
        if (best != *r.argmax)
            return Failure{std::nullopt, "argmax",
                           {"argmax: expected " + str(*r.argmax) + ", got " + str(best),
                            "  your logits[" + str(*r.argmax) + "] = " + plain(logits.at(*r.argmax)),
                            "  your logits[" + str(best) + "] = " + plain(logits[best])}};
    }

    if (!r.top5.empty()) {
        // k never exceeds the logit count, so the partial sort's middle iterator stays inside the
        // range.
        size_t k = std::min<size_t>(r.top5.size(), logits.size());
        std::vector<uint64_t> ranking(logits.size());
        for (size_t i = 0; i < ranking.size(); ++i) ranking[i] = i;
        // Descending in the total order of doubles, ties by ascending index: a strict total order,
        // so the first k of a partial sort are those of the full stable sort.
        auto before = [&logits](uint64_t a, uint64_t b) {
            int64_t ka = total_key(logits[a]), kb = total_key(logits[b]);
            if (ka != kb) return ka > kb;
            return a < b;
        };
        // Only the first k places are ordered; the rest of ranking is cut off next and compared to
        // nothing.
        std::partial_sort(ranking.begin(), ranking.begin() + k, ranking.end(), before);
        ranking.resize(k);
        // Ids are checked in rank order before any value, so a wrong ordering is reported as an id
        // mismatch even where the values would be within tolerance.
        for (size_t i = 0; i < k; ++i) {
            if (r.top5[i].first != ranking[i]) {
                std::vector<uint64_t> expected_ids;
                for (auto& [id, v] : r.top5) expected_ids.push_back(id);
                return Failure::make("top5", i,
                                     {"top5: id mismatch at index " + str(i), "  expected  " + str(r.top5[i].first),
                                      "  actual    " + str(ranking[i]), "  expected ids  " + id_list(expected_ids),
                                      "  your ids      " + id_list(ranking)});
            }
        }
        // Values are read at the golden's ids, which by now match yours, and compared under
        // runner's fixed logits tolerances.
        for (size_t i = 0; i < r.top5.size(); ++i) {
            auto [id, e] = r.top5[i];
            double y = logits.at(id);
            if (!within(y, e, runner::LOGITS_REL, runner::LOGITS_ABS))
                return Failure::make("top5", i,
                                     mismatch("top5: value mismatch at index " + str(i) + " (id " + str(id) + ")",
                                              Value(y), e));
        }
    }

    if (!r.probe.empty()) {
        uint64_t bad = 0;
        std::optional<size_t> first;
        // Every probe point is checked so the count covers them all, while the lines show only the
        // first one that fails.
        for (size_t j = 0; j < r.probe.size(); ++j) {
            auto [id, e] = r.probe[j];
            if (!within(logits.at(id), e, runner::LOGITS_REL, runner::LOGITS_ABS)) {
                ++bad;
                if (!first) first = j;
            }
        }
        if (bad > 0) {
            auto [id, e] = r.probe[*first];
            const uint64_t n = r.probe.size();
            auto lines = mismatch("probe: first mismatch at vocabulary index " + str(id) + " (probe " +
                                      str(*first) + " of " + str(n) + ")",
                                  Value(logits.at(id)), e);
            lines.push_back(str(bad) + " of " + str(n) + " probe points mismatched");
            // The index recorded is the vocabulary id, not the probe's position.
            return Failure::make("probe", id, std::move(lines));
        }
    }
    return std::nullopt;
}

// ---- generate ------------------------------------------------------------------------------

std::optional<Failure> generate_rule(const Value& expect, const std::optional<Value>& meta, const Value& answer) {
    const Value* ev = member(expect, "tokens");
    // The golden must hold an array of ids, where an empty one is allowed; otherwise the case is
    // blamed as malformed.
    bool ok = ev && ev->is_array() &&
              std::all_of(ev->begin(), ev->end(), [](const Value& e) { return is_id(e); });
    if (!ok)
        return Failure::one("golden", std::nullopt,
                            std::string(MALFORMED) + "its expected \"tokens\" are not an array of token ids");
    std::vector<uint64_t> expected;
    for (const Value& e : *ev) expected.push_back(id_value(e));

    const Value* av = member(answer, "tokens");
    if (!av) return Failure::one("tokens", std::nullopt, missing_key("tokens"));
    auto yours = ids_of("tokens", *av);
    if (!yours.ok()) return std::move(yours).error();

    auto part = parting(expected, *yours);
    if (!part) return std::nullopt;
    auto [outcome, position] = *part;
    auto lines = parting_lines("tokens", expected, *yours, outcome, position);
    // The first line gets a hint about the loop: Shorter means the answer stopped before the
    // golden did, Longer that it went on past it.
    if (outcome == Outcome::Shorter) {
        lines[0] += ", so your loop stops early";
    } else if (outcome == Outcome::Longer) {
        lines[0] += ", so your loop runs on past the end";
        lines.push_back("  the stop token is not emitted, and a case can end before max_new (contract section 5.11)");
    }
    // Meta fields are optional; each line is added only when its field is present with the right
    // type.
    if (meta) {
        const Value* m = member(*meta, "min_margin");
        if (m && m->is_number()) {
            std::string line = "  tightest greedy margin in this case: " + plain(number(*m));
            const Value* step = member(*meta, "margin_step");
            if (step && is_id(*step)) line += " at step " + str(id_value(*step));
            const Value* runner_up = member(*meta, "margin_runner_up");
            if (runner_up && is_id(*runner_up)) line += " (runner-up id " + str(id_value(*runner_up)) + ")";
            lines.push_back(std::move(line));
        }
        const Value* stopped = member(*meta, "stopped_on");
        if (stopped && stopped->is_string())
            lines.push_back("  this case ends on its own at " + stopped->get<std::string>());
        const Value* t = member(*meta, "text");
        if (t && t->is_string()) lines.push_back("  expected text: " + text::debug_quoted(t->get<std::string>()));
    }
    return Failure::make("tokens", position, std::move(lines));
}

// A pair list of a logits case ("top5", "probe").
std::optional<Failure> pairs_of(const Value& expect, const char* key, std::vector<std::pair<uint64_t, double>>& out) {
    // An absent key adds nothing and is no error; a present one must be an array of [id, number]
    // pairs, appended to out in order.
    const Value* v = member(expect, key);
    if (!v) return std::nullopt;
    if (!v->is_array())
        return Failure::one("golden", std::nullopt, std::string(MALFORMED) + "its " + key + " is not an array");
    for (const Value& e : *v) {
        if (!e.is_array() || e.size() != 2 || !is_id(e[0]) || !e[1].is_number())
            return Failure::one("golden", std::nullopt,
                                std::string(MALFORMED) + "a " + key + " entry is not an [id, value] pair");
        out.emplace_back(id_value(e[0]), number(e[1]));
    }
    return std::nullopt;
}

}  // namespace

Result<std::vector<uint64_t>, Failure> ids_of(std::string_view field, const Value& value) {
    std::string f(field);
    // The error Failure carries the index of the first bad element, so the report can point at it.
    if (!value.is_array()) return err(Failure::one(f, std::nullopt, f + ": expected an array, got " + kind_word(value)));
    std::vector<uint64_t> ids;
    ids.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (!is_id(value[i]))
            return err(Failure::one(f, i,
                                    f + ": expected an integer token id at index " + str(i) + ", got " +
                                        compact(value[i])));
        ids.push_back(id_value(value[i]));
    }
    return ids;
}

Result<Reductions, Failure> Reductions::parse(const Value& expect) {
    Reductions r;
    // One loop reads both single-id fields; slot points at the optional in r to fill, and either
    // field may be absent.
    for (auto [key, what, slot] : {std::tuple{"len", "a count", &r.len}, std::tuple{"argmax", "a vocabulary id", &r.argmax}}) {
        const Value* v = member(expect, key);
        if (!v) continue;
        if (!is_id(*v))
            return err(Failure::one("golden", std::nullopt,
                                    std::string(MALFORMED) + "its " + key + " is not " + what));
        *slot = id_value(*v);
    }
    if (auto f = pairs_of(expect, "top5", r.top5)) return err(std::move(*f));
    if (auto f = pairs_of(expect, "probe", r.probe)) return err(std::move(*f));
    return r;
}

std::optional<std::string> walk(std::string_view key_view, const Value& expected, const Value& actual,
                                std::vector<uint64_t>& path, Scan& scan, double rel, double abs) {
    const std::string key(key_view);
    // at_part is empty at the top level, so a bare number mismatch reads "key: expected a number,
    // got ..." with no location.
    auto at_part = [&path]() { return path.empty() ? std::string() : " at " + location(path); };
    if (expected.is_number()) {
        const double e = number(expected);
        bool matched;
        // A null counts as a mismatched element and the scan goes on; any other non-number is a
        // shape error that ends the walk.
        if (actual.is_null()) {
            matched = false;
        } else if (actual.is_number()) {
            matched = within(number(actual), e, rel, abs);
        } else {
            return key + ": expected a number" + at_part() + ", got " + kind_word(actual);
        }
        if (!matched) {
            // Only the first mismatch is kept, with its location and its ordinal, the number of
            // elements compared before it in depth-first order.
            if (!scan.first) scan.first = Scan::First{location(path), scan.compared, e, actual};
            ++scan.mismatched;
        }
        ++scan.compared;
        return std::nullopt;
    }
    if (expected.is_array()) {
        std::string prefix;
        // The prefix names the array being compared: nothing at the top, " row 2" one level down,
        // and the full location deeper.
        if (path.size() == 1)
            prefix = " row " + str(path[0]);
        else if (path.size() >= 2)
            prefix = " " + location(path);
        if (!actual.is_array())
            return key + ": expected an array" + (prefix.empty() ? "" : " at" + prefix) + ", got " + kind_word(actual);
        if (actual.size() != expected.size())
            return key + ":" + prefix + (prefix.empty() ? "" : ":") + " length mismatch, expected " +
                   str(expected.size()) + ", got " + str(actual.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            // path holds the indices from the top down to this element; it is pushed and popped
            // around each child so it matches the depth of the recursion.
            path.push_back(i);
            auto shape = walk(key, expected[i], actual[i], path, scan, rel, abs);
            path.pop_back();
            if (shape) return shape;
        }
        return std::nullopt;
    }
    // The golden may hold only numbers and arrays of them; anything else is blamed on the case.
    return key + ": " + MALFORMED + compact(expected) + at_part() + " is not a number";
}

std::optional<Failure> compare_case(const runner::Tolerance& tolerance, const Value& input, const Value& expect,
                                    const std::optional<Value>& meta, const Value& answer) {
    // Only Close uses the rel and abs fields of the tolerance; the other rules take theirs from
    // elsewhere or need none.
    switch (tolerance.kind) {
        case runner::ToleranceKind::Exact:
            return exact_rule(input, expect, meta, answer);
        case runner::ToleranceKind::Close:
            return close_rule(expect, answer, tolerance.rel, tolerance.abs);
        case runner::ToleranceKind::Logits:
            return logits_rule(expect, answer);
        case runner::ToleranceKind::Generate:
            return generate_rule(expect, meta, answer);
    }
    return std::nullopt;
}

// ---- Explanation lines ---------------------------------------------------------------------

std::string exponential(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[64];
    // "%.6e" gives, for example, 1.234500e+03; the exponent is re-read as an int, so the result is
    // 1.234500e3, without the plus sign or leading zeros.
    std::snprintf(buf, sizeof buf, "%.6e", x);
    std::string s(buf);
    auto e = s.find('e');
    if (e == std::string::npos) return s;
    int exp = std::atoi(s.c_str() + e + 1);
    return s.substr(0, e) + "e" + std::to_string(exp);
}

std::vector<std::string> mismatch(std::string_view headline, const Value& actual, double e) {
    std::vector<std::string> lines;
    lines.emplace_back(headline);
    lines.push_back("  expected  " + plain(e));
    // An actual that isn't a number leaves a as NaN, so absdiff and reldiff print as nan.
    double a = std::numeric_limits<double>::quiet_NaN();
    if (actual.is_number()) {
        a = number(actual);
        lines.push_back("  actual    " + plain(a));
    } else {
        std::string shown = actual.is_null() ? std::string("null") : compact(actual);
        lines.push_back("  actual    " + pad_right(shown, 14) + " <-- not a finite number");
    }
    double absdiff = std::fabs(a - e);
    lines.push_back("  absdiff   " + exponential(absdiff));
    // With an expected value of 0, the relative difference is taken as infinite.
    double rel = e != 0.0 ? absdiff / std::fabs(e) : std::numeric_limits<double>::infinity();
    lines.push_back("  reldiff   " + exponential(rel));
    return lines;
}

std::string location(const std::vector<uint64_t>& path) {
    // Examples: [3] gives "index 3", [1, 2] gives "row 1, index 2", and [1, 2, 3] gives "index
    // [1][2][3]".
    if (path.size() == 1) return "index " + str(path[0]);
    if (path.size() == 2) return "row " + str(path[0]) + ", index " + str(path[1]);
    std::string s = "index ";
    for (uint64_t i : path) s += "[" + str(i) + "]";
    return s;
}

std::string quoted(std::string_view t) {
    std::string out;
    // Writes t as a JSON string literal, quotes included.
    json::write_string(out, t);
    return out;
}

std::vector<std::string> parting_lines(std::string_view field_view, const std::vector<uint64_t>& expected,
                                       const std::vector<uint64_t>& yours, Outcome outcome, uint64_t position) {
    const std::string field(field_view);
    const std::string n = str(expected.size()), m = str(yours.size());
    switch (outcome) {
        case Outcome::Diverges: {
            // id_at prints "-" for a position past the end of a list.
            auto id_at = [position](const std::vector<uint64_t>& ids) {
                return position < ids.size() ? str(ids[position]) : std::string("-");
            };
            return {field + ": diverges at index " + str(position), "  expected  " + id_at(expected),
                    "  actual    " + id_at(yours), "  expected " + n + " ids, got " + m};
        }
        case Outcome::Shorter:
            // Shorter and Longer mean the shorter list is a prefix of the other, which these
            // messages state.
            return {field + ": expected " + n + " ids, got " + m + " — every id you produced is right"};
        case Outcome::Longer:
            return {field + ": expected " + n + " ids, got " + m + " — the expected ids are all there"};
    }
    return {};
}

std::string id_window(uint64_t p, const std::vector<uint64_t>& ids, const std::vector<std::string>* labels) {
    const uint64_t len = ids.size();
    // The window spans two ids before p and two after: for p = 5 in ten ids it shows indices 3 to
    // 7, with "…" on both sides since ids lie before and after it.
    const uint64_t start = p < 2 ? 0 : p - 2;
    // p + 3 saturates at the largest uint64_t instead of wrapping.
    const uint64_t after = p > std::numeric_limits<uint64_t>::max() - 3 ? std::numeric_limits<uint64_t>::max() : p + 3;
    const uint64_t end = std::min(len, after);
    std::string s = p >= 3 ? "… " : "";
    for (uint64_t i = start; i < end; ++i) {
        if (i > start) s += " · ";
        s += str(ids[i]);
        // A label is added only where labels holds an entry for that index.
        if (labels && i < labels->size()) s += " " + compare::quoted((*labels)[i]);
    }
    if (after < len) s += " …";
    return s;
}

// Rebuilds a top-k draw from the case input to show which segment u fell in and which rows hold
// the expected id and yours.
std::vector<std::string> walk_of_the_draw(const Value& input, const Value& expected, const Value& yours,
                                          const std::optional<Value>& meta) {
    const Value* lv = member(input, "logits");
    // Each failed input check returns no lines, so the failure keeps only its headline: logits
    // must all be finite numbers, top_k a positive id, temperature (default 1) finite and
    // positive, and u within [0, 1).
    if (!lv || !lv->is_array() || lv->empty()) return {};
    std::vector<float> logits;
    logits.reserve(lv->size());
    for (const Value& e : *lv) {
        if (!e.is_number()) return {};
        float f = float(number(e));
        if (!std::isfinite(f)) return {};
        logits.push_back(f);
    }
    const Value* kv = member(input, "top_k");
    if (!kv || !is_id(*kv) || id_value(*kv) == 0) return {};
    const uint64_t top_k = id_value(*kv);
    float t = 1.0f;
    if (const Value* tv = member(input, "temperature")) {
        if (!tv->is_number()) return {};
        t = float(number(*tv));
        if (!std::isfinite(t) || !(t > 0.0f)) return {};
    }
    const Value* uv = member(input, "u");
    if (!uv || !uv->is_number()) return {};
    const float u = float(number(*uv));
    if (!(u >= 0.0f && u < 1.0f)) return {};

    std::vector<float> quotients(logits.size());
    for (size_t i = 0; i < logits.size(); ++i) {
        quotients[i] = logits[i] / t;
        if (!std::isfinite(quotients[i])) return {};
    }
    // top_k is clamped to size_t so that a large value can't wrap where size_t is narrower than 64
    // bits.
    const size_t k = top_k > std::numeric_limits<size_t>::max() ? std::numeric_limits<size_t>::max() : size_t(top_k);
    Walk w;
    w.kept = qent_core::parts::sample_top_k(quotients.data(), quotients.size(), k);
    if (w.kept.empty()) return {};
    std::vector<float> probs;
    probs.reserve(w.kept.size());
    for (uint32_t id : w.kept) probs.push_back(quotients.at(id));
    // Softmax runs over the kept ids' scaled logits alone, so the probabilities sum to about 1
    // across the kept set only.
    qent_core::math::softmax(probs.data(), probs.size());
    float s = 0.0f;
    // Segments are the running sums: probabilities 0.5, 0.3 and 0.2 give [0, 0.5), [0.5, 0.8) and
    // [0.8, 1).
    for (float p : probs) {
        float next = p + s;
        w.segments.emplace_back(s, next);
        s = next;
    }
    const size_t n = w.kept.size();
    // u falls in the first segment whose upper end exceeds it, so u = 0.6 lands in the second
    // segment above; if no upper end exceeds u, the last row is taken.
    size_t u_row = n - 1;
    for (size_t i = 0; i < n; ++i)
        if (w.segments[i].second > u) {
            u_row = i;
            break;
        }
    auto position_of = [&w](const Value& v) -> std::optional<size_t> {
        if (!is_id(v)) return std::nullopt;
        uint64_t id = id_value(v);
        for (size_t i = 0; i < w.kept.size(); ++i)
            if (w.kept[i] == id) return i;
        return std::nullopt;
    };
    const auto expected_pos = position_of(expected);
    const auto your_pos = position_of(yours);

    std::vector<std::string> lines;
    lines.push_back("  u " + text::display_f32(u) + ": top_k " + str(n) + " of " + str(logits.size()) +
                    " logits at temperature " + text::display_f32(t) +
                    " keeps these ids, high → low, with their segments of the running sum");

    std::vector<size_t> shown;
    // Eight or fewer kept ids are all shown; a longer list shows the first two, the last, and the
    // expected row, your row and the u row, each with its neighbours, sorted and without
    // duplicates.
    if (n < 9) {
        for (size_t i = 0; i < n; ++i) shown.push_back(i);
    } else {
        shown = {0, 1, n - 1};
        for (auto centre : {expected_pos, your_pos, std::optional<size_t>(u_row)}) {
            if (!centre) continue;
            if (*centre > 0) shown.push_back(*centre - 1);
            shown.push_back(*centre);
            if (*centre + 1 < n) shown.push_back(*centre + 1);
        }
        std::sort(shown.begin(), shown.end());
        shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
    }
    for (size_t j = 0; j < shown.size(); ++j) {
        const size_t i = shown[j];
        // A jump in the shown indices is marked by a "…" line.
        if (j > 0 && i != shown[j - 1] + 1) lines.push_back(std::string(10, ' ') + "…");
        std::string row = "    " + pad_left(str(w.kept[i]), 6) + "  [" + text::display_f32(w.segments[i].first) +
                          ", " + text::display_f32(w.segments[i].second) + ")";
        std::vector<std::string> labels;
        if (i == u_row) labels.push_back("u falls here");
        if (expected_pos == i) labels.push_back("the expected id");
        if (your_pos == i) labels.push_back("your id");
        if (labels.empty()) {
            lines.push_back(std::move(row));
        } else {
            std::string joined;
            for (size_t l = 0; l < labels.size(); ++l) joined += (l ? ": " : "") + labels[l];
            // Labelled rows are padded to one width so the arrows line up; several labels on one
            // row are joined with ": ".
            lines.push_back(pad_right(row, 36) + " <-- " + joined);
        }
    }
    // An id outside the kept set gets its own line, since no row could carry its label.
    if (is_id(yours) && !your_pos)
        lines.push_back("  your id " + str(id_value(yours)) + " is not among the " + str(n) + " kept ids");
    if (meta) {
        const Value* g = member(*meta, "min_boundary_gap");
        if (g && g->is_number())
            lines.push_back("  u sits at least " + plain(number(*g)) +
                            " from every boundary, so rounding cannot move it into another segment");
    }
    return lines;
}

}  // namespace transformer_kolu::compare
