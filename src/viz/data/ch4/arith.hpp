#pragma once
// The chapter's own arithmetic on rows, shared by the layer and rope builders: every sum in double
// precision, in index order, starting from -0.0.
#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "qent_core/json.hpp"
#include "viz/data/shared.hpp"

namespace transformer_kolu::viz::data::ch4 {

using data::dot;

inline double norm(std::span<const double> a) { return std::sqrt(dot(a, a)); }

// Values [from, from + count) of a row; a row too short for them is a fault of the caller.
inline std::span<const double> cut(const std::vector<double>& row, size_t from, size_t count) {
    if (from > row.size() || count > row.size() - from)
        throw std::out_of_range("values " + std::to_string(from) + ".." +
                                std::to_string(from + count) + " of a row of " +
                                std::to_string(row.size()));
    return std::span<const double>(row).subspan(from, count);
}

// A number for the page: null when it is not finite.
inline qent_core::json::Value shown(double x) {
    if (!std::isfinite(x)) return nullptr;
    return x;
}

}  // namespace transformer_kolu::viz::data::ch4
