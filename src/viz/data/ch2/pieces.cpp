/*
 * Builds the part-call lists of chapter 2's batches, reads rows with range checks, and reduces
 * float rows to f64 sums, plus ranking helpers and the JSON entries of ids. square_sums and dots
 * both pass through row_sums. When the CPU has AVX2, row_sums sends each group of eight rows of
 * equal width to sums8; every other row goes to the one-row function. Each row's sum adds its
 * terms in the same ascending order on either path, so a row's result is the same bits whichever
 * path takes it.
 */
#include "viz/data/ch2/pieces.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "qent_core/cpu.hpp"

namespace transformer_kolu::viz::data::ch2::pieces {

namespace {

// A missing stage throws from vector::at with that library's own message; only a stage that is too
// short gets the message naming its length.
const Value& stage_row(const std::vector<std::vector<Value>>& stages, size_t s, size_t r) {
    const auto& stage = stages.at(s);
    if (r >= stage.size())
        throw std::out_of_range("stage " + std::to_string(s) + " holds " +
                                std::to_string(stage.size()) + " rows; position " +
                                std::to_string(r) + " needs row " + std::to_string(r));
    return stage[r];
}

Value rmsnorm_request(const Value& g, const Value& x) {
    Value req = Value::object();
    req["g"] = g;
    req["x"] = x;
    return req;
}

// Shared by both overloads of at, which widen a float to double here.
template <class T>
double checked(std::span<const T> values, size_t i, const std::string& what) {
    if (i >= values.size())
        throw std::out_of_range(what + " has " + std::to_string(values.size()) +
                                " values; index " + std::to_string(i) + " is beyond it");
    return static_cast<double>(values[i]);
}

}  // namespace

// end is clipped to the number of ids, and begin >= end gives no calls. Example: 3 ids with begin
// 1 and end 5 give calls on the first 2 and then the first 3 ids.
std::vector<Call> prefix_calls(const std::vector<uint32_t>& ids, size_t begin, size_t end) {
    std::vector<Call> calls;
    for (size_t p = begin; p < end && p < ids.size(); ++p) {
        Value req = Value::object();
        req["tokens"] = std::vector<uint32_t>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(p + 1));
        calls.emplace_back("forward", std::move(req));
    }
    return calls;
}

// The stage range is inclusive, so first > last gives none. The calls follow stage order, each
// carrying its own copy of g.
std::vector<Call> stage_calls(const std::vector<std::vector<Value>>& stages, size_t first,
                              size_t last, size_t r, const Value& g) {
    std::vector<Call> calls;
    for (size_t s = first; s <= last; ++s)
        calls.emplace_back("rmsnorm", rmsnorm_request(g, stage_row(stages, s, r)));
    return calls;
}

// Unlike stage_calls, the range is half-open: begin == end makes no calls.
std::vector<Call> position_calls(const std::vector<std::vector<Value>>& stages, size_t s,
                                 size_t begin, size_t end, const Value& g) {
    std::vector<Call> calls;
    for (size_t r = begin; r < end; ++r)
        calls.emplace_back("rmsnorm", rmsnorm_request(g, stage_row(stages, s, r)));
    return calls;
}

std::vector<Call> softmax_calls(const Rows& rows) {
    std::vector<Call> calls;
    for (const auto& row : rows) {
        Value req = Value::object();
        req["x"] = floats_json(row);
        calls.emplace_back("softmax", std::move(req));
    }
    return calls;
}

double at(std::span<const double> values, size_t i, const std::string& what) {
    return checked(values, i, what);
}
double at(std::span<const float> values, size_t i, const std::string& what) {
    return checked(values, i, what);
}

// Non-number elements are dropped rather than kept as gaps, so later values move to lower indices.
std::vector<double> numbers(const Value& row) {
    std::vector<double> out;
    if (!row.is_array()) return out;
    for (const auto& v : row)
        if (v.is_number()) out.push_back(v.get<double>());
    return out;
}

