/*
 * Declares the reader that turns JSON text into values while tracking its byte offset `i_`, so
 * every failure can be reported with a line and column. Errors are thrown as `Failure`, caught by
 * the entry points, and formatted by `message()`. `value()` dispatches on the first non-whitespace
 * byte to literals, numbers, strings or bracketed forms, and recursion depth is shared through
 * `enter`/`leave` on `depth_`. `skip_value()` walks a value with an explicit bracket stack instead
 * of recursion. A failure thrown with `kNoPos` gets its position only when `placed()` is applied,
 * so callers must call `placed()` before `message()`.
 */
#pragma once
// Inside the JSON layer: the positioned reader behind parse() and read_record(). Generic values
// are read here; the typed-record methods are defined in json_record.cpp.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qent_core/json.hpp"
#include "qent_core/text.hpp"

namespace qent_core::json::reading {

// Messages of the reference reader.
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyNotString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingChars = "trailing characters";
constexpr const char* kHexEscapeEnd = "unexpected end of hex escape";
constexpr const char* kRecursion = "recursion limit exceeded";

// A failure while reading; `at` is the byte offset whose line and column the message names, or
// npos while the position is still to be filled in by the enclosing reader.
struct Failure {
    // The bare message; `message()` appends " at line L column C".
    std::string what;
    size_t at;
};
// `npos` cannot be a real offset, so it marks a failure whose position `placed()` fills in later.
constexpr size_t kNoPos = std::string_view::npos;

// A number as read: its kind decides the value tree's number type.
struct Number {
    // `kind` says which one of `u`, `i` or `f` holds the number; the other two stay zero.
    enum Kind { U64, I64, F64 } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
};

// Formats a double for "invalid type" messages. A finite value whose `display_f64` text has no '.'
// gets ".0" added, so integral floats still read as floats; non-finite text is left as it is.
inline std::string float_unexpected(double x) {
    std::string s = text::display_f64(x);
    if (std::isfinite(x) && s.find('.') == std::string::npos) s += ".0";
    return s;
}

// Positioned tokenizer and recursive-descent reader. It follows the reference reader step by
// step (what is peeked, what is consumed, which check comes first) so that every failure names
// the same message and the same line and column.
class Reader {
public:
    // Holds only a view, so the text must outlive the reader. The cursor starts at 0 and the depth
    // allowance at 128.
    explicit Reader(std::string_view s) : s_(s) {}

    // `fail` places the failure at the cursor. `fail_peek` places it one past the byte being
    // looked at, clamped to the text's end. For the input "x", `fail_peek(kExpectedValue)` at
    // offset 0 gives at=1, so the message says column 1.
    [[noreturn]] void fail(const char* what) { throw Failure{what, i_}; }
    [[noreturn]] void fail_peek(const char* what) {
        throw Failure{what, std::min(s_.size(), i_ + 1)};
    }
    // Static, because the position is not known when it is thrown. `record()` and the entry points
    // apply `placed()`, so it takes wherever the cursor stands when the failure is finally
    // reported.
    [[noreturn]] static void fail_later(std::string what) { throw Failure{std::move(what), kNoPos}; }

    // A failure without a position takes the current one.
    Failure placed(Failure f) const {
        if (f.at == kNoPos) f.at = i_;
        return f;
    }

    std::string message(const Failure& f) const {
        size_t line = 1, col = 0;
        const size_t end = std::min(f.at, s_.size());
        for (size_t k = 0; k < end; ++k) {
            if (s_[k] == '\n') {
                ++line;
                col = 0;
            } else {
                ++col;
            }
        }
        return f.what + " at line " + std::to_string(line) + " column " + std::to_string(col);
    }

