#pragma once
// The judge of one golden case: compares a part's answer with the case's expected object by the
// part's tolerance kind and, on the first thing that is wrong, explains it in lines written for the
// participant. Pure: no I/O, no state between calls. Golden values are trusted only as far as
// they are checked here; every answer, whatever its shape, ends in a pass or a Failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ladder.hpp"
#include "qent_core/json.hpp"
#include "qent_core/result.hpp"

namespace transformer_kolu::compare {

using qent_core::json::Value;

struct Failure {
    std::optional<uint64_t> index;   // element, list position, ordinal or vocabulary id
    std::string field;               // the expect key, a part-specific word, or "golden"
    std::vector<std::string> lines;  // never empty; the first is the headline

    // A failure at a position.
    static Failure make(std::string field, uint64_t index, std::vector<std::string> lines);
    // A failure of one line.
    static Failure one(std::string field, std::optional<uint64_t> index, std::string line);
};

// Judges one answer. `expect` is an object (the golden loader guarantees it).
std::optional<Failure> compare_case(const runner::Tolerance& tolerance, const Value& input,
                                    const Value& expect, const std::optional<Value>& meta,
                                    const Value& answer);

// The ids of an answer's id list, or the failure naming the first element that is not an id.
qent_core::Result<std::vector<uint64_t>, Failure> ids_of(std::string_view field, const Value& value);

// What a logits case expects of the logits.
struct Reductions {
    std::optional<uint64_t> len;
    std::optional<uint64_t> argmax;
    std::vector<std::pair<uint64_t, double>> top5;
    std::vector<std::pair<uint64_t, double>> probe;

    static qent_core::Result<Reductions, Failure> parse(const Value& expect);
};

// Running state of the comparison of one key of a close part.
struct Scan {
    struct First {
        std::string location;
        uint64_t ordinal = 0;
        double expected = 0.0;
        Value actual;
    };
    std::optional<First> first;
    uint64_t mismatched = 0;
    uint64_t compared = 0;
};

// Walks expected and actual together; the result is the shape line that ends the walk, if any.
std::optional<std::string> walk(std::string_view key, const Value& expected, const Value& actual,
                                std::vector<uint64_t>& path, Scan& scan, double rel, double abs);

// ---- Explanation lines ---------------------------------------------------------------------

enum class Outcome { Diverges, Shorter, Longer };

// Scientific form with six digits after the point: "1.234500e-5", "nan", "inf".
std::string exponential(double x);
// The five-line numeric mismatch block.
std::vector<std::string> mismatch(std::string_view headline, const Value& actual, double expected);
// "index 3", "row 2, index 4", "index [1][2][3]", "index ".
std::string location(const std::vector<uint64_t>& path);
// The text as a JSON string literal.
std::string quoted(std::string_view text);
// How two id lists part.
std::vector<std::string> parting_lines(std::string_view field, const std::vector<uint64_t>& expected,
                                       const std::vector<uint64_t>& yours, Outcome outcome,
                                       uint64_t position);
// The ids around a position, optionally labelled with their pieces (as many labels as ids).
std::string id_window(uint64_t position, const std::vector<uint64_t>& ids,
                      const std::vector<std::string>* labels);

// One draw explanation: kept ids best first and each one's segment of the running sum.
struct Walk {
    std::vector<uint32_t> kept;
    std::vector<std::pair<float, float>> segments;
};

// Re-enacts a sample case's draw from its input; no lines when the input does not describe one.
std::vector<std::string> walk_of_the_draw(const Value& input, const Value& expected, const Value& yours,
                                          const std::optional<Value>& meta);

}  // namespace transformer_kolu::compare
