/*
 * Validates, repairs, counts, escapes and decodes UTF-8, prints floats as plain decimals, reads
 * whole files and descriptors, and trims White_Space. utf8_sequence_at is the one classifier:
 * sequence_at, next_char and is_valid_utf8 all call it. from_utf8_lossy puts one U+FFFD in place
 * of each maximal invalid subpart, and debug_quoted escapes that repaired text, asking ICU for
 * character categories. read_text_fd and read_text_file read bytes through read_fd or read_file
 * and then check them as UTF-8; a ReadError with errnum 0 means the bytes were not valid UTF-8.
 */
#include "qent_core/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unicode/uchar.h>

namespace qent_core::text {

// Requires i < s.size(). For Complete, len is the whole sequence; otherwise it is the count of
// bytes before the missing or failing one, at least 1. Example: "\xE2\x82" at the end gives
// Incomplete with len 2, while "\xE2\x41" gives Invalid with len 1.
Utf8Seq utf8_sequence_at(std::string_view s, size_t i, size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        len = 1;
        return Utf8Seq::Complete;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms, so they fall to the invalid branch, as do
    // lone continuation bytes and F5..FF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        len = 1;
        return Utf8Seq::Invalid;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            len = k;
            return Utf8Seq::Incomplete;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Only the second byte has a narrowed range; later bytes only need the 10xxxxxx pattern.
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b & 0xC0) == 0x80;
        if (!ok) {
            len = k;
            return Utf8Seq::Invalid;
        }
    }
    len = need + 1;
    return Utf8Seq::Complete;
}

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the length of the maximal
// invalid subpart (at least 1) that one U+FFFD replaces.
size_t sequence_at(std::string_view s, size_t i, size_t& bad) {
    size_t len = 0;
    // Incomplete and Invalid are both bad here; len then spans the maximal invalid subpart.
    if (utf8_sequence_at(s, i, len) == Utf8Seq::Complete) return len;
    bad = len;
    return 0;
}

uint32_t decode_at(std::string_view s, size_t i, size_t len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (len == 1) return b0;
    // 0x7F >> len keeps the lead byte's payload bits: 5 for len 2, 4 for len 3, 3 for len 4.
    // Example: "\xC3\xA9" gives (0xC3 & 0x1F) << 6 | 0x29 = 0xE9.
    uint32_t c = b0 & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

// Shortest round-trip digits of a finite non-zero value: digits d1..dn and the decimal exponent
// of d1 (value = d1.d2...dn x 10^exp).
template <class F>
void shortest_digits(F x, std::string& digits, int& exp) {
    char buf[64];
    // Scientific format with no precision gives the shortest digits that round-trip, e.g. 0.15f as
    // "1.5e-01".
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
    if (!t.empty() && t[0] == '-') t.remove_prefix(1);
    const size_t e = t.find('e');
    digits.clear();
    for (size_t i = 0; i < e; ++i)
        if (t[i] != '.') digits.push_back(t[i]);
    exp = 0;
    // The '+' is skipped because from_chars does not accept a leading plus. "1.5e-01" ends as
    // digits "15" and exp -1.
    std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), exp);
}

template <class F>
std::string display_float(F x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    std::string out;
    if (std::signbit(x)) out.push_back('-');
    // Zero keeps its sign, so -0.0 prints as "-0".
    if (x == 0) return out + "0";
    std::string d;
    int e;
    shortest_digits(x, d, e);
    const int n = static_cast<int>(d.size());
    // Examples with digits "15": exp 2 gives "150", exp 0 gives "1.5", and exp -1 gives "0." with
    // no zeros, then "15", that is "0.15".
    if (e >= 0) {
        if (n <= e + 1) {
            out += d;
            out.append(static_cast<size_t>(e + 1 - n), '0');
        } else {
            out.append(d, 0, static_cast<size_t>(e + 1));
            out.push_back('.');
            out.append(d, static_cast<size_t>(e + 1), std::string::npos);
        }
    } else {
        out += "0.";
        out.append(static_cast<size_t>(-e - 1), '0');
        out += d;
    }
    return out;
}

// Printable in the sense of the quoted form: not a control, format, surrogate, private-use,
// unassigned or separator character (the space excepted).
bool printable(uint32_t c) {
    // Controls below the space are rejected and 0x20..0x7E accepted without ICU; 0x7F and above go
    // to ICU, which reports 0x7F as a control.
    if (c < 0x20) return false;
    if (c < 0x7F) return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

}  // namespace

std::string os_error_text(int errnum) {
    char buf[256];
    // The result is used as a char pointer, so this is the GNU form of strerror_r, whose pointer
    // may be buf or a static string.
    const char* s = strerror_r(errnum, buf, sizeof buf);
    return std::string(s) + " (os error " + std::to_string(errnum) + ")";
}

std::string display_f32(float x) { return display_float(x); }
std::string display_f64(double x) { return display_float(x); }