    // Bytes are widened through `unsigned char`, so 0xFF reads as 255 and can never be mistaken
    // for the -1 end marker.
    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    // Returns 0 at the end, where the end only has to count as "not a digit, '.' or 'e'", which
    // saves a separate -1 check.
    int peek_or_null() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }
    // Advances with no bound check, so it is used where a peek has already seen a byte.
    void eat() { ++i_; }
    // Consumes and returns the byte, or returns -1 at the end without moving the cursor.
    int next() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }

    // Skips only space, '\n', '\t' and '\r', and returns the next byte without consuming it, or -1
    // at the end.
    int whitespace() {
        for (;;) {
            const int c = peek();
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
                eat();
            } else {
                return c;
            }
        }
    }

    // After the top-level value, any non-whitespace byte fails with the position just past it.
    void end() {
        if (whitespace() != -1) fail_peek(kTrailingChars);
    }

    // Matches the rest of a literal after its first byte was eaten. Each byte is consumed before
    // it is compared, so "nu" fails with EOF and "nux" fails with expected ident at column 3, just
    // past the 'x'.
    void ident(const char* rest) {
        for (const char* p = rest; *p; ++p) {
            const int c = next();
            if (c == -1) fail(kEofValue);
            if (c != static_cast<unsigned char>(*p)) fail(kExpectedIdent);
        }
    }

    // ---- numbers

    // After an optional '-' has been eaten; `start` is where the number's text begins.
    Number number(bool positive) {
        // For a negative number the '-' was already eaten, so the text starts one byte back;
        // `from_chars` and `overflows` read it with its sign.
        const size_t start = positive ? i_ : i_ - 1;
        const int first = next();
        if (first == -1) fail(kEofValue);
        // Stays true while every digit of the mantissa is zero. It decides whether a huge exponent
        // is out of range or just gives zero.
        bool all_zero = true;
        uint64_t sig = 0;
        bool fits = true;
        // A leading zero followed by another digit, as in "01", fails with the position after that
        // second digit.
        if (first == '0') {
            const int c = peek_or_null();
            if (c >= '0' && c <= '9') fail_peek(kInvalidNumber);
        } else if (first >= '1' && first <= '9') {
            all_zero = false;
            sig = static_cast<uint64_t>(first - '0');
            // Digits build `sig` for as long as it fits in u64; the check sig > (MAX-d)/10 catches
            // the digit that would overflow. For "18446744073709551616" the last digit clears
            // `fits`, reading goes on, and `is_float` sends the text to `from_chars`.
            for (int c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) {
                eat();
                const auto d = static_cast<uint64_t>(c - '0');
                if (fits && sig > (UINT64_MAX - d) / 10) fits = false;
                if (fits) sig = sig * 10 + d;
            }
        } else {
            fail(kInvalidNumber);
        }
        bool is_float = !fits;
        if (peek_or_null() == '.') {
            is_float = true;
            eat();
            bool digit = false;
            for (int c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) {
                eat();
                digit = true;
                if (c != '0') all_zero = false;
            }
            // A '.' with no digit after it fails with EOF at the end of the text, and with invalid
            // number otherwise, placed one past the cursor.
            if (!digit) fail_peek(peek() == -1 ? kEofValue : kInvalidNumber);
        }
        bool exp_positive = true;
        if (peek_or_null() == 'e' || peek_or_null() == 'E') {
            is_float = true;
            eat();
            if (peek_or_null() == '+') {
                eat();
            } else if (peek_or_null() == '-') {
                eat();
                exp_positive = false;
            }
            // The first exponent digit is consumed before it is checked, so "1e" fails with EOF
            // and "1ex" fails after the 'x'.
            const int c0 = next();
            if (c0 == -1) fail(kEofValue);
            if (c0 < '0' || c0 > '9') fail(kInvalidNumber);
            int64_t e = c0 - '0';
            for (int c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) {
                eat();
                const int d = c - '0';
                // Stops before e*10+d would pass INT32_MAX (2147483647). "0.5e99999999999" then
                // fails as out of range, while "0e99999999999" and any huge negative exponent give
                // a zero with the number's sign, after the remaining exponent digits are eaten.
                if (e > INT32_MAX / 10 || (e == INT32_MAX / 10 && d > INT32_MAX % 10)) {
                    // An exponent beyond 32 bits: infinity is refused, anything else is zero.
                    if (!all_zero && exp_positive) fail(kOutOfRange);
                    while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
                    Number n{Number::F64};
                    n.f = positive ? 0.0 : -0.0;
                    return n;
                }
                e = e * 10 + d;
            }
        }
        Number n{Number::F64};
        if (!is_float) {
            if (positive) {
                n.kind = Number::U64;
                n.u = sig;
                return n;
            }
            // Negative integers from -1 to -2^63 fit in i64, and 0 - sig wraps in unsigned
            // arithmetic, so sig = 2^63 gives INT64_MIN. "-0" (sig 0) and magnitudes beyond 2^63
            // go on to the double below.
            if (sig != 0 && sig <= uint64_t{1} << 63) {
                n.kind = Number::I64;
                n.i = static_cast<int64_t>(0 - sig);
                return n;
            }
            n.f = -static_cast<double>(sig);  // -0 and integers below i64's range
            return n;
        }
        const char* b = s_.data() + start;
        const char* e = s_.data() + i_;
        double v = 0;
        auto r = std::from_chars(b, e, v);
        // `from_chars` reports `result_out_of_range` both for values too large and too small.
        // `overflows()` tells which: "1e400" fails, while "1e-400" becomes 0.0, or -0.0 if
        // negative.
        if (r.ec == std::errc::result_out_of_range) {
            if (overflows(start)) fail(kOutOfRange);
            v = positive ? 0.0 : -0.0;
        } else if (std::isinf(v)) {
            fail(kOutOfRange);
        }
        n.f = v;
        return n;
    }

    // Whether the out-of-range number text at `start`..i_ is too large (rather than too small).
    bool overflows(size_t start) const {
        std::string_view t = s_.substr(start, i_ - start);
        if (!t.empty() && t[0] == '-') t.remove_prefix(1);
        int64_t lead = -1, int_len = 0, pos = 0;
        size_t k = 0;
        for (; k < t.size() && t[k] >= '0' && t[k] <= '9'; ++k, ++pos, ++int_len)
            if (lead < 0 && t[k] != '0') lead = pos;
        if (k < t.size() && t[k] == '.') {
            for (++k; k < t.size() && t[k] >= '0' && t[k] <= '9'; ++k, ++pos)
                if (lead < 0 && t[k] != '0') lead = pos;
        }
        int64_t e = 0;
        if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
            ++k;
            bool neg = false;
            if (k < t.size() && (t[k] == '+' || t[k] == '-')) neg = t[k++] == '-';
            // Clamped at 10^9, so the exponent and the sum below stay far from int64 limits.
            for (; k < t.size(); ++k) e = std::min<int64_t>(e * 10 + (t[k] - '0'), 1000000000);
            if (neg) e = -e;
        }
        // A mantissa with no nonzero digit is never too large.
        if (lead < 0) return false;
        return int_len - lead + e > 0;
    }

    // ---- strings

    // Reads four hex digits of a \u escape.
    uint32_t hex4() {
        // With fewer than four bytes left, the cursor jumps to the end so the EOF failure is
        // placed there.
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            fail(kEofString);
        }
        uint32_t v = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            const int d = text::hex_digit_value(s_[i_ + k]);
            if (d < 0) ok = false;
            v = (v << 4) | static_cast<uint32_t>(d < 0 ? 0 : d);
        }
        i_ += 4;
        if (!ok) fail(kInvalidEscape);
        return v;
    }

    // Inside strings, the end of the text is always reported as EOF while parsing a string.
    int next_or_eof() {
        const int c = next();
        if (c == -1) fail(kEofString);
        return c;
    }

    int peek_or_eof() {
        const int c = peek();
        if (c == -1) fail(kEofString);
        return c;
    }

    // The body of a string whose opening quote has been eaten, as UTF-8.
    std::string string() {
        // Copies runs of plain bytes in one append; only a quote, a backslash or a control byte
        // ends a run. UTF-8 is checked once, over the whole decoded body at the closing quote, so
        // invalid raw bytes fail with the position after the quote.
        std::string out;
        for (;;) {
            size_t k = i_;
            while (k < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[k]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++k;
            }
            out.append(s_.substr(i_, k - i_));
            i_ = k;
            if (i_ == s_.size()) fail(kEofString);
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                eat();
                if (!text::is_valid_utf8(out)) fail(kInvalidCodePoint);
                return out;
            }
            if (c == '\\') {
                eat();
                escape(out);
                continue;
            }
            // The control byte is eaten first, so the failure lands just past it.
            eat();
            fail(kControlChar);
        }
    }

    void escape(std::string& out) {
        const int c = next_or_eof();
        switch (c) {
            case '"': out.push_back('"'); return;
            case '\\': out.push_back('\\'); return;
            case '/': out.push_back('/'); return;
            case 'b': out.push_back('\b'); return;
            case 'f': out.push_back('\f'); return;
            case 'n': out.push_back('\n'); return;
            case 'r': out.push_back('\r'); return;
            case 't': out.push_back('\t'); return;
            case 'u': break;
            default: fail(kInvalidEscape);
        }
        const uint32_t n = hex4();
        // A low surrogate on its own is refused. Any value outside D800–DFFF is appended directly
        // as UTF-8.
        if (n >= 0xDC00 && n <= 0xDFFF) fail(kLoneSurrogate);
        if (n < 0xD800 || n > 0xDBFF) {
            text::append_utf8(out, n);
            return;
        }
        if (peek_or_eof() != '\\') {
            eat();
            fail(kHexEscapeEnd);
        }
        eat();
        if (peek_or_eof() != 'u') {
            eat();
            fail(kHexEscapeEnd);
        }
        eat();
        const uint32_t n2 = hex4();
        if (n2 < 0xDC00 || n2 > 0xDFFF) fail(kLoneSurrogate);
        text::append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    }

    // Skips a string body without decoding it: escapes are only checked for form.
    void skip_string() {
        for (;;) {
            while (i_ < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++i_;
            }
            if (i_ == s_.size()) fail(kEofString);
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                eat();
                return;
            }
            if (c != '\\') fail(kControlChar);
            eat();
            switch (next_or_eof()) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                    break;
                case 'u':
                    hex4();
                    break;
                default:
                    fail(kInvalidEscape);
            }
        }
    }

    // ---- generic values

    void enter() {
        // `depth_` counts down from 128, so the 128th nested bracket still open brings it to zero
        // and fails, placed just past that bracket, which is not yet eaten.
        if (--depth_ == 0) fail_peek(kRecursion);
    }
    void leave() { ++depth_; }

    Value value() {
        const int c = whitespace();
        if (c == -1) fail_peek(kEofValue);
        switch (c) {
            // The first byte is eaten here, so `ident` matches only the rest.
            case 'n': eat(); ident("ull"); return Value(nullptr);
            case 't': eat(); ident("rue"); return Value(true);
            case 'f': eat(); ident("alse"); return Value(false);
            case '-': eat(); return number_value(number(false));
            case '"': eat(); return Value(string());
            case '[': {
                enter();
                eat();
                Value arr = Value::array();
                bool first = true;
                for (;;) {
                    const int p = element_start(first, ']', kExpectedListEnd, kEofList);
                    if (p == -2) break;
                    // `value()` skips its own leading whitespace, so `element_start` only has to
                    // return the element's first byte.
                    arr.push_back(value());
                }
                leave();
                // `element_start` returns -2 only with the closing bracket next, so this eats
                // exactly that byte.
                eat();  // ']'
                return arr;
            }
            case '{': {
                enter();
                eat();
                Value obj = Value::object();
                bool first = true;
                for (;;) {
                    const int p = element_start(first, '}', kExpectedObjectEnd, kEofObject);
                    if (p == -2) break;
                    if (p != '"') fail_peek(kKeyNotString);
                    eat();
                    std::string key = string();
                    colon();
                    // Assigning through `operator[]` replaces an earlier entry, so the last value
                    // for a repeated key is the one kept.
                    obj[std::move(key)] = value();
                }
                leave();
                eat();  // '}'
                return obj;
            }
            default:
                // A digit starts a positive number; any other byte fails with the position just
                // past it.
                if (c >= '0' && c <= '9') return number_value(number(true));
                fail_peek(kExpectedValue);
        }
    }

    // Before an element of a list or an entry of an object: -2 at the closing bracket, else the
    // first byte of the element (a comma between elements has been eaten).
    int element_start(bool& first, int close, const char* expected_end, const char* eof) {
        int c = whitespace();
        if (c == close) return -2;
        if (c == ',' && !first) {
            eat();
            c = whitespace();
        } else if (c == -1) {
            fail_peek(eof);
        } else if (first) {
            first = false;
        } else {
            fail_peek(expected_end);
        }
        if (c == close) fail_peek(kTrailingComma);
        if (c == -1) fail_peek(kEofValue);
        return c;
    }

    // The end of the text between a key and its value is reported as EOF while parsing an object.
    void colon() {
        const int c = whitespace();
        if (c == ':') {
            eat();
        } else if (c == -1) {
            fail_peek(kEofObject);
        } else {
            fail_peek(kExpectedColon);
        }
    }

    // Integers stay integers, signed or unsigned by kind, and floats stay doubles.
    static Value number_value(const Number& n) {
        switch (n.kind) {
            case Number::U64: return Value(n.u);
            case Number::I64: return Value(n.i);
            case Number::F64: break;
        }
        return Value(n.f);
    }

    // Skips one value of a field nobody reads: syntax is checked, numbers are not converted,
    // strings are not decoded, and nesting has no limit (hence no recursion here).
    void skip_value() {
        // Holds the bytes of the brackets still open, '[' or '{'. Its size is the nesting depth,
        // so depth is limited only by memory.
        std::vector<char> stack;
        for (;;) {
            const int c = whitespace();
            if (c == -1) fail_peek(kEofValue);
            bool opened = false;
            switch (c) {
                case 'n': eat(); ident("ull"); break;
                case 't': eat(); ident("rue"); break;
                case 'f': eat(); ident("alse"); break;
                case '-': eat(); skip_number(); break;
                case '"': eat(); skip_string(); break;
                case '[':
                case '{':
                    eat();
                    stack.push_back(static_cast<char>(c));
                    opened = true;
                    break;
                default:
                    if (c >= '0' && c <= '9') {
                        skip_number();
                        break;
                    }
                    fail_peek(kExpectedValue);
            }
            // A scalar at the top level, or a closing bracket that emptied the stack, ends the
            // skip.
            if (stack.empty()) return;
            // After a value (or an opening bracket): close what can be closed, then stop before
            // the next element.
            bool accept_comma = !opened;
            for (;;) {
                const char frame = stack.back();
                const int p = whitespace();
                if (p == ',' && accept_comma) {
                    eat();
                    break;
                }
                // A matching close pops a frame, and more closes may follow. A mismatched close
                // such as "[}" falls through to the expected-end failure.
                if ((p == ']' && frame == '[') || (p == '}' && frame == '{')) {
                    eat();
                    stack.pop_back();
                    if (stack.empty()) return;
                    accept_comma = true;
                    continue;
                }
                if (p == -1) fail_peek(frame == '[' ? kEofList : kEofObject);
                if (accept_comma) fail_peek(frame == '[' ? kExpectedListEnd : kExpectedObjectEnd);
                break;
            }
            // Inside an object, each element starts with a key string and a colon, read here so
            // the outer loop reads only the value.
            if (stack.back() == '{') {
                const int k = whitespace();
                if (k == '"') {
                    eat();
                } else if (k == -1) {
                    fail_peek(kEofObject);
                } else {
                    fail_peek(kKeyNotString);
                }
                skip_string();
                const int col = whitespace();
                if (col == ':') {
                    eat();
                } else if (col == -1) {
                    fail_peek(kEofObject);
                } else {
                    fail_peek(kExpectedColon);
                }
            }
        }
    }

    // Follows the same number grammar as `number()` without building a value, so range checks
    // never apply to skipped numbers.
    void skip_number() {
        const int c = next();
        if (c == '0') {
            const int p = peek_or_null();
            if (p >= '0' && p <= '9') fail_peek(kInvalidNumber);
        } else if (c >= '1' && c <= '9') {
            while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        } else {
            fail(kInvalidNumber);
        }
        if (peek_or_null() == '.') {
            eat();
            bool digit = false;
            while (peek_or_null() >= '0' && peek_or_null() <= '9') {
                eat();
                digit = true;
            }
            if (!digit) fail_peek(kInvalidNumber);
        }
        if (peek_or_null() == 'e' || peek_or_null() == 'E') {
            eat();
            if (peek_or_null() == '+' || peek_or_null() == '-') eat();
            const int d = next();
            if (d < '0' || d > '9') fail(kInvalidNumber);
            while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        }
    }

    // ---- typed records

    // "invalid type: ..." for the value ahead, which is consumed as far as the reference does.
    [[noreturn]] void invalid_type(const std::string& expected);
    // Describes a number as the reference messages do, e.g. "integer `-3`" or "floating point
    // `1.5`".
    static std::string unexpected(const Number& n);

    // An unsigned integer no larger than `max`, named `expected` in messages.
    Value unsigned_int(uint64_t max, const char* expected);
    // An overload for messages composed at run time.
    [[noreturn]] void fail(const std::string& what) { throw Failure{what, i_}; }
    std::string string_text();
    Value string_field();
    Value string_list(std::vector<std::string>* into);
    Value field(const FieldSpec& f);

    // The closing bracket after a record's elements or entries. It is looked for even when the
    // record itself failed, since the position of such a failure is taken after it.
    void end_seq();
    void end_map();
    std::vector<Value> record(const char* name, const std::vector<FieldSpec>& fields);
    std::vector<Value> record_seq(const char* name, const std::vector<FieldSpec>& fields);
    std::vector<Value> record_map(const std::vector<FieldSpec>& fields);

    size_t pos() const { return i_; }

private:
    // A view only; the reader neither owns nor copies the text.
    std::string_view s_;
    size_t i_ = 0;
    // The remaining nesting allowance, shared by generic values, string lists and records.
    int depth_ = 128;
};

}  // namespace qent_core::json::reading
