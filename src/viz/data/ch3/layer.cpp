#include "viz/data/ch3/layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace transformer_kolu::viz::data::ch3 {

double silu(double x) { return x / (1.0 + std::exp(-x)); }

double max_of(std::span<const double> values) {
    double m = -std::numeric_limits<double>::infinity();
    for (double v : values)
        if (v > m) m = v;
    return m;
}

double min_of(std::span<const double> values) {
    double m = std::numeric_limits<double>::infinity();
    for (double v : values)
        if (v < m) m = v;
    return m;
}

// Sums start from -0.0, the identity of IEEE addition (0.0 + -0.0 is +0.0), so the sum of one value
// is that value bit for bit.
double mean_of(std::span<const double> values) {
    double s = -0.0;
    for (double v : values) s += v;
    return s / static_cast<double>(std::max<size_t>(values.size(), 1));
}

double sum_sq(std::span<const double> values) {
    double s = -0.0;
    for (double v : values) s += v * v;
    return s;
}

double norm_of(std::span<const double> values) { return std::sqrt(sum_sq(values)); }

double max_abs_diff(std::span<const double> a, std::span<const double> b) {
    double m = 0.0;
    const size_t n = std::min(a.size(), b.size());
    for (size_t j = 0; j < n; ++j) {
        double d = std::fabs(a[j] - b[j]);
        if (d > m) m = d;
    }
    return m;
}

double max_abs_diff(const Rows64& a, const Rows64& b) {
    double m = 0.0;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) m = std::max(m, max_abs_diff(a[i], b[i]));
    return m;
}

// JSON has no NaN or infinity: such a value is written null, never a number it is not.
Value rounded_json(unsigned places, std::span<const double> values) {
    Value out = Value::array();
    auto& a = out.get_ref<Value::array_t&>();
    a.reserve(values.size());
    for (double v : values) {
        double r = round(places, v);
        if (std::isfinite(r))
            a.emplace_back(r);
        else
            a.emplace_back(nullptr);
    }
    return out;
}

// [total ms, calls], the shape of the block envelope's call sums; the total saturates, since a
// sum that wrapped would show a long run as a short one.
Value ms_json(std::span<const uint64_t> ms) {
    uint64_t total = 0;
    for (uint64_t m : ms)
        total = m > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max()
                                                                 : total + m;
    return Value::array({total, static_cast<uint64_t>(ms.size())});
}

}  // namespace transformer_kolu::viz::data::ch3