bool is_valid_utf8(std::string_view bytes) {
    size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        // ASCII runs eight bytes at a time: texts and tokenizer tables are mostly ASCII.
        while (bytes.size() - i >= 8) {
            uint64_t w;
            std::memcpy(&w, bytes.data() + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i == bytes.size()) break;
        const size_t n = sequence_at(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);  // the usual case, at the fast check's pace
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t bad = 0;
        const size_t n = sequence_at(bytes, i, bad);
        if (n == 0) {
            out += kReplacement;
            // bad is at least 1, so the loop always advances. Example: "\xE2\x82A" becomes one
            // U+FFFD for the two bytes, then "A".
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

size_t char_count(std::string_view s) {
    size_t count = 0, i = 0;
    while (i < s.size()) {
        size_t bad = 0;
        const size_t n = sequence_at(s, i, bad);
        // An invalid subpart counts as one character, like the single U+FFFD that from_utf8_lossy
        // puts in its place.
        i += n == 0 ? bad : n;
        ++count;
    }
    return count;
}

std::string debug_quoted_list(const std::vector<std::string>& items) {
    std::string s = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) s += ", ";
        s += debug_quoted(items[i]);
    }
    return s + "]";
}

std::string debug_quoted(std::string_view s) {
    // After the lossy pass, invalid bytes appear as U+FFFD, which ICU classes as an assigned
    // symbol, so it is written as itself.
    const std::string text = from_utf8_lossy(s);
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        size_t bad = 0;
        const size_t n = sequence_at(text, i, bad);  // never 0: the text is valid
        const uint32_t c = decode_at(text, i, n);
        switch (c) {
            case 0: out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) ||
                    !printable(c)) {
                    char hex[16];
                    auto r = std::to_chars(hex, hex + sizeof hex, c, 16);
                    out += "\\u{";
                    out.append(hex, r.ptr);
                    out += "}";
                } else {
                    out.append(text, i, n);
                }
        }
        i += n;
    }
    out += "\"";
    return out;
}

namespace {
// Reads to the end of fd straight into the string, starting with room for `hint` bytes.
Result<std::string, int> read_fd_sized(int fd, size_t hint) {
    // The buffer starts at 4096 bytes or more and doubles whenever it fills. At end of file it is
    // cut to what was read; EINTR is retried, and any other read error returns its errno.
    std::string out(std::max<size_t>(hint, 4096), '\0');
    size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(2 * out.size());
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(int{errno});
        }
        if (n == 0) {
            out.resize(used);
            return out;
        }
        used += size_t(n);
    }
}
}  // namespace

Result<std::string, int> read_fd(int fd) { return read_fd_sized(fd, 0); }

Result<std::string, int> read_file(const std::string& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return err(int{errno});
    // Room for a regular file's bytes and one more, so that the end shows without growing; the
    // reading still goes to the end, whatever the size said.
    struct stat st;
    size_t hint = 0;
    // The extra byte lets the read that returns 0 happen without a resize when the stat size is
    // exact.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) hint = size_t(st.st_size) + 1;
    auto bytes = read_fd_sized(fd, hint);
    ::close(fd);
    return bytes;
}

namespace {
Result<std::string, ReadError> as_text(Result<std::string, int>&& bytes) {
    if (!bytes) return err(ReadError{bytes.error()});
    // errnum 0 marks text that is not valid UTF-8, and ReadError::text turns it into its message.
    if (!is_valid_utf8(*bytes)) return err(ReadError{0});
    return std::move(bytes).value();
}
}  // namespace

std::string ReadError::text() const {
    return errnum ? os_error_text(errnum) : std::string("stream did not contain valid UTF-8");
}

Result<std::string, ReadError> read_text_fd(int fd) { return as_text(read_fd(fd)); }

Result<std::string, ReadError> read_text_file(const std::string& path) {
    return as_text(read_file(path));
}

// Anything short of a complete sequence consumes one byte and yields U+FFFD. A bad subpart of n
// bytes therefore gives n replacements here, where from_utf8_lossy gives one.
char32_t next_char(std::string_view s, size_t& i) {
    size_t len = 0;
    if (utf8_sequence_at(s, i, len) != Utf8Seq::Complete) {
        ++i;
        return 0xFFFD;
    }
    const char32_t c = decode_at(s, i, len);
    i += len;
    return c;
}

// The byte count follows the value's range. Example: U+20AC is below 0x10000, so it becomes E2 82
// AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_white_space(char32_t c) {
    // The code points of the Unicode White_Space property, listed by value.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        // An invalid byte decodes as U+FFFD, which is not white space, so trimming stops there.
        if (!is_white_space(next_char(s, j))) break;
        i = j;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    // Step back to the start of the last sequence (at most three continuation bytes); it is
    // trimmed only when it is a whole White_Space character ending exactly at the end.
    size_t end = s.size();
    while (end > 0) {
        size_t start = end - 1;
        // end - start < 4 limits the step back to three continuation bytes.
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        size_t next = start;
        // Decoding within s[0, end) and requiring next == end rejects a sequence that is cut short
        // or has extra continuation bytes. Example: "a\xC2\xA0" steps back to 1, decodes U+00A0
        // ending at 3, and trims it to leave "a".
        const char32_t c = next_char(s.substr(0, end), next);
        if (next != end || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Only A-Z change; bytes of multi-byte sequences lie outside that range and stay as they
        // are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable and a value that is not valid UTF-8 both give nullopt.
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace qent_core::text
