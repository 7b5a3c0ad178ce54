/*
 * Gives chapter 3 its access to the kernel's layer-3 weights and products, and turns the kernel's
 * f32 answers into the f64 values the page shows. layer_weight builds every weight name that the
 * requests use. weight_rows and matmul pass their kernel rows through spell_rows, while vector
 * returns its row unspelled. Every kernel failure becomes a kernel_error. rows_agree reads its
 * bounds from the runner's part table, so a part must be listed there before it can be compared.
 * first_negatives and in_neither pick indexes from plain lists.
 */
#include "viz/data/ch3/weights.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "runner.hpp"

namespace transformer_kolu::viz::data::ch3 {

using qent_core::err;

// With LAYER at 3, "w1" gives "layers.3.w1".
std::string layer_weight(std::string_view short_name) {
    return "layers." + std::to_string(LAYER) + "." + std::string(short_name);
}

Result<Rows64, CallError> weight_rows(const kernel::Kernel& kernel, std::string_view short_name,
                                      std::span<const size_t> indexes) {
    // The whole index list goes to the kernel in one call, and a failure comes back before any row
    // is spelled.
    auto rows = kernel_weight_rows(kernel, layer_weight(short_name), indexes);
    if (!rows) return err(kernel_error(std::move(rows).error()));
    return spell_rows(*rows);
}

Result<Rows64, CallError> matmul(const kernel::Kernel& kernel, std::string_view short_name,
                                 const Rows64& rows) {
    // The kernel multiplies f32 rows; narrowing here (rounding to nearest, infinity beyond range)
    // is defined where a cast of an out-of-range double is not.
    Rows xs;
    xs.reserve(rows.size());
    for (const auto& r : rows) xs.push_back(narrow(r));
    const std::string name = layer_weight(short_name);
    auto ys = kernel.matmul(name, xs);
    if (!ys) return err(kernel_error(std::move(ys).error()));
    // A different row count is refused here, so callers can pair input row i with output row i.
    if (ys->size() != xs.size())
        return err(kernel_error("kernel matmul " + name + ": " + std::to_string(ys->size()) +
                                " rows for " + std::to_string(xs.size())));
    return spell_rows(*ys);
}

Result<std::vector<float>, CallError> vector(const kernel::Kernel& kernel, std::string_view name) {
    const size_t first = 0;
    // Only index 0 is asked for. The last row returned is handed back as f32, unspelled, so gain
    // values stay as the kernel holds them.
    auto rows = kernel_weight_rows(kernel, name, std::span<const size_t>(&first, 1));
    if (!rows) return err(kernel_error(std::move(rows).error()));
    if (rows->empty()) return err(kernel_error("kernel weight " + std::string(name) + ": no row"));
    return std::move(rows->back());
}

double spell(float x) {
    // NaN and infinities have no round-trip decimal text, so they only widen.
    if (!std::isfinite(x)) return x;
    // 32 bytes hold any f32 in its shortest form ("-1.17549435e-38" is 15).
    char buf[32];
    auto written = std::to_chars(buf, buf + sizeof buf, x);
    // If formatting fails, parsing fails, or the parse stops short of the text, the plain widened
    // value is used instead.
    if (written.ec != std::errc()) return x;
    double d = 0.0;
    auto read = std::from_chars(buf, written.ptr, d);
    if (read.ec != std::errc() || read.ptr != written.ptr) return x;
    return d;
}

std::vector<double> spell(std::span<const float> values) {
    std::vector<double> out;
    out.reserve(values.size());
    for (float x : values) out.push_back(spell(x));
    return out;
}

Rows64 spell_rows(const Rows& rows) {
    Rows64 out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(spell(r));
    return out;
}

bool rows_agree(const Rows64& a, const Rows64& b, std::string_view part) {
    const runner::Part* row = runner::part(part);
    if (!row) throw std::invalid_argument("unknown part " + std::string(part));
    double rel = 0.0, abs = 0.0;
    // Under Logits, a = 2.0 allows |b - a| up to 0.0002 + 0.01 * 2.0 = 0.0202.
    switch (row->tolerance.kind) {
        case runner::ToleranceKind::Close:
            rel = row->tolerance.rel;
            abs = row->tolerance.abs;
            break;
        case runner::ToleranceKind::Logits:
            rel = 0.01;
            abs = 0.0002;
            break;
        default:
            throw std::invalid_argument("ffn and block are compared with a tolerance");
    }
    // The shape checks come after the tolerance lookup, so an unknown part throws even when the
    // rows differ in count.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return false;
        for (size_t j = 0; j < a[i].size(); ++j) {
            // Both sides as f32, the precision a part answers in: a rebuilt row's extra f64 digits
            // are no disagreement.
            double x = to_f32(a[i][j]), y = to_f32(b[i][j]);
            // Written so that a NaN on either side fails.
            if (!std::isfinite(y) || !(std::fabs(y - x) <= abs + rel * std::fabs(x))) return false;
        }
    }
    return true;
}

std::vector<size_t> first_negatives(std::span<const size_t> order, std::span<const double> values,
                                    std::span<const size_t> chosen, size_t k) {
    std::vector<size_t> out;
    // With k at 0 nothing is scanned, so no out_of_range is thrown even for an order beyond
    // values.
    if (k == 0) return out;
    for (size_t i : order) {
        if (i >= values.size())
            throw std::out_of_range("unit " + std::to_string(i) + " is beyond " +
                                    std::to_string(values.size()) + " values");
        // Output keeps the sequence of order. For example, take order {4,1,7}, all three values
        // negative, chosen {1} and k 2: the result is {4,7}.
        if (values[i] < 0 && std::find(chosen.begin(), chosen.end(), i) == chosen.end()) {
            out.push_back(i);
            if (out.size() == k) break;
        }
    }
    return out;
}

bool in_neither(std::span<const size_t> first, std::span<const size_t> second, size_t i) {
    return std::find(first.begin(), first.end(), i) == first.end() &&
           std::find(second.begin(), second.end(), i) == second.end();
}

}  // namespace transformer_kolu::viz::data::ch3