namespace {

// For eight rows of n values: out[k] = the sum over j ascending, from -0.0, of double(r[k][j])
// times double(r[k][j]) (squares) or times h[j]. Each sum is the one-row loop's own, in its order;
// only the adds of different rows overlap. Lanes of the two accumulators are rows 0-3 and 4-7;
// four columns at a time are transposed so one vector holds one column of four rows.
template <bool kSquares>
__attribute__((target("avx2"))) inline __m256d add_column(__m256d acc, __m128 col, const double* h, size_t j) {
    // A float widens to double exactly, so the products equal the scalar loop's double(x) *
    // double(x) or double(x) * h[j].
    const __m256d x = _mm256_cvtps_pd(col);
    // h is null for squares: it is only indexed when there is one.
    if constexpr (kSquares)
        return _mm256_add_pd(acc, _mm256_mul_pd(x, x));
    else
        return _mm256_add_pd(acc, _mm256_mul_pd(x, _mm256_broadcast_sd(h + j)));
}

template <bool kSquares>
__attribute__((target("avx2"))) void sums8(const float* const* r, size_t n, const double* h, double* out) {
    // Starting from -0.0 keeps a zero-width row's sum at -0.0, the same as square_sum and dot.
    __m256d lo = _mm256_set1_pd(-0.0), hi = lo;
    const float *r0 = r[0], *r1 = r[1], *r2 = r[2], *r3 = r[3], *r4 = r[4], *r5 = r[5], *r6 = r[6], *r7 = r[7];
    size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        __m128 a = _mm_loadu_ps(r0 + j), b = _mm_loadu_ps(r1 + j), c = _mm_loadu_ps(r2 + j), d = _mm_loadu_ps(r3 + j);
        __m128 e = _mm_loadu_ps(r4 + j), f = _mm_loadu_ps(r5 + j), g = _mm_loadu_ps(r6 + j), k = _mm_loadu_ps(r7 + j);
        _MM_TRANSPOSE4_PS(a, b, c, d);
        _MM_TRANSPOSE4_PS(e, f, g, k);
        // Each lane adds columns j, j+1, j+2, j+3 in that order, the scalar order. Alternating lo
        // and hi gives two independent chains of adds.
        lo = add_column<kSquares>(lo, a, h, j);
        hi = add_column<kSquares>(hi, e, h, j);
        lo = add_column<kSquares>(lo, b, h, j + 1);
        hi = add_column<kSquares>(hi, f, h, j + 1);
        lo = add_column<kSquares>(lo, c, h, j + 2);
        hi = add_column<kSquares>(hi, g, h, j + 2);
        lo = add_column<kSquares>(lo, d, h, j + 3);
        hi = add_column<kSquares>(hi, k, h, j + 3);
    }
    // The tail picks up each row's partial sum and keeps adding in ascending j. Example n = 10:
    // columns 0-7 go through vectors, then 8 and 9 are added here, row by row.
    _mm256_storeu_pd(out, lo);
    _mm256_storeu_pd(out + 4, hi);
    for (; j < n; ++j)
        for (size_t q = 0; q < 8; ++q) {
            const double x = static_cast<double>(r[q][j]);
            out[q] += x * (kSquares ? x : h[j]);
        }
}

// sums8 over every run of eight rows of one width no longer than `limit`; `one` sums the rest.
template <bool kSquares, class One>
std::vector<double> row_sums(std::span<const std::vector<float>> rows, size_t limit, const double* h, One one) {
    std::vector<double> out(rows.size());
    size_t i = 0;
    // Without AVX2, i stays 0 and every row goes through one below.
    if (qent_core::cpu::have_avx2()) {
        for (; i + 8 <= rows.size(); i += 8) {
            const size_t n = rows[i].size();
            const float* r[8];
            // For dots the limit is h's length: a row longer than h would make sums8 read h past
            // its end, while dot stops at the shorter of the two. Rows no longer than h only index
            // h below their own width.
            bool same = n <= limit;
            for (size_t k = 0; k < 8; ++k) {
                r[k] = rows[i + k].data();
                same = same && rows[i + k].size() == n;
            }
            // One odd width sends all eight rows of the group to the one-row function.
            if (!same) {
                for (size_t k = 0; k < 8; ++k) out[i + k] = one(rows[i + k]);
                continue;
            }
            sums8<kSquares>(r, n, h, out.data() + i);
        }
    }
    // Also takes the last rows.size() % 8 rows.
    for (; i < rows.size(); ++i) out[i] = one(rows[i]);
    return out;
}

}  // namespace

