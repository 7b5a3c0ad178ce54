/*
 * Writes JSON text (floats in a fixed shortest-digit layout, strings with minimal escapes, and a
 * streaming Writer that places commas itself) and reads it back with Reader, a byte-offset
 * recursive-descent parser whose failures carry a message plus a line and column. parse turns any
 * document into a Value tree. read_record reads one record, given as a positional array or as an
 * object, against a list of FieldSpecs and returns its fields in list order. Both read exactly one
 * value and then allow only whitespace. The as_ helpers at the end narrow number Values to u64,
 * f64 or u32 ids.
 */
#include "qent_core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <limits>
#include <utility>

#include "qent_core/text.hpp"

namespace qent_core::json {

// ---- Number text ----------------------------------------------------------------------------

namespace {

// Shortest round-trip digits of a finite non-zero value: value = d1.d2...dn x 10^exp.
template <class F>
void shortest_digits(F x, char* digits, int& n, int& exp) {
    char buf[64];
    // With no precision, scientific to_chars yields the shortest digits that read back to x, e.g.
    // 125.0 gives "1.25e+02"; 64 bytes is more than any float or double needs.
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') ++p;
    n = 0;
    // Collects the digits and skips the point: "1.25e+02" gives digits 125 and n = 3.
    while (p < r.ptr && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    ++p;  // 'e'
    // to_chars writes a sign on the exponent, and from_chars for int takes '-' but not '+', so a
    // '+' is stepped over; "1.25e+02" gives exp = 2.
    if (*p == '+') ++p;
    exp = 0;
    std::from_chars(p, r.ptr, exp);
}

// Layout of the reference serializer: plain decimal while the decimal exponent lies in
// [-5, 15], whole numbers with ".0"; otherwise d.ddd e N with no "+" and no zero padding.
template <class F>
void write_float(std::string& out, F x) {
    // NaN and the infinities have no JSON number form, so they are written as null before any sign
    // is written.
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    // signbit rather than x < 0, so that negative zero prints as -0.0.
    if (std::signbit(x)) out.push_back('-');
    if (x == 0) {
        out += "0.0";
        return;
    }
    char d[32];
    int n, e;
    shortest_digits(x, d, n, e);
    const int kk = e + 1;  // 10^(kk-1) <= |x| < 10^kk
    const int k = kk - n;  // x = digits x 10^k
    // Whole numbers below 10^16 are written as all digits, then k zeros, then ".0": 125 (digits
    // 125, e 2, kk 3, k 0) gives 125.0, and 1e15 gives a 1, fifteen zeros and .0, while 1e16 (kk
    // 17) falls to the exponent form.
    if (k >= 0 && kk <= 16) {
        out.append(d, static_cast<size_t>(n));
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(d, static_cast<size_t>(kk));
        out.push_back('.');
        out.append(d + kk, static_cast<size_t>(n - kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out.append(d, static_cast<size_t>(n));
    } else {
        out.push_back(d[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(d + 1, static_cast<size_t>(n - 1));
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
}

// Serialises a Value tree compactly, with no whitespace; object members appear in the Value's own
// iteration order.
void write_value(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        // Discarded and binary values have no JSON text here and are written as null, like null
        // itself.
        case Value::value_t::discarded:
        case Value::value_t::binary:
            out += "null";
            break;
        case Value::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Value::value_t::number_unsigned:
            out += std::to_string(v.get<uint64_t>());
            break;
        case Value::value_t::number_integer:
            out += std::to_string(v.get<int64_t>());
            break;
        case Value::value_t::number_float:
            // Floats go through write_f64, so they share the layout above and non-finite ones
            // become null.
            write_f64(out, v.get<double>());
            break;
        case Value::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            break;
        case Value::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                write_value(out, e);
            }
            out.push_back(']');
            break;
        }
        case Value::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, e] : v.items()) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, key);
                out.push_back(':');
                write_value(out, e);
            }
            out.push_back('}');
            break;
        }
    }
}

}  // namespace

