// Coverage, the JSON forms of a scan and the readability measures, all computed from a Scan.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "marks.hpp"
#include "marks_text.hpp"

namespace transformer_kolu::marks {
using namespace text;
using qent_core::json::Value;

namespace {

// How a fallback region was found; null for marked regions, so their JSON "fallback" is null.
const char* fallback_word(Kind k) {
    switch (k) {
        case Kind::Window: return "window";
        case Kind::Script: return "script";
        case Kind::Marked: break;
    }
    return nullptr;
}

// A JSON array of the strings, in the same order.
Value strings(const std::vector<std::string>& v) {
    Value a = Value::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

// JSON null when there is no index.
Value optional_index(const std::optional<size_t>& i) { return i ? Value(static_cast<uint64_t>(*i)) : Value(); }

}  // namespace

// ---- Coverage --------------------------------------------------------------------------------

Coverage Scan::coverage() const {
    Coverage c;
    // Only marked regions count: a region found by a window or stood in for by a script is still
    // listed as missing.
    for (std::string_view name : REGION_NAMES) {
        auto it = regions.find(std::string(name));
        if (it == regions.end() || it->second.kind != Kind::Marked) c.missing.emplace_back(name);
    }
    // Tags are checked in all_tags() order, so missing_tags keeps chapter order.
    for (Tag t : all_tags())
        if (!tag_found(regions, t.first, t.second)) c.missing_tags.push_back(tag_text(t.first, t.second));
    // Found counts are the totals minus the missing: 3 missing regions give 12 of 15.
    c.regions_found = c.regions_total - c.missing.size();
    c.tags_found = c.tags_total - c.missing_tags.size();
    return c;
}

Value to_json(const Coverage& c) {
    Value v = Value::object();
    v["missing"] = strings(c.missing);
    v["missing_tags"] = strings(c.missing_tags);
    v["regions_found"] = c.regions_found;
    v["regions_total"] = c.regions_total;
    v["tags_found"] = c.tags_found;
    v["tags_total"] = c.tags_total;
    return v;
}

Value Scan::marks_json() const {
    Coverage c = coverage();
    Value v = Value::object();
    // The same counts as "found/total" strings, e.g. "12/15" and "40/46".
    v["regions"] = std::to_string(c.regions_found) + "/" + std::to_string(c.regions_total);
    v["tags"] = std::to_string(c.tags_found) + "/" + std::to_string(c.tags_total);
    v["missing"] = strings(c.missing);
    v["missing_tags"] = strings(c.missing_tags);
    v["warnings"] = strings(warnings);
    return v;
}

// ---- Region and script JSON ------------------------------------------------------------------

Value page_region_json(const Region& r) {
    Value v = Value::object();
    v["path"] = r.path;
    v["line"] = static_cast<uint64_t>(r.line);
    v["code"] = strings(r.code);
    Value flags = Value::array();
    for (bool b : r.comment) flags.push_back(b);
    v["comment_only"] = std::move(flags);
    Value tags = Value::object();
    // Line indices become decimal string keys, e.g. index 3 gives "3"; lines without tags have no
    // key.
    for (const auto& [i, texts] : r.tags) tags[std::to_string(i)] = strings(texts);
    v["tags"] = std::move(tags);
    v["open"] = r.open;
    // sig and ret are null when the region has no such line.
    v["sig"] = optional_index(r.sig);
    v["ret"] = optional_index(r.ret);
    const char* fb = fallback_word(r.kind);
    v["fallback"] = fb ? Value(fb) : Value();
    // Only window regions are marked approximate.
    v["approximate"] = r.kind == Kind::Window;
    return v;
}

Value page_script_json(const Script& s) {
    Value v = Value::object();
    v["path"] = s.path;
    v["line"] = static_cast<uint64_t>(s.line);
    v["code"] = strings(s.lines);
    return v;
}

Value report_region_json(const Region& r) {
    // The tags of all lines are merged and deduplicated by the set, which also sorts them:
    // ["03.1", "03.2"] and ["03.1"] give ["03.1", "03.2"].
    std::set<std::string> all;
    for (const auto& [i, texts] : r.tags) all.insert(texts.begin(), texts.end());
    Value v = Value::object();
    v["path"] = r.path;
    v["start"] = static_cast<uint64_t>(r.line);
    v["tags"] = strings(std::vector<std::string>(all.begin(), all.end()));
    const char* fb = fallback_word(r.kind);
    v["fallback"] = fb ? Value(fb) : Value();
    return v;
}

// ---- Readability -----------------------------------------------------------------------------

Value to_json(const FnLines& f) {
    Value v = Value::object();
    v["max"] = f.max;
    v["median"] = f.median;
    return v;
}

Value to_json(const Readability& r) {
    Value v = Value::object();
    v["fn_lines"] = to_json(r.fn_lines);
    v["golden_refs"] = r.golden_refs;
    v["lib_io"] = r.lib_io;
    v["magic"] = r.magic;
    v["order_tau"] = r.order_tau;
    v["plumbing"] = r.plumbing;
    v["why_lang"] = r.why_lang;
    return v;
}

namespace {

// A numeric literal counts as magic when it equals one of these within a relative 1e-9.
constexpr std::array<double, 6> MAGIC_VALUES = {288, 48, 768, 32000, 0.00001, 10000};
constexpr std::array<std::string_view, 22> IO_WORDS = {
    "print",   "stdin",   "puts",    "gets",     "echo",     "say",      "printf",    "eprint",
    "putstr",  "stdout",  "stderr",  "println",  "fprintf",  "writeln",  "console",   "getline",
    "eprintln", "putstrln", "readline", "read_line", "fgets", "scanf"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Lines that are neither blank nor start with a comment leader; lines inside a block comment that
// do not start with a leader still count.
size_t code_lines(const Lines& lines) {
    size_t n = 0;
    for (const auto& l : lines) {
        std::string_view t = trim_start(l);
        if (!t.empty() && !opener_at(t)) ++n;
    }
    return n;
}

// Calls f with every maximal run of ASCII letters, digits and "_".
template <class F>
void for_words(std::string_view s, F&& f) {
    // Non-ASCII bytes and punctuation separate words: "foo_bar2(x)" gives "foo_bar2" and "x".
    for (size_t i = 0; i < s.size();) {
        if (!is_ascii_word(s[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < s.size() && is_ascii_word(s[i])) ++i;
        f(s.substr(start, i - start));
    }
}

// Counts the literals in code that equal a MAGIC_VALUES entry.
size_t magic_in(std::string_view code) {
    size_t count = 0;
    for (size_t i = 0; i < code.size();) {
        if (!is_digit(code[i])) {
            ++i;
            continue;
        }
        // A digit preceded by a word character, as in "x288", belongs to an identifier and is
        // skipped one byte at a time.
        if (auto prev = cp_before(code, i); prev && is_word_char(*prev)) {
            ++i;
            continue;
        }
        // The literal is digits and "_", then a fraction only when a digit follows the dot, then
        // an exponent only when digits follow the optional sign: "1e-5" is one literal, while in
        // "1e" the "e" is left out.
        size_t start = i;
        while (i < code.size() && (is_digit(code[i]) || code[i] == '_')) ++i;
        if (i + 1 < code.size() && code[i] == '.' && is_digit(code[i + 1])) {
            ++i;
            while (i < code.size() && (is_digit(code[i]) || code[i] == '_')) ++i;
        }
        if (i < code.size() && (code[i] == 'e' || code[i] == 'E')) {
            size_t j = i + 1;
            if (j < code.size() && (code[j] == '+' || code[j] == '-')) ++j;
            if (j < code.size() && is_digit(code[j])) {
                while (j < code.size() && is_digit(code[j])) ++j;
                i = j;
            }
        }
        std::string_view lit = code.substr(start, i - start);
        // Word characters glued after the literal are consumed so they are not rescanned: in
        // "0x288" the literal is "0" and "288" is never examined, while "288px" still counts 288.
        while (i < code.size()) {  // identifier characters glued to the literal
            size_t k = i;
            if (!is_word_char(next_char(code, k))) break;
            i = k;
        }
        // Literals with digit separators, such as "32_000", are never counted.
        if (lit.find('_') != std::string_view::npos) continue;
        double x = 0;
        // from_chars must parse the whole literal as a double; "10000.0" then equals 10000 and
        // counts.
        auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), x);
        if (ec != std::errc() || p != lit.data() + lit.size()) continue;
        for (double v : MAGIC_VALUES)
            if (std::fabs(x - v) <= v * 1e-9) {
                ++count;
                break;
            }
    }
    return count;
}

// I/O words match the list case-insensitively, so "PrintLn" counts; event-style names count too:
// an "on_" prefix with more after it, "on" followed by an uppercase letter as in "onToken" but not
// "one", or "callback" or "hook" anywhere in any case.
bool io_word(std::string_view w) {
    std::string low = ascii_lower(w);
    if (std::find(IO_WORDS.begin(), IO_WORDS.end(), low) != IO_WORDS.end()) return true;
    if (w.size() > 3 && w.substr(0, 3) == "on_") return true;
    if (w.size() > 2 && w.substr(0, 2) == "on" && w[2] >= 'A' && w[2] <= 'Z') return true;
    return low.find("callback") != std::string::npos || low.find("hook") != std::string::npos;
}

// Whether a comment letter belongs to the script of the participant's language: "ja" takes CJK
// ideographs, Extension A, kana and halfwidth katakana; "zh" the ideographs; "ko" Hangul
// syllables, jamo and compatibility jamo; any other code, empty included, takes ASCII letters and
// U+00C0–U+024F.
bool in_script(char32_t c, std::string_view lang) {
    auto in = [c](char32_t lo, char32_t hi) { return c >= lo && c <= hi; };
    if (lang == "ja") return in(0x4E00, 0x9FFF) || in(0x3400, 0x4DBF) || in(0x3040, 0x30FF) || in(0xFF66, 0xFF9F);
    if (lang == "zh") return in(0x4E00, 0x9FFF) || in(0x3400, 0x4DBF);
    if (lang == "ko") return in(0xAC00, 0xD7A3) || in(0x1100, 0x11FF) || in(0x3130, 0x318F);
    return in('a', 'z') || in('A', 'Z') || in(0xC0, 0x24F);
}

// round(100 × a / b) / 100, halves away from zero.
double percent_round(double a, double b) { return std::round(100.0 * a / b) / 100.0; }

// 1-based line range [first, last] of a marked region in `path`, if any.
std::optional<std::pair<size_t, size_t>> marked_span(const Scan& s, std::string_view name, const std::string& path) {
    auto it = s.regions.find(std::string(name));
    if (it == s.regions.end() || it->second.kind != Kind::Marked || it->second.path != path) return std::nullopt;
    return std::make_pair(it->second.line, it->second.line + it->second.code.size() - 1);
}

// The span's bounds are inclusive and line1 is 1-based; an absent span contains nothing.
bool in_span(const std::optional<std::pair<size_t, size_t>>& span, size_t line1) {
    return span && line1 >= span->first && line1 <= span->second;
}

}  // namespace

Readability Scan::readability(const ReadCtx& ctx) const {
    Readability r;
    // Marked regions paired with their canonical index, collected in REGION_NAMES order.
    std::vector<std::pair<size_t, const Region*>> marked;
    for (size_t i = 0; i < REGION_NAMES.size(); ++i) {
        auto it = regions.find(std::string(REGION_NAMES[i]));
        if (it != regions.end() && it->second.kind == Kind::Marked) marked.emplace_back(i, &it->second);
    }

    // order_tau: are the regions written in course order?
    {
        // Sorting by path, then line, gives the order in which regions appear in the tree, with
        // the canonical index as the third key.
        std::vector<std::tuple<std::string, size_t, size_t>> seq;
        for (const auto& [i, reg] : marked)
            if (reg->name != "request") seq.emplace_back(reg->path, reg->line, i);
        std::sort(seq.begin(), seq.end());
        const size_t n = seq.size();
        if (n >= 2) {
            // s counts pairs in course order as +1 and inverted pairs as −1, divided by all
            // n(n−1)/2 pairs: writing tokenize (1), softmax (5), embed (2) gives +1 +1 −1 = 1 over
            // 3 pairs, so 0.33. Fewer than two regions leave 1.0.
            long long s = 0;
            for (size_t a = 0; a < n; ++a)
                for (size_t b = a + 1; b < n; ++b) {
                    size_t ia = std::get<2>(seq[a]), ib = std::get<2>(seq[b]);
                    s += ib > ia ? 1 : ib < ia ? -1 : 0;
                }
            double pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;
            r.order_tau = percent_round(static_cast<double>(s), pairs);
        }
    }

    // fn_lines
    {
        std::vector<uint64_t> counts;
        // Code lines per marked region, "request" included.
        for (const auto& [i, reg] : marked) counts.push_back(code_lines(reg->code));
        std::sort(counts.begin(), counts.end());
        if (!counts.empty()) {
            r.fn_lines.max = counts.back();
            size_t m = counts.size() / 2;
            // An even count takes the integer mean of the middle two: 10 and 13 give 11.
            r.fn_lines.median = counts.size() % 2 ? counts[m] : (counts[m - 1] + counts[m]) / 2;
        }
    }

    // The main file: the one holding most marked regions ("request" not counted).
    std::string main_file;
    {
        std::map<std::string, size_t> per_file;
        for (const auto& [i, reg] : marked)
            if (reg->name != "request") ++per_file[reg->path];
        // Strictly greater wins and paths come sorted, so a tie goes to the lexicographically
        // first path; with no marked region main_file stays empty.
        size_t best = 0;
        for (const auto& [path, n] : per_file)
            if (n > best) {
                best = n;
                main_file = path;
            }
    }

    // Only references holding "_" or a digit are kept, so plain words are never counted;
    // std::less<> lets refs.count look up a string_view without building a string.
    std::set<std::string, std::less<>> refs;
    for (const auto& ref : ctx.references)
        if (std::any_of(ref.begin(), ref.end(), [](char c) { return c == '_' || is_digit(c); })) refs.insert(ref);

    // Trimmed, lowercased and cut at the first "_" or "-": "ja-JP" gives "ja", "zh_Hans" gives
    // "zh".
    std::string lang = ascii_lower(trim(ctx.language));
    lang = lang.substr(0, lang.find_first_of("_-"));
    uint64_t letters = 0, native = 0;

    // Files are measured whole, so text outside regions counts too.
    for (const auto& [path, lines] : files) {
        auto parts = anatomy(path, lines);
        auto constants = marked_span(*this, "constants", path);
        const bool is_main = !main_file.empty() && path == main_file;
        auto request = is_main ? marked_span(*this, "request", path) : std::nullopt;
        for (size_t i = 0; i < parts.size(); ++i) {
            const auto& [code, comment] = parts[i];
            // Magic literals count everywhere but inside this file's marked "constants" region.
            if (!in_span(constants, i + 1)) r.magic += magic_in(code);
            if (!refs.empty())
                for_words(comment, [&](std::string_view w) {
                    if (refs.count(w)) ++r.golden_refs;
                });
            // I/O words count only in the main file's code, outside its marked "request" region.
            if (is_main && !in_span(request, i + 1))
                for_words(code, [&](std::string_view w) {
                    if (io_word(w)) ++r.lib_io;
                });
            std::string_view c = comment;
            for (size_t k = 0; k < c.size();) {
                char32_t ch = next_char(c, k);
                // Letters are ASCII letters or alphabetic code points from 170 up; each is
                // counted, and also counted as native when in_script accepts it.
                bool letter = (ch < 0x80 && is_alphabetic(ch)) || (ch >= 170 && is_alphabetic(ch));
                if (!letter) continue;
                ++letters;
                if (in_script(ch, lang)) ++native;
            }
        }
    }
    // Share of native letters, rounded to two decimals: 120 of 150 gives 0.8; no letters gives 0.
    r.why_lang = letters ? percent_round(static_cast<double>(native), static_cast<double>(letters)) : 0.0;

    // plumbing: the largest script or bin/ file, by code lines.
    for (const auto& [part, s] : scripts)
        if (part != "build") r.plumbing = std::max<uint64_t>(r.plumbing, code_lines(s.lines));
    for (const auto& [path, lines] : files)
        if (path.rfind("bin/", 0) == 0) r.plumbing = std::max<uint64_t>(r.plumbing, code_lines(lines));
    return r;
}

}  // namespace transformer_kolu::marks
