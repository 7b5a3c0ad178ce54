#pragma once
// The texts a part's report can show, made by the tool's own code from wrong answers and failed
// runs, to hold the guides' "Common failures" tables to: every symptom a guide quotes must be one
// of them.
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "compare.hpp"
#include "ladder.hpp"
#include "qent_core/json.hpp"

namespace kolu_test::course {

// What the report shows of one failing case: the NEXT line's account of it, then every line under
// its FAIL line.
std::vector<std::string> report_texts(const std::string& case_name,
                                      const transformer_kolu::compare::Failure& f);

// Small changes to a right answer, each wrong: every number null, one number off (each in turn),
// an array one element shorter, longer, or cut to its first element, one key gone.
// Each is handed to `each` in turn.
void wrong_answers(const qent_core::json::Value& right,
                   const std::function<void(const qent_core::json::Value&)>& each);

// What any part's report can show whatever its answers: not declared, cannot start, out of time
// with the kernel left running, exited with status 1 (and its stderr), stdout other than one JSON
// object (NaN among it). Starts one program that does not exist, from `dir`.
std::vector<std::string> process_texts(const transformer_kolu::runner::Part& part,
                                       const std::filesystem::path& dir);

// What the kernel answers to a misspelt weight name, to ffn's w2 given x, and to lines that are no
// request (the course's model in `dir`).
std::vector<std::string> kernel_texts(const std::filesystem::path& dir);

// What the story stage can say of a case whose prompt is `prompt` and continuation `text`.
std::vector<std::string> story_texts(std::string_view prompt, std::string_view text);

// The symptoms quoted in `guide` that no text of `texts` shows and that are not `names` (the
// part's case names) or a participant's own words.
std::vector<std::string> unshown_symptoms(const std::string& guide,
                                          const std::set<std::string>& texts,
                                          const std::vector<std::string>& names);

}  // namespace kolu_test::course
