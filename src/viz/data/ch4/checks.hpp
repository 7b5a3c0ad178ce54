#pragma once
// The named checks of the "ch4" block: for each name, the largest deviation noted anywhere in the
// block and whether any observation missed its bound.
//
//   Checks c;
//   c.compare("mha_vs_wo_xb", want, got, 1e-4, 1e-4);  // element-wise, got must be finite
//   c.note("pack_max_err", err <= bound, err);
//   c.ok({"mha_vs_wo_xb"});  c.json();  c.failed();
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qent_core/json.hpp"

namespace transformer_kolu::viz::data::ch4 {

class Checks {
public:
    // Raises name's value to `value` (maxNum: a NaN value is ignored, +0 counts above -0; a new
    // name starts at 0) and, when !ok, lists the name as failed (once, in order of first failure).
    void note(std::string_view name, bool ok, double value);
    // Notes the worst |got[i] - want[i]| over the shorter length: ok when the lengths agree and
    // every got[i] is finite and within abs + rel * |want[i]|. Lengths that differ note +infinity.
    void compare(std::string_view name, std::span<const double> want, std::span<const double> got,
                 double rel, double abs);
    // Every name noted and none failed.
    bool ok(std::initializer_list<std::string_view> names) const;
    // {name: worst value} in name order; a value that is not finite as null.
    qent_core::json::Value json() const;
    const std::vector<std::string>& failed() const { return failed_; }

private:
    std::map<std::string, double, std::less<>> values_;
    std::vector<std::string> failed_;
};

// Each value rounded to the nearest single-precision number and widened back.
std::vector<double> as_f32(std::span<const double> values);

}  // namespace transformer_kolu::viz::data::ch4
