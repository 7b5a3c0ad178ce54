// JSON number text: the shortest round-trip digits in the reference serializer's layout, and the
// number kinds of a parsed value.
#include "qent_core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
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
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') ++p;
    n = 0;
    while (p < r.ptr && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    ++p;  // 'e'
    if (*p == '+') ++p;
    exp = 0;
    std::from_chars(p, r.ptr, exp);
}

// Layout of the reference serializer: plain decimal while the decimal exponent lies in
// [-5, 15], whole numbers with ".0"; otherwise d.ddd e N with no "+" and no zero padding.
template <class F>
void write_float(std::string& out, F x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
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
