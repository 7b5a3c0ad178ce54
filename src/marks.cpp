// Marks, lesson tags, comment leaders and line anatomy: the per-line text rules of the scanner.
#include "marks.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>

#include "marks_text.hpp"

namespace transformer_kolu::marks {

// ---- Unicode helpers -------------------------------------------------------------------------

namespace text {

// The code point that starts at byte offset `i`, or none when `i` is at or past the end; `i` is
// taken by value, so the caller's offset does not move.
std::optional<char32_t> cp_at(std::string_view s, size_t i) {
    if (i >= s.size()) return std::nullopt;
    return next_char(s, i);
}

// Finds the start of the character ending just before `i` by stepping back over UTF-8 continuation
// bytes (10xxxxxx), at most three, and never past offset 0. For "aé" (61 C3 A9) and i = 3, j goes
// from 2 to 1 and U+00E9 is decoded.
std::optional<char32_t> cp_before(std::string_view s, size_t i) {
    if (i == 0) return std::nullopt;
    size_t j = i - 1;
    while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80 && i - j < 4) --j;
    return next_char(s, j);
}

// ASCII takes a fast path that accepts only A–Z and a–z; every other code point is judged by the
// ICU Alphabetic property.
bool is_alphabetic(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// ASCII counts only 0–9, while beyond ASCII decimal digits, letter numbers and other numbers all
// count, so a superscript two or a Roman numeral is numeric.
bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    auto t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_word_char(char32_t c) { return c == '_' || is_alphanumeric(c); }

bool is_ascii_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True for an empty string or one made of white space alone.
bool is_blank(std::string_view s) { return trim_start(s).empty(); }

// Pure ASCII input is lowered byte by byte; anything else goes through ICU with the root locale,
// so no language-specific casing rule applies.
std::string unicode_lower(std::string_view s) {
    bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
    if (ascii) return ascii_lower(s);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace text

using namespace text;

// ---- Tables ----------------------------------------------------------------------------------

std::optional<size_t> region_index(std::string_view name) {
    // Linear search; the index is the name's position in the canonical order, e.g. "rope" gives 4.
    for (size_t i = 0; i < REGION_NAMES.size(); ++i)
        if (REGION_NAMES[i] == name) return i;
    return std::nullopt;
}

bool is_ladder_part(std::string_view name) {
    return std::find(LADDER_PARTS.begin(), LADDER_PARTS.end(), name) != LADDER_PARTS.end();
}

// Chapter zero-padded to two digits, step unpadded: (3, 2) gives "03.2" and (10, 4) gives "10.4".
std::string tag_text(uint8_t chapter, uint8_t step) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u.%u", static_cast<unsigned>(chapter), static_cast<unsigned>(step));
    return buf;
}

// The region whose code must hold the tag. Chapter 0 is split: step 1 belongs to "tokenize" and
// its other steps to "request"; chapters 1–10 map in order, so (3, 1) belongs to "rope"; a chapter
// past 10 yields an empty name.
std::string_view tag_owner(uint8_t chapter, uint8_t step) {
    static constexpr std::array<std::string_view, 11> owners = {
        "tokenize", "softmax", "rmsnorm", "rope", "attention_head", "mha",
        "ffn",      "block",   "forward", "sample", "generate"};
    if (chapter == 0 && step != 1) return "request";
    return chapter < owners.size() ? owners[chapter] : std::string_view{};
}

const std::vector<Tag>& all_tags() {
    // Built once by expanding CHAPTERS step by step: chapter 0 gives (0,1) to (0,4), then chapter
    // 1, and so on, 46 pairs in all.
    static const std::vector<Tag> tags = [] {
        std::vector<Tag> t;
        for (const Chapter& c : CHAPTERS)
            for (uint8_t s = 1; s <= c.steps; ++s) t.emplace_back(c.chapter, s);
        return t;
    }();
    return tags;
}

// Position of a tag in all_tags() order, found by summing the step counts of earlier chapters: (2,
// 1) gives 4 + 4 + 1 − 1 = 8. An unknown chapter yields TAG_COUNT; the step is not checked.
size_t tag_ordinal(Tag t) {
    size_t base = 0;
    for (const Chapter& c : CHAPTERS) {
        if (c.chapter == t.first) return base + t.second - 1;
        base += c.steps;
    }
    return TAG_COUNT;
}

// ---- Leaders, marks and tags -----------------------------------------------------------------

std::optional<std::string_view> opener_at(std::string_view t) {
    for (std::string_view leader : LEADERS) {
        if (t.substr(0, leader.size()) != leader) continue;
        auto next = cp_at(t, leader.size());
        if (leader == "REM" && next && !is_white_space(*next)) continue;
        if (leader == "*" && next && !is_white_space(*next) && *next != '/') continue;
        return leader;
    }
    return std::nullopt;
}

namespace {
// Maps a leader held elsewhere, such as a Marker's own string, to the identical entry of LEADERS,
// whose storage lives as long as the program, so the returned view outlives its source; an unknown
// leader gives an empty view.
std::string_view static_leader(std::string_view l) {
    for (std::string_view leader : LEADERS)
        if (leader == l) return leader;
    return {};
}
}  // namespace

std::optional<Marker> marker(std::string_view line) {
    // Only the first "kolu:" on the line is considered.
    size_t pos = line.find("kolu:");
    if (pos == std::string_view::npos) return std::nullopt;
    std::string_view prefix = trim(line.substr(0, pos));
    // A mark must follow a comment leader: nothing before "kolu:" means no mark.
    if (prefix.empty()) return std::nullopt;
    std::string_view leader;
    // "REM" as the whole prefix maps straight to LEADERS[11], the "REM" entry.
    if (prefix == "REM") {
        leader = LEADERS[11];
    } else {
        // Every non-space character before the mark must be ASCII comment punctuation, so code
        // followed by a trailing comment, as in "x = 1 // kolu:fn rope", is no mark.
        for (size_t i = 0; i < prefix.size();) {
            char32_t c = next_char(prefix, i);
            if (is_white_space(c)) continue;
            if (c >= 0x80 || std::string_view("#/-;%*({'!|").find(static_cast<char>(c)) == std::string_view::npos)
                return std::nullopt;
        }
        // The punctuation must also begin with a real leader: "(" alone passes the filter above
        // but not opener_at.
        auto l = opener_at(prefix);
        if (!l) return std::nullopt;
        leader = *l;
    }
    std::string_view rest = line.substr(pos + 5);
    bool closing;
    // The keyword must touch the colon: "kolu: fn" is rejected.
    if (rest.substr(0, 2) == "fn") {
        closing = false;
        rest.remove_prefix(2);
    } else if (rest.substr(0, 3) == "end") {
        closing = true;
        rest.remove_prefix(3);
    } else {
        return std::nullopt;
    }
    std::string_view after = trim_start(rest);
    // At least one white space must separate keyword and name, and a name must follow, so
    // "kolu:fnrope" and a bare "kolu:end" are rejected.
    if (after.size() == rest.size() || after.empty()) return std::nullopt;
    size_t n = 0;
    while (n < after.size() && ((after[n] >= 'a' && after[n] <= 'z') || after[n] == '_')) ++n;
    // The name is a run of lowercase ASCII letters and "_"; a name starting with anything else
    // gives no mark.
    if (n == 0) return std::nullopt;
    // A name glued to further word characters, as in "rope2" or "ropeX", is rejected rather than
    // truncated, while "rope()" yields "rope". The name is not checked against REGION_NAMES here.
    if (auto c = cp_at(after, n); c && is_word_char(*c)) return std::nullopt;
    return Marker{std::string(after.substr(0, n)), std::string(leader), closing};
}

// Accepts only "[", two digits, ".", one or two digits, "]": "[03.2]" gives (3, 2), while "[3.2]"
// and "[03.]" are skipped and "[05.123]" fails at its third step digit.
std::vector<Tag> tags_in(std::string_view line) {
    std::vector<Tag> out;
    auto digit = [&](size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
    for (size_t i = line.find('['); i != std::string_view::npos; i = line.find('[', i + 1)) {
        // digit() checks bounds itself; line[i + 3] needs the explicit check before it.
        if (!digit(i + 1) || !digit(i + 2) || i + 3 >= line.size() || line[i + 3] != '.' || !digit(i + 4))
            continue;
        unsigned chapter = (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
        unsigned step = line[i + 4] - '0';
        size_t close = i + 5;
        if (digit(close)) {
            step = step * 10 + (line[close] - '0');
            ++close;
        }
        if (close >= line.size() || line[close] != ']') continue;
        // The chapter bound is checked before CHAPTERS is indexed, which keeps the index in range;
        // step 0 and a step past the chapter's count, as in "[02.4]", are dropped.
        if (chapter > 10 || step < 1 || step > CHAPTERS[chapter].steps) continue;
        out.emplace_back(static_cast<uint8_t>(chapter), static_cast<uint8_t>(step));
    }
    return out;
}

// ---- Line anatomy ----------------------------------------------------------------------------

bool is_directive(std::string_view leader, std::string_view rest) {
    // Only "#" lines can be directives; a "[" or "!" right after it marks an attribute or a
    // shebang.
    if (leader != "#") return false;
    if (!rest.empty() && (rest[0] == '[' || rest[0] == '!')) return true;
    static constexpr std::array<std::string_view, 10> words = {
        "include", "define", "if", "ifdef", "ifndef", "endif", "else", "elif", "pragma", "undef"};
    // A word must end at a non-word character: for "#ifdef X", "if" is followed by "d" and passed
    // over, then "ifdef" matches. "# include", with a space, matches nothing and stays a comment.
    for (std::string_view w : words) {
        if (rest.substr(0, w.size()) != w) continue;
        auto next = cp_at(rest, w.size());
        if (!next || !is_word_char(*next)) return true;
    }
    return false;
}

namespace {
// One leader and the file extensions that imply it.
struct ExtLeader {
    std::string_view leader;
    std::string_view exts;  // space-separated
};
constexpr std::array<ExtLeader, 8> EXTENSION_LEADERS = {{
    {"#", "py rb pl pm sh jl cr ex exs nim ps1 tcl r bash raku"},
    {"//", "c h js ts go rs cc kt cs fs mjs cjs cpp hpp kts zig php java dart swift scala groovy"},
    {"--", "hs lua sql elm adb ads"},
    {";", "cl ss el lsp scm clj rkt fnl lisp cljs"},
    {"%", "m erl hrl tex"},
    {"!", "f f90 f95 f03"},
    {"(*", "ml mli pas"},
    {"'", "vb bas"},
}};

// Scans the groups in table order and each space-separated list word by word; the first exact
// match wins, so callers must pass the extension already lowercased, e.g. "rs" gives "//".
std::optional<std::string_view> extension_leader(std::string_view ext) {
    for (const ExtLeader& e : EXTENSION_LEADERS) {
        std::string_view list = e.exts;
        while (!list.empty()) {
            size_t sp = list.find(' ');
            std::string_view word = list.substr(0, sp);
            if (word == ext) return static_leader(e.leader);
            if (sp == std::string_view::npos) break;
            list.remove_prefix(sp + 1);
        }
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::string_view> file_opener(std::string_view path, const Lines& lines) {
    // A mark decides outright: the first line that parses as a mark gives its leader.
    for (const std::string& line : lines)
        if (auto m = marker(line)) return static_leader(m->leader);

    // The extension is what follows the last dot of the last path component, lowercased:
    // "src/Model.CPP" gives "cpp" and so "//"; "Makefile" and "a." have none and fall through.
    std::string_view base = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    if (size_t dot = base.rfind('.'); dot != std::string_view::npos) {
        std::string ext = ascii_lower(base.substr(dot + 1));
        if (!ext.empty())
            if (auto l = extension_leader(ext)) return l;
    }

    // Otherwise the lines vote: each leader that opens a line is counted, and the order in which
    // leaders first appear is noted.
    std::array<size_t, LEADERS.size()> count{};
    std::array<size_t, LEADERS.size()> first{};
    size_t seen = 0;
    for (const std::string& line : lines) {
        std::string_view t = trim_start(line);
        // Shebangs and attributes are not comments, and "*" lines, as inside block comments, are
        // ignored.
        if (t.substr(0, 2) == "#!" || t.substr(0, 2) == "#[") continue;
        auto l = opener_at(t);
        if (!l || *l == "*") continue;
        size_t k = static_cast<size_t>(std::find(LEADERS.begin(), LEADERS.end(), *l) - LEADERS.begin());
        // first[k] is the rank of first appearance, not a line number.
        if (count[k]++ == 0) first[k] = seen++;
    }
    std::optional<size_t> best;
    for (size_t k = 0; k < LEADERS.size(); ++k) {
        if (count[k] == 0) continue;
        // Most lines wins; a tie goes to the leader seen first, so three "#" lines and three "//"
        // lines with "//" earlier give "//".
        if (!best || count[k] > count[*best] || (count[k] == count[*best] && first[k] < first[*best])) best = k;
    }
    if (!best) return std::nullopt;
    return LEADERS[*best];
}

std::vector<LineParts> anatomy(std::string_view path, const Lines& lines) {
    auto opener = file_opener(path, lines);
    // The file's leader becomes the mid-line comment leader only when it is listed here; "*" and
    // "REM" never end code mid-line.
    static constexpr std::array<std::string_view, 10> mid_leaders = {"#", ";", "%", "'", "!",
                                                                     "//", "/*", "(*", "{-", "--"};
    std::string_view mid;
    if (opener && std::find(mid_leaders.begin(), mid_leaders.end(), *opener) != mid_leaders.end())
        mid = *opener;
    // Single quotes open a string only in "#" files; elsewhere "'" is plain code, or the comment
    // leader itself in files led by "'".
    const bool single_quotes = opener && *opener == "#";

    std::vector<LineParts> out;
    out.reserve(lines.size());
    // Docstring state carries across lines, while string-literal state (quote, escape) restarts on
    // each line.
    std::string_view doc_closer;  // empty: no docstring open
    for (const std::string& line_s : lines) {
        std::string_view line = line_s;
        LineParts parts;
        std::string_view t = trim_start(line);
        // A line starting with triple quotes skips the whole-line check, since opener_at would
        // take "'''" for the "'" leader; inside an open docstring, lines starting with a leader
        // are docstring text too.
        bool triple = t.substr(0, 3) == R"(""")" || t.substr(0, 3) == "'''";
        if (!triple && doc_closer.empty()) {
            if (auto l = opener_at(t)) {
                std::string_view after = t.substr(l->size());
                // A whole-line comment leaves code empty and its text after the leader becomes the
                // comment, except for marks and directives, which yield neither code nor comment.
                if (!marker(line) && !is_directive(*l, after)) parts.comment = after;
                out.push_back(std::move(parts));
                continue;
            }
        }
        char quote = 0;
        bool escape = false;
        for (size_t i = 0; i < line.size();) {
            std::string_view rest = line.substr(i);
            if (!doc_closer.empty()) {
                // Text inside a docstring goes to comment; the closing delimiter goes to neither.
                if (rest.substr(0, 3) == doc_closer) {
                    doc_closer = {};
                    i += 3;
                } else {
                    parts.comment += line[i++];
                }
            } else if (quote) {
                // Inside a string literal the content is dropped from code and only the closing
                // quote kept: `x = "a#b"` yields code `x = ""`, so a leader or number inside a
                // string is neither comment nor code. A backslash escapes the next byte.
                char c = line[i++];
                if (escape) escape = false;
                else if (c == '\\') escape = true;
                else if (c == quote) {
                    parts.code += c;
                    quote = 0;
                }
            } else if (rest.substr(0, 3) == R"(""")" || rest.substr(0, 3) == "'''") {
                // Triple quotes open a docstring anywhere on the line, even after code.
                doc_closer = rest[0] == '"' ? std::string_view(R"(""")") : std::string_view("'''");
                i += 3;
            } else if (!mid.empty() && rest.substr(0, mid.size()) == mid) {
                // The rest of the line after the mid-line leader is comment, without the leader.
                parts.comment += rest.substr(mid.size());
                break;
            } else {
                char c = line[i++];
                parts.code += c;
                if (c == '"' || (c == '\'' && single_quotes)) quote = c;
            }
        }
        out.push_back(std::move(parts));
    }
    return out;
}

}  // namespace transformer_kolu::marks
