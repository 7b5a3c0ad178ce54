#pragma once
// The golden files of the example course: requests chosen for each part's edge cases, expectations
// computed by the tool's reference from the course files in DIR.
#include <cstdint>
#include <filesystem>
#include <ostream>

namespace kolu_test::course {

// Writes DIR/tests/golden/<part>.json for the eleven parts, DIR/tests/golden/story.json and the
// participant's documents (DIR/docs/, DIR/references/parts/, worked examples filled in) from
// DIR/model.q4 and DIR/model/tokenizer.json. With `audit`, also judges every case against each
// known-wrong variant and each common mistake and prints which cases each one fails, and checks
// the guides' "Common failures" against the tool's texts. A summary goes to `out`. Returns the
// exit status (0, or 1 when an expectation cannot be computed, a variant or mistake goes
// unnoticed, a mistake's control fails a case, its report is not among its guide's symptoms, or a
// guide quotes a symptom the tool does not write).
int write_golden(const std::filesystem::path& dir, uint64_t seed, bool audit, std::ostream& out);

}  // namespace kolu_test::course
