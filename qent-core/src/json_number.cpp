// JSON number text: the shortest round-trip digits in the reference serializer's layout, and the
// number kinds of a parsed value.
#include "qent_core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "qent_core/text.hpp"

namespace qent_core::json {

// ---- Number text ----------------------------------------------------------------------------

namespace {

// Shortest round-trip digits of a finite non-zero value: value = d1.d2...dn x 10^exp. Copies are
// of fixed size (at most 17 digits are meaningful); `digits` has room for 48.
template <class F>
void shortest_digits(F x, char* digits, int& n, int& exp) {
    char buf[64];
    // Scientific form of |x|: "d", or "d.ddd", then 'e', a sign and two or three digits.
    const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    const char* e = r.ptr - 4;
    if (*e != 'e') --e;
    digits[0] = buf[0];
    std::memcpy(digits + 1, buf + 2, 16);
    n = e - buf > 1 ? static_cast<int>(e - buf) - 1 : 1;
    int v = 0;
    for (const char* p = e + 2; p < r.ptr; ++p) v = v * 10 + (*p - '0');
    exp = e[1] == '-' ? -v : v;
}

// Layout of the reference serializer: plain decimal while the decimal exponent lies in
// [-5, 15], whole numbers with ".0"; otherwise d.ddd e N with no "+" and no zero padding. The
// text is at most 24 bytes; digits are moved in fixed-size copies, hence the room asked of `p`.
template <class F>
char* format_float(char* p, F x) {
    if (!std::isfinite(x)) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    if (std::signbit(x)) *p++ = '-';
    if (x == 0) {
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    char d[48];
    int n, e;
    shortest_digits(x, d, n, e);
    const int kk = e + 1;  // 10^(kk-1) <= |x| < 10^kk
    const int k = kk - n;  // x = digits x 10^k
    if (k >= 0 && kk <= 16) {
        std::memcpy(p, d, 17);
        p += n;
        std::memset(p, '0', 16);
        p += k;
        std::memcpy(p, ".0", 2);
        return p + 2;
    }
    if (kk > 0 && kk <= 16) {
        std::memcpy(p, d, 17);
        p += kk;
        *p++ = '.';
        std::memcpy(p, d + kk, 17);
        return p + (n - kk);
    }
    if (kk > -5 && kk <= 0) {
        std::memcpy(p, "0.0000", 6);
        p += 2 - kk;
        std::memcpy(p, d, 17);
        return p + n;
    }
    *p++ = d[0];
    if (n > 1) {
        *p++ = '.';
        std::memcpy(p, d + 1, 16);
        p += n - 1;
    }
    *p++ = 'e';
    return std::to_chars(p, p + 8, kk - 1).ptr;
}

template <class F>
void write_float(std::string& out, F x) {
    char buf[kNumberRoom];
    out.append(buf, static_cast<size_t>(format_float(buf, x) - buf));
}

}  // namespace

void write_f64(std::string& out, double x) { write_float(out, x); }
char* format_f64(char* p, double x) { return format_float(p, x); }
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

// ---- Number kinds ---------------------------------------------------------------------------

bool is_uint(const Value& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

std::optional<uint64_t> as_u64(const Value& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

std::optional<double> as_f64(const Value& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
    if (v.is_number_float()) return v.get<double>();
    return std::nullopt;
}

}  // namespace qent_core::json
