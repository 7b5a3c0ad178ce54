/*
 * Builds the texts a part's report can show by running the tool's own report, launch, kernel and
 * story code on hand-made failures, and then finds the symptoms quoted in a guide that none of
 * those texts shows. `wrong_answers` passes small variations of a right answer to a callback, and
 * `report_texts` turns one compare failure into its NEXT summary and FAIL lines. `process_texts`,
 * `kernel_texts` and `story_texts` each produce texts from executions, malformed kernel requests
 * or story captures that they build themselves. `unshown_symptoms` then matches each quoted
 * symptom against the collected set. The functions share no state; only `process_texts` starts a
 * process, and only `kernel_texts` reads the model in `dir`.
 */
#include "course_symptoms.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include "launch.hpp"
#include "model_file.hpp"
#include "ops.hpp"
#include "runner_run.hpp"
#include "story.hpp"
#include "support/guides.hpp"

namespace kolu_test::course {

namespace {

namespace launch = transformer_kolu::launch;
namespace runner = transformer_kolu::runner;
using qent_core::json::Value;

// Every number of a value, each as the path of keys and indexes that leads to it.
void number_paths(const Value& v, Value::json_pointer at, std::vector<Value::json_pointer>& out) {
    // Walks the value depth first: booleans, strings and nulls add no path, and an empty array or
    // object adds nothing, so a value without numbers leaves `out` unchanged.
    if (v.is_number()) {
        out.push_back(at);
    } else if (v.is_array()) {
        for (size_t i = 0; i < v.size(); ++i) number_paths(v[i], at / i, out);
    } else if (v.is_object()) {
        for (const auto& [k, e] : v.items()) number_paths(e, at / k, out);
    }
}

// Replaces every number at any depth with null and keeps keys, array lengths and non-number
// leaves, so {"y":[0.5,"a"]} becomes {"y":[null,"a"]}.
Value nulled(const Value& v) {
    if (v.is_number()) return Value(nullptr);
    Value out = v;
    // Iterating the copy by reference rewrites each element in place, so an object keeps its keys
    // while its values are nulled.
    if (v.is_structured())
        for (auto& e : out) e = nulled(e);
    return out;
}

// The lines of a failed execution as the runner shows them, stderr after.
std::vector<std::string> failed_run(const launch::Execution& ex, std::chrono::nanoseconds limit) {
    // A successful parse adds no lines of its own, so only the stderr dump can follow it.
    auto answer = launch::object(ex, limit);
    std::vector<std::string> lines = answer ? std::vector<std::string>{} : answer.error();
    if (ex.stderr_bytes)
        for (auto& l : launch::dump("stderr", *ex.stderr_bytes)) lines.push_back(std::move(l));
    return lines;
}

}  // namespace

std::vector<std::string> report_texts(const std::string& case_name,
                                      const transformer_kolu::compare::Failure& f) {
    // The summary takes the failure's first line, so `f.lines` must not be empty.
    std::vector<std::string> texts{
        runner::FirstFail{f.index, case_name, f.field, f.lines.front()}.summary()};
    texts.insert(texts.end(), f.lines.begin(), f.lines.end());
    return texts;
}

void wrong_answers(const Value& right, const std::function<void(const Value&)>& each) {
    // The all-null variant goes first, before any single-number change.
    each(nulled(right));
    // One number off at a time, in a single copy: each change is undone before the next.
    std::vector<Value::json_pointer> numbers;
    number_paths(right, Value::json_pointer(), numbers);
    Value w = right;
    for (const auto& p : numbers) {
        // The old number is copied by value so that it can be put back after the callback. For
        // example, an unsigned 7 becomes 8, a double 0.5 becomes 2.0 and a negative -3 becomes -5.
        const Value n = w.at(p);
        if (n.is_number_unsigned())
            w[p] = n.get<uint64_t>() + 1;
        else
            w[p] = n.get<double>() * 2 + 1;
        each(w);
        // Restoring the number here keeps every later variant to exactly one changed number.
        w[p] = n;
    }
    // Key removal and array-length variants apply only to a top-level object and to its direct
    // arrays; nested arrays only get number changes.
    if (!right.is_object()) return;
    for (const auto& [key, v] : right.items()) {
        Value gone = right;
        gone.erase(key);
        each(gone);
        // For [1,2,3] this yields [1,2], then [1,2,3,3], then [1].
        if (!v.is_array() || v.empty()) continue;
        Value changed = right;
        changed[key].erase(changed[key].size() - 1);
        each(changed);
        // The array is restored before the append, so the longer variant differs from the right
        // one by a single element.
        changed[key] = v;
        changed[key].push_back(v.back());
        each(changed);
        changed[key] = Value::array({v[0]});
        each(changed);
    }
}

std::vector<std::string> process_texts(const runner::Part& part, const std::filesystem::path& dir) {
    std::vector<std::string> texts;
    // A scale of 1.0 keeps the part's usual limit, which is the one a participant sees in
    // messages.
    const auto limit = runner::scaled_timeout(part.timeout, 1.0);

    runner::Report report;
    runner::PartOutcome undeclared;
    undeclared.part = &part;
    undeclared.status = runner::PartOutcome::NotDeclared;
    undeclared.next = true;
    report.parts.push_back(undeclared);
    // A report with one undeclared part marked next gives that part's NEXT line.
    if (auto next = report.next()) texts.push_back(next->line);

    // The program does not exist, so `run` fails to start it and its start-error text is recorded.
    const launch::Launcher missing({"./no-such-program"}, dir, launch::ChildEnv{});
    if (auto ex = missing.run("{}", limit); !ex) texts.push_back(missing.start_error(ex.error()));

    launch::Execution held;  // exited, its kernel still holding the pipes
    held.timed_out = true;
    held.status = launch::ExitStatus(0);
    held.stdout_bytes = held.stderr_bytes = "";
    held.stdout_held = held.stderr_held = true;
    launch::Execution crashed;
    // A raw wait status with exit code 1 in the high byte, paired with a traceback on stderr.
    crashed.status = launch::ExitStatus(1 << 8);
    crashed.stdout_bytes = "";
    crashed.stderr_bytes = "Traceback (most recent call last):\n";
    launch::Execution chatty;
    chatty.status = launch::ExitStatus(0);
    // A progress line before the JSON object, so stdout is not one object alone.
    chatty.stdout_bytes = "working...\n{}\n";
    chatty.stderr_bytes = "";
    launch::Execution nan = chatty;
    // NaN is not valid JSON, so this output cannot be read as an answer.
    nan.stdout_bytes = "{\"y\": [NaN]}\n";
    // Each execution's lines are appended in this order: held, crashed, chatty, nan.
    for (const auto* ex : {&held, &crashed, &chatty, &nan})
        for (auto& l : failed_run(*ex, limit)) texts.push_back(std::move(l));
    return texts;
}

std::vector<std::string> kernel_texts(const std::filesystem::path& dir) {
    auto m = transformer_kolu::open_model({(dir / "model.q4").string()}, "check");
    // If the model cannot be opened there are no kernel texts at all.
    if (!m) return {};
    // The config is copied before the checkpoint is moved into the state below.
    const auto c = m->checkpoint.config();
    const transformer_kolu::ops::State state(std::move(m->checkpoint), std::move(m->digest),
                                             [] { return std::optional<std::string>(); });
    std::vector<double> x(c.dim, 0.0), huge = x;
    // `at(4)` throws unless the model dimension is at least 5; 1e39 is beyond the float range.
    huge.at(4) = 1e39;
    auto matmul = [](const std::string& name, const std::vector<double>& x) {
        return Value{{"op", "matmul"}, {"name", name}, {"x", x}}.dump();
    };
    std::vector<std::string> texts;
    // In order: a misspelt name, a wrong prefix, a layer one past the last, w2 given a vector of
    // length dim, a norm weight given to matmul, an overflowing input, then non-JSON, an array, an
    // empty object, a non-string op and a wrongly cased op.
    for (const std::string& request :
         {matmul("layers.0.wqq", x), matmul("layer.0.wq", x),
          matmul("layers." + std::to_string(c.n_layers) + ".wq", x), matmul("layers.0.w2", x),
          matmul("layers.0.rms_att", x), matmul("layers.0.wq", huge), std::string("op: config"),
          std::string("[]"), std::string("{}"), std::string(R"({"op":1})"),
          std::string(R"({"op":"Config"})")}) {
        const auto r = transformer_kolu::ops::handle_line(state, request);
        // Only answers that carry an error contribute text.
        if (r.error) texts.push_back(*r.error);
    }
    return texts;
}

std::vector<std::string> story_texts(std::string_view prompt, std::string_view text) {
    namespace story = transformer_kolu::story;
    const std::string want = std::string(prompt) + std::string(text);
    std::vector<std::string> texts;
    // Nothing; cut short; one word changed.
    std::string changed = want;
    // Inserting "x" after the last space changes the final word, so "a big tree" becomes "a big
    // xtree".
    if (auto at = changed.rfind(' '); at != std::string::npos) changed.insert(at + 1, "x");
    for (const std::string& got : {std::string(), std::string(prompt), changed})
        if (auto cause = story::text_cause(got, want)) texts.push_back(*cause);
    // All of it in one chunk, 2.3 s after the start.
    const auto t0 = story::Clock::time_point();
    // The capture starts at the clock's zero time point, so every offset below is measured from
    // there.
    story::Capture burst(t0, prompt);
    // Setting both the first story output and the last output to 2.3 s makes the whole story
    // arrive in one chunk.
    burst.last = t0 + std::chrono::milliseconds(2300);
    burst.first_story = burst.last;
    if (auto cause = story::burst_cause(burst)) texts.push_back(*cause);
    // The story stage's own limit.
    texts.push_back("still running after " +
                    launch::limit_text(runner::scaled_timeout(600.0, 1.0)));
    return texts;
}

std::vector<std::string> unshown_symptoms(const std::string& guide,
                                          const std::set<std::string>& texts,
                                          const std::vector<std::string>& names) {
    // What a participant's program prints of its own, quoted beside the tool's texts.
    const std::vector<std::string> own_words = {"OverflowError"};
    std::vector<std::string> out;
    for (const auto& row : quoted_symptoms(guide)) {
        for (const auto& symptom : row) {
            // Case names and the participant's own words count as shown without any pattern match.
            bool held = std::find(own_words.begin(), own_words.end(), symptom) != own_words.end() ||
                        std::find(names.begin(), names.end(), symptom) != names.end();
            const std::regex pattern = symptom_pattern(symptom);
            // The search stops at the first text that matches the symptom's pattern.
            for (auto t = texts.begin(); t != texts.end() && !held; ++t)
                held = std::regex_search(*t, pattern);
            // The output keeps the guide's order, with one entry per quoted symptom that is not
            // shown.
            if (!held) out.push_back(symptom);
        }
    }
    return out;
}

}  // namespace kolu_test::course
