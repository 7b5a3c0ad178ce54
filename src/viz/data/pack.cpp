/*
 * Packs a table of doubles into base64 of little-endian 16-bit integers with one scale per row.
 * error_max keeps a running worst reconstruction error across calls.
 */
#include "viz/data/pack.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "qent_core/b64.hpp"

namespace transformer_kolu::viz::data::ch4 {

using qent_core::err;

namespace {

constexpr double kTop = 32767.0;  // -32768 is never written

// IEEE maxNum: a NaN operand is ignored.
double max_num(double a, double b) {
    if (std::isnan(b)) return a;
    if (std::isnan(a)) return b;
    return b > a ? b : a;
}

}  // namespace

Result<Value, CallError> packed(const Rows64& rows, double& error_max) {
    // Every row must be as wide as the first; an empty table packs as shape [0, 0].
    const size_t width = rows.empty() ? 0 : rows.front().size();
    for (size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].size() != width)
            return err(app_error("a table to pack has rows of " + std::to_string(width) + " and " +
                                 std::to_string(rows[r].size()) + " numbers (row " +
                                 std::to_string(r) + ")"));
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(2 * rows.size() * width);
    Value scales = Value::array();
    scales.get_ref<Value::array_t&>().reserve(rows.size());
    double worst = error_max;
    for (const auto& row : rows) {
        double m = 0.0;
        for (double x : row)
            if (std::isfinite(x)) m = std::max(m, std::fabs(x));
        // A row whose largest finite magnitude is 65.534 gets scale 0.002, so 1.0 packs as 500. A
        // row that is all zeros or all non-finite uses scale 1.
        const double scale = m > 0.0 ? sig(7, m / kTop) : 1.0;
        for (double x : row) {
            double q = 0.0;
            double e = std::numeric_limits<double>::infinity();
            if (std::isfinite(x)) {
                q = std::min(kTop, std::max(-kTop, std::nearbyint(x / scale)));
                // The error compares the f32 rounding of scale × q with x, so it includes both the
                // scale's rounding and any clamping.
                e = std::fabs(static_cast<double>(to_f32(scale * q)) - x);
            } else if (std::isinf(x)) {
                q = std::signbit(x) ? -kTop : kTop;
            }
            worst = max_num(worst, e);
            const auto bits = static_cast<uint16_t>(static_cast<int16_t>(q));
            bytes.push_back(static_cast<uint8_t>(bits & 0xff));
            bytes.push_back(static_cast<uint8_t>(bits >> 8));
        }
        scales.push_back(scale);
    }
    // error_max changes only after every row has passed the width check.
    error_max = worst;
    Value out = Value::object();
    out["b64"] = qent_core::b64::encode(bytes.data(), bytes.size());
    out["scale"] = std::move(scales);
    out["shape"] = Value::array({static_cast<uint64_t>(rows.size()), static_cast<uint64_t>(width)});
    return out;
}

}  // namespace transformer_kolu::viz::data::ch4
