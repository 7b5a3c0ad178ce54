#pragma once
// Test-only writer of the example course: a model of the course's size, a tokenizer of English
// word pieces, and the directory a participant's clone has around them.
//
// Usage:
//   auto vocab = kolu_test::course::vocabulary();        // 32000 pieces and scores
//   kolu_test::course::write_files(dir, seed);           // dir/model.q4, dir/model/tokenizer.json
//   kolu_test::Q4Model m = kolu_test::course::model(seed);  // the model before serialising
// The same seed gives the same bytes. The tokenizer does not depend on the seed.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/model_writer.hpp"

namespace kolu_test::course {

constexpr uint64_t default_seed = 20240607;

// dim 288, hidden 768, 6 layers, 6 heads, 6 kv heads, vocab 32000, seq 256, group 64, shared
// classifier.
ModelSpec model_spec(uint64_t seed);
// The course model: drawn from model_spec, with nibbles made symmetric around zero (so no layer
// piles up a common offset), classifier rows scaled so that greedy continuations are mostly whole
// words (the special, byte and space rows nearly silent), and the end mark's row a louder copy of
// the full stop's, so that a story ends where it would put its first full stop.
Q4Model model(uint64_t seed);

// The words whose every prefix (with and without a leading space, lower case and capitalised) is a
// piece, so that they encode as one piece each.
const std::vector<std::string_view>& words();

struct Vocabulary {
    std::vector<std::string> pieces;  // exactly 32000, all different
    std::vector<float> scores;
};
// Ids 0-2 specials, 3-258 bytes, 259 " ", then word prefixes (best scores), sub-word letter runs
// and single characters (lowest scores).
Vocabulary vocabulary();

// Writes dir/model.q4 and dir/model/tokenizer.json, creating directories as needed.
void write_files(const std::filesystem::path& dir, uint64_t seed);

// A participant's clone around a generated course: links clone/model.q4, clone/model and
// clone/tests/golden to the course's own (clone/kolu is left to the caller).
void link_clone(const std::filesystem::path& course, const std::filesystem::path& clone);

}  // namespace kolu_test::course
