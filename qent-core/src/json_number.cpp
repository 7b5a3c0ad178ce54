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
#include <vector>

#include "qent_core/text.hpp"

namespace qent_core::json {

// ---- Number text ----------------------------------------------------------------------------

namespace {

// Shortest round-trip digits by Schubfach (R. Giulietti): for v = c x 2^q, pick k so that the
// rounding interval scaled by 10^-k is between 1 and 10 wide; then at most one multiple of 10 lies
// inside it (a shorter result), and otherwise the closest of the two integers around v x 10^-k
// does. The scaled values come from a 128-bit upper approximation of 10^-k and carry a sticky bit
// (round to odd), enough to decide every comparison exactly.

using u128 = unsigned __int128;

// floor(q log10 2), floor(log10(3/4 x 2^q)), floor(e log2 10), exact over |q|, |e| < 5000.
int floor_log10_pow2(int q) { return static_cast<int>((int64_t{q} * 661971961083) >> 41); }
int floor_log10_three_quarters_pow2(int q) {
    return static_cast<int>((int64_t{q} * 661971961083 - 274743187321) >> 41);
}
int floor_log2_pow10(int e) { return static_cast<int>((int64_t{e} * 913124641741) >> 38); }

// 10^e for e in [kMinE, kMaxE] as floor(10^e x 2^(127 - floor(log2 10^e))) + 1, in [2^127, 2^128).
constexpr int kMinE = -300, kMaxE = 330;

struct Pow10Table {
    u128 g[kMaxE - kMinE + 1];
};

// The 32 bits of x from bit `at` up (at may be negative: zeros below bit 0), x as 32-bit limbs,
// low first.
constexpr uint32_t word_at(const std::vector<uint32_t>& x, int at) {
    const int q = at >= 0 ? at / 32 : -((31 - at) / 32);  // floor(at / 32)
    const int r = at - 32 * q;
    auto limb = [&](int i) -> uint64_t { return i >= 0 && i < static_cast<int>(x.size()) ? x[i] : 0; };
    return static_cast<uint32_t>((limb(q + 1) << 32 | limb(q)) >> r);
}

// The top 128 bits of x / 2^shift (shift may be negative).
constexpr u128 bits_from(const std::vector<uint32_t>& x, int shift) {
    u128 r = 0;
    for (int b = 96; b >= 0; b -= 32) r = r << 32 | word_at(x, b + shift);
    return r;
}

constexpr int bit_length(const std::vector<uint32_t>& x) {
    for (size_t i = x.size(); i-- > 0;)
        if (x[i] != 0) return static_cast<int>(32 * i) + 32 - __builtin_clz(x[i]);
    return 0;
}

// Built by the compiler with exact integer arithmetic: 5^e by repeated multiplication; for 10^-m,
// floor(2^1024 / 5^m) by repeated division by 5 (floors of floors are the floor of the quotient).
constexpr Pow10Table build_pow10_table() {
    Pow10Table t{};
    std::vector<uint32_t> p = {1};
    int len5[kMaxE + 1]{};
    for (int e = 0; e <= kMaxE; ++e) {
        if (e > 0) {
            uint64_t carry = 0;
            for (auto& limb : p) {
                const uint64_t v = uint64_t{limb} * 5 + carry;
                limb = static_cast<uint32_t>(v);
                carry = v >> 32;
            }
            if (carry) p.push_back(static_cast<uint32_t>(carry));
        }
        len5[e] = bit_length(p);
        t.g[e - kMinE] = bits_from(p, len5[e] - 128) + 1;
    }
    std::vector<uint32_t> x(33, 0);
    x[32] = 1;  // 2^1024
    for (int m = 1; m <= -kMinE; ++m) {
        uint64_t rem = 0;
        for (size_t i = x.size(); i-- > 0;) {
            const uint64_t v = rem << 32 | x[i];
            x[i] = static_cast<uint32_t>(v / 5);
            rem = v % 5;
        }
        // floor(2^(127 + L - m) / 5^m) with L = bit length of 10^m.
        const int len10 = len5[m] + m;
        t.g[-m - kMinE] = bits_from(x, 1024 - (127 + len10 - m)) + 1;
    }
    return t;
}

constexpr Pow10Table kPow10Table = build_pow10_table();

const Pow10Table& pow10_table() { return kPow10Table; }

// floor(g x cp / 2^128), its lowest bit set when the bits just below are not all zero.
inline uint64_t round_to_odd(u128 g, uint64_t cp) {
    const u128 lo = static_cast<u128>(static_cast<uint64_t>(g)) * cp;
    const u128 mid = static_cast<u128>(static_cast<uint64_t>(g >> 64)) * cp + static_cast<uint64_t>(lo >> 64);
    return static_cast<uint64_t>(mid >> 64) | (static_cast<uint64_t>(mid) != 0);
}

struct Decimal {
    uint64_t f;  // value = f x 10^e
    int e;
};

// v = c x 2^q, c > 0; `narrow_below` when c is a power of two above the smallest normal, whose
// lower neighbour is half as far as the upper one.
Decimal to_decimal(uint64_t c, int q, bool narrow_below) {
    const uint64_t out = c & 1;  // an odd c excludes the interval's ends (they round to even)
    const uint64_t cb = c << 2, cbr = cb + 2;
    uint64_t cbl;
    int k;
    if (narrow_below) {
        cbl = cb - 1;
        k = floor_log10_three_quarters_pow2(q);
    } else {
        cbl = cb - 2;
        k = floor_log10_pow2(q);
    }
    const int h = q + floor_log2_pow10(-k) + 1;
    const u128 g = pow10_table().g[-k - kMinE];
    const uint64_t vb = round_to_odd(g, cb << h), vbl = round_to_odd(g, cbl << h), vbr = round_to_odd(g, cbr << h);
    const uint64_t s = vb >> 2;
    const uint64_t sp = s / 10 * 10, tp = sp + 10;
    const bool sp_in = vbl + out <= sp << 2, tp_in = (tp << 2) + out <= vbr;
    if (sp_in != tp_in) return {sp_in ? sp : tp, k};
    const uint64_t t = s + 1;
    const bool s_in = vbl + out <= s << 2, t_in = (t << 2) + out <= vbr;
    if (s_in != t_in) return {s_in ? s : t, k};
    const auto cmp = static_cast<int64_t>(vb - ((s + t) << 1));  // 4v x 10^-k against s + 1/2
    return {cmp < 0 || (cmp == 0 && (s & 1) == 0) ? s : t, k};
}

Decimal to_decimal(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int be = static_cast<int>(bits >> 52 & 0x7ff);
    uint64_t c = bits & ((uint64_t{1} << 52) - 1);
    if (be == 0) return to_decimal(c, -1074, false);
    const bool narrow = c == 0 && be > 1;
    c |= uint64_t{1} << 52;
    const int q = be - 1075;
    // A whole number below 2^53 is its own shortest form.
    if (q < 0 && q > -53 && (c & ((uint64_t{1} << -q) - 1)) == 0) return {c >> -q, 0};
    return to_decimal(c, q, narrow);
}

Decimal to_decimal(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int be = static_cast<int>(bits >> 23 & 0xff);
    uint64_t c = bits & ((uint32_t{1} << 23) - 1);
    if (be == 0) return to_decimal(c, -149, false);
    const bool narrow = c == 0 && be > 1;
    c |= uint64_t{1} << 23;
    return to_decimal(c, be - 150, narrow);
}

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The two digits of v < 100 at p.
inline void put_pair(char* p, uint64_t v) { std::memcpy(p, kPairs + 2 * v, 2); }

// Shortest round-trip digits of a finite non-zero value: value = d1.d2...dn x 10^exp. Copies are
// of fixed size (at most 17 digits are meaningful); `digits` has room for 48.
template <class F>
void shortest_digits(F x, char* digits, int& n, int& exp) {
    Decimal d = to_decimal(x);
    uint64_t f = d.f;  // below 10^17
    // Trailing zeros go first: a shorter result is a multiple of 10 of the full-length scale.
    if (f % 10 == 0) {
        while (f % 100000000 == 0) f /= 100000000, d.e += 8;
        if (f % 10000 == 0) f /= 10000, d.e += 4;
        if (f % 100 == 0) f /= 100, d.e += 2;
        if (f % 10 == 0) f /= 10, d.e += 1;
    }
    // Room for the fixed 17-byte copy out of the last digit's place.
    char buf[48];
    char* const end = buf + 24;
    char* p = end;
    if (f >= 100000000) {  // the low eight digits apart, off the dependency chain of the rest
        const uint64_t lo = f % 100000000;
        f /= 100000000;
        const uint64_t a = lo / 10000, b = lo % 10000;
        p -= 8;
        put_pair(p, a / 100);
        put_pair(p + 2, a % 100);
        put_pair(p + 4, b / 100);
        put_pair(p + 6, b % 100);
    }
    while (f >= 100) {
        p -= 2;
        put_pair(p, f % 100);
        f /= 100;
    }
    if (f >= 10) {
        p -= 2;
        put_pair(p, f);
    } else {
        *--p = static_cast<char>('0' + f);
    }
    std::memcpy(digits, p, 17);
    n = static_cast<int>(end - p);
    exp = d.e + n - 1;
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
