#pragma once
// The golden files of the example course: requests chosen for each part's edge cases, expectations
// computed by the tool's reference from the course files in DIR.
#include <cstdint>
#include <filesystem>
#include <ostream>

namespace kolu_test::course {

// Writes DIR/tests/golden/<part>.json for the eleven parts and DIR/tests/golden/story.json from
// DIR/model.q4 and DIR/model/tokenizer.json. With `audit`, also judges every case against each
// known-wrong variant and prints which cases each one fails. A summary goes to `out`. Returns the
// exit status (0, or 1 when an expectation cannot be computed or a variant goes unnoticed).
int write_golden(const std::filesystem::path& dir, uint64_t seed, bool audit, std::ostream& out);

}  // namespace kolu_test::course
