#pragma once
// A participant for the visualizer's tests: every part answered by tests/programs/fast_part, and a
// small model and tokenizer for it to answer from.
//
//   kolu_test::TempDir dir;
//   auto world = kolu_test::write_small_world(dir.path());  // model.q4, model/tokenizer.json
//   kolu_test::write_fast_participant(dir.path());          // kolu/parts.json, every part
//   kolu_test::write_fast_participant(dir.path(), {"short"}, {"forward"});  // a wrong forward
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kolu_test {

// The fast_part program built beside the tests.
std::filesystem::path fast_part_path();

// The ladder's eleven part names.
const std::vector<std::string>& ladder_parts();

// Writes root/kolu/parts.json declaring each of `parts` (default: the whole ladder) as
// [fast_part, PART, extra...]. `variants` maps a part name to its own extra arguments instead.
void write_fast_participant(const std::filesystem::path& root,
                            const std::map<std::string, std::vector<std::string>>& variants = {},
                            const std::vector<std::string>& parts = ladder_parts(),
                            const std::vector<std::string>& extra = {});

struct SmallWorld {
    std::filesystem::path model;      // root/model.q4
    std::filesystem::path tokenizer;  // root/model/tokenizer.json
};
// A model of dim 8, hidden 16, 2 layers, 2 heads, vocab 300, 32 positions, and a tokenizer of the
// same vocabulary whose merges spell the default prompt's words.
SmallWorld write_small_world(const std::filesystem::path& root);

}  // namespace kolu_test