void write_f64(std::string& out, double x) { write_float(out, x); }
void write_f32(std::string& out, float x) { write_float(out, x); }

std::string f64_text(double x) {
    std::string s;
    write_f64(s, x);
    return s;
}

std::string f32_text(float x) {
    std::string s;
    write_f32(s, x);
    return s;
}

// Quotes s and escapes only the quote, the backslash and bytes below 0x20; every other byte,
// including multi-byte UTF-8 and 0x7F, is copied unchanged, in runs between escapes.
void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flushes the unescaped run before this byte; start then moves past it.
        out.append(s, start, i - start);
        start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(text::kHexDigits[c >> 4]);
                out.push_back(text::kHexDigits[c & 15]);
        }
    }
    // Appends the run after the last escaped byte, or the whole string when nothing was escaped.
    out.append(s, start, std::string_view::npos);
    out.push_back('"');
}

std::string to_string(const Value& v) {
    std::string out;
    write_value(out, v);
    return out;
}

// ---- Writer ---------------------------------------------------------------------------------

void Writer::comma() {
    // Puts the separator before a new item. Right after key() the value needs none. At top level
    // (no open container) nothing is written. Inside a container the first item only clears its
    // flag, and every later item gets a comma.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
}

// Each begin_ pushes a first-item flag and the matching end_ pops it. end_ calls no comma(), since
// the container already counted as an item of its parent when it began.
Writer& Writer::begin_object() {
    comma();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_object() {
    out_.push_back('}');
    // An end with no open container still writes its bracket but leaves the empty stack alone; the
    // bracket kind is not checked against the one opened.
    if (!first_.empty()) first_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    comma();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_array() {
    out_.push_back(']');
    if (!first_.empty()) first_.pop_back();
    return *this;
}

// Writes the key and its colon and sets after_key_, so the next call writes the value with no
// comma and no flag change, since the key already took this entry's comma.
Writer& Writer::key(std::string_view k) {
    comma();
    write_string(out_, k);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

Writer& Writer::str(std::string_view s) {
    comma();
    write_string(out_, s);
    return *this;
}

Writer& Writer::u64(uint64_t x) {
    comma();
    out_ += std::to_string(x);
    return *this;
}

Writer& Writer::i64(int64_t x) {
    comma();
    out_ += std::to_string(x);
    return *this;
}

Writer& Writer::f64(double x) {
    comma();
    write_f64(out_, x);
    return *this;
}

Writer& Writer::f32(float x) {
    comma();
    write_f32(out_, x);
    return *this;
}

Writer& Writer::boolean(bool b) {
    comma();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    comma();
    out_ += "null";
    return *this;
}

Writer& Writer::value(const Value& v) {
    comma();
    write_value(out_, v);
    return *this;
}

// Appends json as given, with only the comma logic applied, so the text must be one complete
// value.
Writer& Writer::raw(std::string_view json) {
    comma();
    out_ += json;
    return *this;
}

// ---- Reading -------------------------------------------------------------------------------

namespace {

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
    std::string what;
    size_t at;
};
constexpr size_t kNoPos = std::string_view::npos;

// A number as read: its kind decides the value tree's number type.
struct Number {
    // Tells which of u, i or f holds the value: U64 for non-negative integers, I64 for negative
    // ones down to -2^63, and F64 for everything else, including -0 and integers too long for 64
    // bits.
    enum Kind { U64, I64, F64 } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
};

// Number text for type and value messages: a finite value whose display text has no point gets
// ".0" added, so it reads as a float.
std::string float_unexpected(double x) {
    std::string s = text::display_f64(x);
    if (std::isfinite(x) && s.find('.') == std::string::npos) s += ".0";
    return s;
}

// Positioned tokenizer and recursive-descent reader. It follows the reference reader step by
// step (what is peeked, what is consumed, which check comes first) so that every failure names
// the same message and the same line and column.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    // fail places the error at the current offset. fail_peek places it one byte further, past the
    // peeked byte and clipped to the end, so the column names that byte itself.
    [[noreturn]] void fail(const char* what) { throw Failure{what, i_}; }
    [[noreturn]] void fail_peek(const char* what) {
        throw Failure{what, std::min(s_.size(), i_ + 1)};
    }
    // The position is left for placed() to fill in; record() does this after it has looked for the
    // closing bracket.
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

    // peek and next return -1 past the end, while peek_or_null returns 0 instead. Zero fails every
    // digit, sign and letter test the number code makes, so that code needs no separate end check.
    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    int peek_or_null() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }
    void eat() { ++i_; }
    int next() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }

    // Skips the four JSON whitespace bytes and returns the next byte without eating it, or -1 at
    // the end.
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

    void end() {
        // Only whitespace may follow the top value; the first other byte is named.
        if (whitespace() != -1) fail_peek(kTrailingChars);
    }

    // Checks the rest of a literal after its first letter. Running out names EOF, and a wrong byte
    // is named at the position just past it, since next() has eaten it.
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
        // The '-' is one byte back; the text from start, sign included, is what from_chars reads
        // later.
        const size_t start = positive ? i_ : i_ - 1;
        const int first = next();
        if (first == -1) fail(kEofValue);
        bool all_zero = true;
        uint64_t sig = 0;
        bool fits = true;
        // A leading 0 may not be followed by another digit: "01" fails and names the second digit.
        if (first == '0') {
            const int c = peek_or_null();
            if (c >= '0' && c <= '9') fail_peek(kInvalidNumber);
        } else if (first >= '1' && first <= '9') {
            all_zero = false;
            sig = static_cast<uint64_t>(first - '0');
            for (int c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) {
                eat();
                const auto d = static_cast<uint64_t>(c - '0');
                // Stops adding digits once the next one would pass UINT64_MAX, and the number then
                // becomes a float: 18446744073709551615 fits, 18446744073709551616 does not.
                if (fits && sig > (UINT64_MAX - d) / 10) fits = false;
                if (fits) sig = sig * 10 + d;
            }
        } else {
            fail(kInvalidNumber);
        }
        bool is_float = !fits;
        // A point needs at least one digit after it. all_zero stays true only while every digit so
        // far is 0, which the exponent-overflow case below relies on.
        if (peek_or_null() == '.') {
            is_float = true;
            eat();
            bool digit = false;
            for (int c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) {
                eat();
                digit = true;
                if (c != '0') all_zero = false;
            }
            // "1." at the end names EOF, while "1.x" names invalid number at the x.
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
            // The exponent needs a digit after its optional sign; next() eats that byte, so a
            // failure names it.
            const int c0 = next();
            if (c0 == -1) fail(kEofValue);
            if (c0 < '0' || c0 > '9') fail(kInvalidNumber);
            int64_t e = c0 - '0';
            for (int c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) {
                eat();
                const int d = c - '0';
                // Triggers once e*10+d would exceed INT32_MAX, e.g. at the last digit of the
                // exponent 2147483648. The remaining exponent digits are eaten so the position
                // ends after the number.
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
        // Non-negative integers are returned as U64, exactly as read.
        if (!is_float) {
            if (positive) {
                n.kind = Number::U64;
                n.u = sig;
                return n;
            }
            // A negative integer fits i64 down to -2^63: 0 - sig wraps in unsigned arithmetic and
            // the cast reads the wrapped value as -sig, so sig 2^63 becomes INT64_MIN. Zero ("-0")
            // and larger magnitudes go to the float case.
            if (sig != 0 && sig <= uint64_t{1} << 63) {
                n.kind = Number::I64;
                n.i = static_cast<int64_t>(0 - sig);
                return n;
            }
            n.f = -static_cast<double>(sig);  // -0 and integers below i64's range
            return n;
        }
        // Floats, and integers too long for u64, are converted from the text itself, from start to
        // here, so from_chars does the rounding rather than the digits gathered above.
        const char* b = s_.data() + start;
        const char* e = s_.data() + i_;
        double v = 0;
        auto r = std::from_chars(b, e, v);
        // from_chars reports out of range for both overflow and underflow, and overflows() tells
        // them apart: too large fails, too small becomes zero with the number's sign.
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
        // Finds lead, the position of the first non-zero digit among the integer and fraction
        // digits, and the exponent e. The leading digit stands at 10^(int_len - lead - 1 + e), so
        // the value is at least 1 exactly when int_len - lead + e > 0. For 1e400, 1 - 0 + 400 > 0,
        // so it is too large. For 0.001e-400 (int_len 1, lead 3), 1 - 3 - 400 < 0, so it is too
        // small.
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
            // number() has already checked the text, so only digits follow the sign here. The
            // clamp at 10^9 keeps e from overflowing on very long exponents.
            for (; k < t.size(); ++k) e = std::min<int64_t>(e * 10 + (t[k] - '0'), 1000000000);
            if (neg) e = -e;
        }
        // With no non-zero digit the value is zero, so it is never too large.
        if (lead < 0) return false;
        return int_len - lead + e > 0;
    }

    // ---- strings

    // Reads four hex digits of a \u escape.
    uint32_t hex4() {
        // With fewer than four bytes left, the reader jumps to the end so the EOF failure names
        // the end of the text.
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            fail(kEofString);
        }
        uint32_t v = 0;
        bool ok = true;
        // All four bytes are consumed before judging, so a non-hex byte among them fails at the
        // position after the fourth.
        for (int k = 0; k < 4; ++k) {
            const int d = text::hex_digit_value(s_[i_ + k]);
            if (d < 0) ok = false;
            v = (v << 4) | static_cast<uint32_t>(d < 0 ? 0 : d);
        }
        i_ += 4;
        if (!ok) fail(kInvalidEscape);
        return v;
    }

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
        // Copies plain runs in bulk, stopping at a quote, a backslash, a control byte or the end.
        // Raw bytes are not checked while copied; the whole decoded text is checked as UTF-8 once,
        // at the closing quote, so a bad sequence is named just after that quote.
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
            // A raw byte below 0x20 is refused, and the position given is just past it.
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
        if (n >= 0xDC00 && n <= 0xDFFF) fail(kLoneSurrogate);
        if (n < 0xD800 || n > 0xDBFF) {
            text::append_utf8(out, n);
            return;
        }
        // The byte that is not the expected backslash or u is eaten first, so the failure names
        // it.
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
        // Combines the pair: high minus 0xD800 gives the top ten bits and low minus 0xDC00 the
        // bottom ten, plus 0x10000. For D83D and DE00, 0x3D << 10 | 0x200 = 0xF600, giving
        // 0x1F600.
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
        // depth_ starts at 128 and reaching 0 fails, so at most 127 containers may be open at
        // once. The failure names the opening bracket, which has not yet been eaten.
        if (--depth_ == 0) fail_peek(kRecursion);
    }
    // A failure that unwinds skips leave(); record() catches failures and calls leave() itself
    // before rethrowing.
    void leave() { ++depth_; }

    // Reads any value into a Value tree. The first byte chooses the kind, and each branch eats it
    // before reading the rest.
    Value value() {
        const int c = whitespace();
        if (c == -1) fail_peek(kEofValue);
        switch (c) {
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
                    arr.push_back(value());
                }
                leave();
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
                    // When an object key appears twice, the later value is kept, since the
                    // assignment replaces the earlier one.
                    obj[std::move(key)] = value();
                }
                leave();
                eat();  // '}'
                return obj;
            }
            default:
                // A digit starts a non-negative number; anything else, such as '+' or a stray ']',
                // is not a value.
                if (c >= '0' && c <= '9') return number_value(number(true));
                fail_peek(kExpectedValue);
        }
    }

    // Before an element of a list or an entry of an object: -2 at the closing bracket, else the
    // first byte of the element (a comma between elements has been eaten).
    int element_start(bool& first, int close, const char* expected_end, const char* eof) {
        // For an array: "[,1]" returns ',' as the first element, so value() names expected value.
        // "[1 2]" names expected `,` or `]` at the 2, and "[1,]" names trailing comma. "[1," at
        // the end names EOF while parsing a value, and "[1" names EOF while parsing a list.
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

    // EOF where the colon should be counts as EOF within the object.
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

    // Maps the Number's kind to the matching Value number type.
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
        // The stack holds the open brackets. Each pass reads one scalar or opening bracket, closes
        // as many containers as the following brackets end, and eats one comma. Inside an object
        // it also reads the next key and colon, so the next pass starts at a value.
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
                if ((p == ']' && frame == '[') || (p == '}' && frame == '{')) {
                    eat();
                    stack.pop_back();
                    if (stack.empty()) return;
                    accept_comma = true;
                    continue;
                }
                if (p == -1) fail_peek(frame == '[' ? kEofList : kEofObject);
                // After a value, any byte but a comma or the matching bracket is refused. After an
                // opening bracket the byte is left for the next value or key to judge.
                if (accept_comma) fail_peek(frame == '[' ? kExpectedListEnd : kExpectedObjectEnd);
                break;
            }
            // Inside an object the next entry starts with a key string and a colon, checked here
            // because the bracket code above leaves them.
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

    // Checks the shape number() accepts without converting: no leading zero before a digit, a
    // digit after the point, and a digit after the exponent's optional sign. Every failure here
    // names invalid number, including an end of text where a digit was needed.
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
    [[noreturn]] void invalid_type(const std::string& expected) {
        // Scalars are read in full, so the failure lands just after them; for a bracket nothing is
        // eaten and the failure lands at it. For example, true where a u32 is expected gives
        // invalid type: boolean `true`, expected u32.
        std::string got;
        switch (peek_or_null()) {
            case 'n': eat(); ident("ull"); got = "null"; break;
            case 't': eat(); ident("rue"); got = "boolean `true`"; break;
            case 'f': eat(); ident("alse"); got = "boolean `false`"; break;
            case '-': eat(); got = unexpected(number(false)); break;
            case '"': eat(); got = "string " + text::debug_quoted(string()); break;
            case '[': got = "sequence"; break;
            case '{': got = "map"; break;
            default: {
                const int c = peek_or_null();
                if (c >= '0' && c <= '9') {
                    got = unexpected(number(true));
                    break;
                }
                fail_peek(kExpectedValue);
            }
        }
        throw Failure{"invalid type: " + got + ", expected " + expected, i_};
    }

    static std::string unexpected(const Number& n) {
        switch (n.kind) {
            case Number::U64: return "integer `" + std::to_string(n.u) + "`";
            case Number::I64: return "integer `" + std::to_string(n.i) + "`";
            case Number::F64: break;
        }
        return "floating point `" + float_unexpected(n.f) + "`";
    }

    // An unsigned integer no larger than `max`, named `expected` in messages.
    Value unsigned_int(uint64_t max, const char* expected) {
        // Reads any number and then sorts it. A U64 within max is kept. A U64 above max, or a
        // negative integer, is an invalid value. A float, including -0 and 1.0, is an invalid
        // type. Each failure names the position after the number; e.g. 4294967296 for a u32 gives
        // invalid value: integer `4294967296`, expected u32.
        const int c = whitespace();
        if (c == -1) fail_peek(kEofValue);
        Number n;
        if (c == '-') {
            eat();
            n = number(false);
        } else if (c >= '0' && c <= '9') {
            n = number(true);
        } else {
            invalid_type(expected);
        }
        const std::string tail = std::string(", expected ") + expected;
        switch (n.kind) {
            case Number::U64:
                if (n.u > max) fail("invalid value: " + unexpected(n) + tail);
                return Value(n.u);
            case Number::I64:
                // fail never returns, so there is no fall-through into the float case.
                fail("invalid value: " + unexpected(n) + tail);
            case Number::F64:
                break;
        }
        fail("invalid type: " + unexpected(n) + tail);
    }

    // The std::string overload, which the built-up messages use; the const char* overload above
    // serves the fixed texts.
    [[noreturn]] void fail(const std::string& what) { throw Failure{what, i_}; }

    Value string_field() {
        const int c = whitespace();
        if (c == -1) fail_peek(kEofValue);
        if (c != '"') invalid_type("a string");
        eat();
        return Value(string());
    }

    // Accepts a list of strings only: any other element is an invalid type naming a string, and
    // the list counts toward the nesting limit.
    Value string_list() {
        const int c = whitespace();
        if (c == -1) fail_peek(kEofValue);
        if (c != '[') invalid_type("a sequence");
        enter();
        eat();
        Value arr = Value::array();
        bool first = true;
        for (;;) {
            if (element_start(first, ']', kExpectedListEnd, kEofList) == -2) break;
            arr.push_back(string_field());
        }
        leave();
        eat();  // ']'
        return arr;
    }

    // Reads one record field by its kind. Only OptionalU32 accepts null, peeked after skipping
    // whitespace; Usize allows the full u64 range.
    Value field(FieldKind kind) {
        switch (kind) {
            case FieldKind::Usize:
                return unsigned_int(UINT64_MAX, "usize");
            case FieldKind::OptionalU32:
                if (whitespace() == 'n') {
                    eat();
                    ident("ull");
                    return Value(nullptr);
                }
                return unsigned_int(UINT32_MAX, "u32");
            case FieldKind::String:
                return string_field();
            case FieldKind::StringList:
                return string_list();
        }
        // Reached only for a kind outside the enum's listed values.
        return Value(nullptr);
    }

    // The closing bracket after a record's elements or entries. It is looked for even when the
    // record itself failed, since the position of such a failure is taken after it.
    void end_seq() {
        // A comma after the last field is a trailing comma if the list then closes, and trailing
        // characters otherwise, so a list with more elements than fields fails here.
        const int c = whitespace();
        if (c == ']') {
            eat();
        } else if (c == ',') {
            eat();
            fail_peek(whitespace() == ']' ? kTrailingComma : kTrailingChars);
        } else if (c == -1) {
            fail_peek(kEofList);
        } else {
            fail_peek(kTrailingChars);
        }
    }

    // record_map returns only at a '}'. After a failed record this check still runs, and its
    // whitespace skip moves the position that an unplaced failure takes.
    void end_map() {
        const int c = whitespace();
        if (c == '}') {
            eat();
        } else if (c == ',') {
            fail_peek(kTrailingComma);
        } else if (c == -1) {
            fail_peek(kEofObject);
        } else {
            fail_peek(kTrailingChars);
        }
    }

    // Takes the record either as a list of fields in order or as an object of named fields. A
    // failure from the body wins over one from the closing check. An unplaced failure takes the
    // position where the closing check stopped. leave() runs before either failure is thrown.
    std::vector<Value> record(const char* name, const std::vector<FieldSpec>& fields) {
        const int c = whitespace();
        if (c == -1) fail_peek(kEofValue);
        // Any other value is an invalid type naming struct and the record's name.
        if (c != '[' && c != '{') invalid_type(std::string("struct ") + name);
        enter();
        eat();
        std::vector<Value> out;
        std::optional<Failure> failure;
        try {
            out = c == '[' ? record_seq(name, fields) : record_map(fields);
        } catch (const Failure& f) {
            failure = f;
        }
        std::optional<Failure> closing;
        try {
            if (c == '[') {
                end_seq();
            } else {
                end_map();
            }
        } catch (const Failure& f) {
            closing = f;
        }
        leave();
        if (failure) throw placed(*failure);
        if (closing) throw *closing;
        return out;
    }

    std::vector<Value> record_seq(const char* name, const std::vector<FieldSpec>& fields) {
        std::vector<Value> out;
        bool first = true;
        for (const auto& f : fields) {
            if (element_start(first, ']', kExpectedListEnd, kEofList) == -2) {
                const size_t n = fields.size();
                // Fewer elements than fields, e.g. two elements for three fields, give invalid
                // length 2, expected struct name with 3 elements, placed after the closing
                // bracket.
                fail_later("invalid length " + std::to_string(out.size()) + ", expected struct " +
                           name + " with " + std::to_string(n) + (n == 1 ? " element" : " elements"));
            }
            out.push_back(field(f.kind));
        }
        return out;
    }

    std::vector<Value> record_map(const std::vector<FieldSpec>& fields) {
        // seen holds each listed field's value by index. Keys are matched by a linear search over
        // fields, and the values of unknown keys are skipped without being built.
        std::vector<std::optional<Value>> seen(fields.size());
        bool first = true;
        for (;;) {
            const int p = element_start(first, '}', kExpectedObjectEnd, kEofObject);
            if (p == -2) break;
            if (p != '"') fail_peek(kKeyNotString);
            eat();
            const std::string key = string();
            size_t k = 0;
            while (k < fields.size() && key != fields[k].name) ++k;
            // A listed field given twice fails before its value is read; unlisted keys are not
            // checked for repeats.
            if (k < fields.size() && seen[k]) {
                fail_later(std::string("duplicate field `") + fields[k].name + "`");
            }
            colon();
            if (k < fields.size()) {
                seen[k] = field(fields[k].kind);
            } else {
                skip_value();
            }
        }
        // Results follow the order of fields, not of the object. An absent OptionalU32 becomes
        // null, and any other absent field is reported missing, placed after the closing brace.
        std::vector<Value> out;
        for (size_t k = 0; k < fields.size(); ++k) {
            if (seen[k]) {
                out.push_back(std::move(*seen[k]));
            } else if (fields[k].kind == FieldKind::OptionalU32) {
                out.emplace_back(nullptr);
            } else {
                fail_later(std::string("missing field `") + fields[k].name + "`");
            }
        }
        return out;
    }

    size_t pos() const { return i_; }