double square_sum(std::span<const float> row) {
    double s = -0.0;
    for (float x : row) s += static_cast<double>(x) * static_cast<double>(x);
    return s;
}

std::vector<double> square_sums(std::span<const std::vector<float>> rows) {
    return row_sums<true>(rows, SIZE_MAX, nullptr, [](std::span<const float> r) { return square_sum(r); });
}

std::vector<double> dots(std::span<const std::vector<float>> rows, std::span<const double> h) {
    return row_sums<false>(rows, h.size(), h.data(), [&](std::span<const float> r) { return dot(r, h); });
}

double dot(std::span<const float> row, std::span<const double> h) {
    double s = -0.0;
    const size_t n = std::min(row.size(), h.size());
    for (size_t j = 0; j < n; ++j) s += static_cast<double>(row[j]) * h[j];
    return s;
}

// !(x > m) also keeps m on a tie, and a NaN m stays NaN, because nothing compares greater than it.
double max_num(double m, double x) { return std::isnan(x) || !(x > m) ? m : x; }

double largest_difference(std::span<const double> a, std::span<const float> b) {
    double m = 0.0;
    const size_t n = std::min(a.size(), b.size());
    // Starting from 0 means empty or all-NaN input gives 0.
    for (size_t i = 0; i < n; ++i) m = max_num(m, std::fabs(a[i] - static_cast<double>(b[i])));
    return m;
}

// Example: want 1.0 allows 0.0002 + 0.01 = 0.0102, so got 1.01 passes and 1.011 fails.
bool close(double got, double want) {
    return std::isfinite(got) && std::isfinite(want) &&
           std::fabs(got - want) <= 0.0002 + 0.01 * std::fabs(want);
}

// Trace: values [3, 5, 3], m = 2. j = 0 ties and comes earlier, j = 1 is larger, and j = 2 is m
// itself, so before = 2 and the rank is 3. Because -0.0 == 0.0, they tie and are ordered by index.
uint64_t rank_of(std::span<const double> values, size_t m) {
    const double x = at(values, m, "the ranked list");
    const bool xn = std::isnan(x);
    uint64_t before = 0;
    for (size_t j = 0; j < values.size(); ++j) {
        const double v = values[j];
        const bool vn = std::isnan(v);
        if (vn != xn) {
            before += xn;  // a number ranks before a NaN
        } else if (!vn && v != x) {
            before += v > x;
        } else {
            before += j < m;
        }
    }
    return before + 1;
}

// For a number x, a NaN v adds nothing, since v > x is false.
uint64_t above(std::span<const double> values, double x) {
    uint64_t n = 0;
    for (double v : values) n += std::isnan(x) ? !std::isnan(v) : v > x;
    return n;
}

// Each id is checked against the whole list. Duplicate entries, or entries of n and above, change
// nothing.
std::vector<uint64_t> without(size_t n, std::span<const size_t> left_out) {
    std::vector<uint64_t> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        bool listed = false;
        for (size_t x : left_out) listed = listed || x == i;
        if (!listed) out.push_back(i);
    }
    return out;
}

// An id above 32 bits gets an empty piece and ctx.piece is never called with it.
Value token(const Ctx& ctx, uint64_t id) {
    Value e = Value::object();
    e["id"] = id;
    e["piece"] = id <= UINT32_MAX ? ctx.piece(static_cast<uint32_t>(id)) : std::string();
    return e;
}

Value scored(const Ctx& ctx, uint64_t id, const char* key, double value, unsigned places) {
    Value e = token(ctx, id);
    e[key] = round(places, value);
    return e;
}

Value rounded(std::span<const double> values, unsigned places) {
    Value out = Value::array();
    for (double x : values) out.push_back(round(places, x));
    return out;
}

Value rounded(std::span<const float> values, unsigned places) {
    Value out = Value::array();
    for (float x : values) out.push_back(round(places, static_cast<double>(x)));
    return out;
}

}  // namespace transformer_kolu::viz::data::ch2::pieces
