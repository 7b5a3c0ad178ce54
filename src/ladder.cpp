/*
 * Looks up ladder rows by name or by address, turns a row's tolerance rule into the (rel, abs)
 * pair answers are judged by, caps scaled time limits and formats part numbers; `tolerance_of`
 * goes through `part`, so an unknown name stops the program rather than giving none.
 */
#include "ladder.hpp"

#include "qent_core/fatal.hpp"

namespace transformer_kolu::runner {

size_t Part::index() const {
    const Part* first = PARTS.data();
    // Compared as addresses so that a row from outside the table is caught, not indexed.
    auto self = reinterpret_cast<uintptr_t>(this);
    auto lo = reinterpret_cast<uintptr_t>(first), hi = reinterpret_cast<uintptr_t>(first + PARTS.size());
    if (self < lo || self >= hi || (self - lo) % sizeof(Part) != 0)
        qent_core::fatal("fatal: a part of the table");
    // The third row sits 2 × sizeof(Part) past the first, giving index 2.
    return (self - lo) / sizeof(Part);
}

const Part* part(std::string_view name) {
    for (const Part& p : PARTS)
        if (p.name == name) return &p;
    return nullptr;
}

std::optional<std::pair<double, double>> tolerance_of(std::string_view name) {
    const Part* p = part(name);
    if (!p) qent_core::fatal("fatal: unknown part " + std::string(name));
    switch (p->tolerance.kind) {
        case ToleranceKind::Close:
            return std::make_pair(p->tolerance.rel, p->tolerance.abs);
        case ToleranceKind::Logits:
            // Logits rows hold zeros in the table; the pair comes from the fixed constants
            // instead.
            return std::make_pair(LOGITS_REL, LOGITS_ABS);
        default:
            return std::nullopt;
    }
}

std::chrono::nanoseconds scaled_timeout(double seconds, double scale) {
    constexpr double DAY = 86400.0;
    const double product = seconds * scale;
    // A NaN product fails `>=`, so the negated test sends it to one day; 10 s × 1.5 gives 15e9 ns.
    if (!(product >= 0.0) || product >= DAY) return std::chrono::seconds(86400);
    // Truncated to whole nanoseconds; below one nanosecond is zero.
    return std::chrono::nanoseconds(int64_t(product * 1e9));
}

std::string part_number(size_t index) {
    std::string s = std::to_string(index);
    // 7 becomes "07"; 10 stays "10".
    return s.size() < 2 ? "0" + s : s;
}

}  // namespace transformer_kolu::runner