private:
    // A view, so the text must outlive the Reader.
    std::string_view s_;
    // Byte offset of the next unread byte; every failure position is counted from here.
    size_t i_ = 0;
    // Remaining nesting allowance, which enter() decrements and leave() restores.
    int depth_ = 128;
};

}  // namespace

// Reads one value, then allows only whitespace. Any failure becomes its message with line and
// column, and an unplaced failure takes the current position.
Result<Value> parse(std::string_view text) {
    Reader r(text);
    try {
        Value v = r.value();
        r.end();
        return v;
    } catch (const Failure& f) {
        return err(r.message(r.placed(f)));
    }
}

// Like parse, but the whole text must be a single record shaped by fields; values come back one
// per field, in the order of fields.
Result<std::vector<Value>> read_record(std::string_view text, const char* record_name,
                                       const std::vector<FieldSpec>& fields) {
    Reader r(text);
    try {
        std::vector<Value> v = r.record(record_name, fields);
        r.end();
        return v;
    } catch (const Failure& f) {
        return err(r.message(r.placed(f)));
    }
}

// ---- Number kinds ---------------------------------------------------------------------------

bool is_uint(const Value& v) {
    // A negative integer stored as signed does not count; a non-negative one stored as signed
    // does.
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

// Floats never count, even whole ones such as 3.0.
std::optional<uint64_t> as_u64(const Value& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

// Converts any number kind to double; integers above 2^53 may round.
std::optional<double> as_f64(const Value& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
    if (v.is_number_float()) return v.get<double>();
    return std::nullopt;
}

// All or nothing: any element that is not an integer in 0 .. UINT32_MAX makes the result nullopt,
// and an empty array gives an empty list.
std::optional<std::vector<uint32_t>> as_ids(const Value::array_t& elements) {
    std::vector<uint32_t> ids;
    ids.reserve(elements.size());
    for (const auto& v : elements) {
        if (!is_uint(v)) return std::nullopt;
        auto n = as_u64(v);
        if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        ids.push_back(static_cast<uint32_t>(*n));
    }
    return ids;
}

}  // namespace qent_core::json
