#include "viz/data/ch4/checks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "viz/data/shared.hpp"

namespace transformer_kolu::viz::data::ch4 {

void Checks::note(std::string_view name, bool ok, double value) {
    auto it = values_.find(name);
    if (it == values_.end()) it = values_.emplace(std::string(name), 0.0).first;
    double& v = it->second;
    // `value > v` is false for a NaN, so a NaN never raises the worst; the sign test lets a +0
    // after a -0 show, so the JSON reads 0 rather than -0 once any clean comparison happened.
    if (value > v || (value == 0.0 && v == 0.0 && std::signbit(v) && !std::signbit(value)))
        v = value;
    if (!ok && std::find(failed_.begin(), failed_.end(), name) == failed_.end())
        failed_.emplace_back(name);
}

void Checks::compare(std::string_view name, std::span<const double> want,
                     std::span<const double> got, double rel, double abs) {
    const bool same = want.size() == got.size();
    bool ok = same;
    double worst = same ? 0.0 : std::numeric_limits<double>::infinity();
    const size_t n = std::min(want.size(), got.size());
    for (size_t i = 0; i < n; ++i) {
        const double d = std::fabs(got[i] - want[i]);
        if (d > worst) worst = d;
        // Written so that a NaN in got fails (every comparison with NaN is false) and an infinite
        // one fails even where want is infinite too (inf - inf is NaN).
        ok = ok && std::isfinite(got[i]) && d <= abs + rel * std::fabs(want[i]);
    }
    note(name, ok, worst);
}

bool Checks::ok(std::initializer_list<std::string_view> names) const {
    for (auto name : names) {
        // A check never noted passed nothing: a verify flag must not turn green because the code
        // that compares was skipped.
        if (!values_.contains(name)) return false;
        if (std::find(failed_.begin(), failed_.end(), name) != failed_.end()) return false;
    }
    return true;
}

qent_core::json::Value Checks::json() const {
    auto out = qent_core::json::Value::object();
    for (const auto& [name, v] : values_) {
        if (std::isfinite(v))
            out[name] = v;
        else
            out[name] = nullptr;
    }
    return out;
}

std::vector<double> as_f32(std::span<const double> values) {
    std::vector<double> out;
    out.reserve(values.size());
    for (double x : values) out.push_back(static_cast<double>(to_f32(x)));
    return out;
}

}  // namespace transformer_kolu::viz::data::ch4
