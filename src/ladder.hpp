#pragma once
// The ladder of eleven parts: each part's name, what it builds on, how its answers are judged and
// how long one case may take. Below the test run, the judge and the story stage alike; the names
// stay in the runner's namespace, where the run, its reports and the visualizer know them.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace transformer_kolu::runner {

// How a part's answers are judged.
enum class ToleranceKind : uint8_t { Exact = 0, Close = 1, Logits = 2, Generate = 3 };

struct Tolerance {
    ToleranceKind kind = ToleranceKind::Exact;
    double rel = 0.0;  // Close only
    double abs = 0.0;  // Close only
};

// One row of the ladder. Rows live only in `PARTS`; their position there is their index.
struct Part {
    Tolerance tolerance;
    std::string_view name;
    std::span<const std::string_view> needs;  // the parts this one builds on
    double timeout = 0.0;                     // seconds of one case, before scaling
    unsigned level = 0;                       // 0..4

    // Position in `PARTS`; a row from anywhere else stops the program.
    size_t index() const;
};

namespace table {
inline constexpr std::string_view NEEDS_MHA[] = {"rope", "attention_head"};
inline constexpr std::string_view NEEDS_BLOCK[] = {"rmsnorm", "mha", "ffn"};
inline constexpr std::string_view NEEDS_FORWARD[] = {"block"};
inline constexpr std::string_view NEEDS_SAMPLE[] = {"softmax"};
inline constexpr std::string_view NEEDS_GENERATE[] = {"forward", "sample"};
inline constexpr Tolerance EXACT{ToleranceKind::Exact, 0.0, 0.0};
inline constexpr Tolerance LOGITS{ToleranceKind::Logits, 0.0, 0.0};
inline constexpr Tolerance GENERATE{ToleranceKind::Generate, 0.0, 0.0};
constexpr Tolerance close(double rel, double abs) { return {ToleranceKind::Close, rel, abs}; }
}  // namespace table

inline constexpr size_t PART_COUNT = 11;
// The ladder, in order.
inline constexpr std::array<Part, PART_COUNT> PARTS{{
    {table::EXACT, "tokenize", {}, 10.0, 0},
    {table::close(1e-4, 2e-5), "softmax", {}, 10.0, 1},
    {table::close(1e-4, 2e-5), "rmsnorm", {}, 10.0, 1},
    {table::close(6e-4, 1e-4), "rope", {}, 10.0, 2},
    {table::close(1e-4, 2e-5), "attention_head", {}, 10.0, 2},
    {table::close(1e-4, 1e-4), "mha", table::NEEDS_MHA, 10.0, 3},
    {table::close(1e-4, 1e-4), "ffn", {}, 10.0, 3},
    {table::close(1e-4, 1e-4), "block", table::NEEDS_BLOCK, 10.0, 3},
    {table::LOGITS, "forward", table::NEEDS_FORWARD, 120.0, 4},
    {table::EXACT, "sample", table::NEEDS_SAMPLE, 10.0, 4},
    {table::GENERATE, "generate", table::NEEDS_GENERATE, 600.0, 4},
}};

// The row with exactly this name.
const Part* part(std::string_view name);

// (rel, abs) of a close part, (0.01, 0.0002) for the logits part, none for exact and generate
// parts. A name outside the table stops the program.
std::optional<std::pair<double, double>> tolerance_of(std::string_view name);

// The fixed pair the logits rule judges values by.
inline constexpr double LOGITS_REL = 0.01;
inline constexpr double LOGITS_ABS = 0.0002;

// min(seconds x scale, one day); negative, NaN or huge products give one day.
std::chrono::nanoseconds scaled_timeout(double seconds, double scale);

// A part's index written with at least two digits: "00".."10".
std::string part_number(size_t index);

}  // namespace transformer_kolu::runner
