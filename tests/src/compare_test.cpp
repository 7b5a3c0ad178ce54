/*
 * Tests compare::compare_case, which checks a JSON answer against a golden case under one of four
 * tolerance kinds. It returns nothing on a pass, or a Failure with the field, an optional index
 * and explanation lines. Rows are kept in tables and run through check, which parses each fixture
 * and compares field, index and lines exactly. Exact compares key by key, with extra rules for ids
 * and pieces lists and a sampling walk for an id key. Close compares nested number arrays, Logits
 * reduces a logits array against len, argmax, top5 and probe, and Generate compares token lists
 * with hints from meta. The explanation helpers are also tested on their own.
 */
#include "compare.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace transformer_kolu;
using compare::Failure;
using compare::Value;
using runner::Tolerance;
using runner::ToleranceKind;

// Parses a fixture. A bad fixture records a test failure and yields a default Value, so the run
// goes on and names the broken text instead of crashing.
Value J(const std::string& text) {
    auto v = qent_core::json::parse(text);
    if (!v.ok()) ADD_FAILURE() << "bad fixture " << text << ": " << v.error();
    return v.ok() ? *v : Value();
}

const Tolerance EXACT{ToleranceKind::Exact, 0, 0};
// The Logits rows below pass and fail at a bound of 0.0002 plus 1% of the expected magnitude, even
// though both numbers here are zero.
const Tolerance LOGITS{ToleranceKind::Logits, 0, 0};
const Tolerance GENERATE{ToleranceKind::Generate, 0, 0};
// Under these numbers, 1.00005 against 1.0 passes.
const Tolerance CLOSE{ToleranceKind::Close, 1e-4, 2e-5};

// What a failing row must produce: the field, the index (absent when the failure points at no
// element) and every explanation line in order.
struct Expected {
    std::string field;
    std::optional<uint64_t> index;
    std::vector<std::string> lines;
};

// One table row: golden and answer JSON text, the wanted failure or none, and optional input and
// meta fixtures. Input defaults to an empty object, and meta defaults to absent.
struct Row {
    const char* name;
    Tolerance tolerance;
    std::string expect;
    std::string answer;
    std::optional<Expected> want;  // none: the case passes
    std::string input = "{}";
    std::optional<std::string> meta = std::nullopt;
};

// meta is parsed only when the row gives one, so compare_case otherwise receives nullopt. An
// unexpected failure on a passing row prints its first line to show why.
void check(const Row& row) {
    SCOPED_TRACE(row.name);
    std::optional<Value> meta;
    if (row.meta) meta = J(*row.meta);
    auto got = compare::compare_case(row.tolerance, J(row.input), J(row.expect), meta, J(row.answer));
    if (!row.want) {
        EXPECT_FALSE(got.has_value()) << (got ? got->lines.front() : "");
        return;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->field, row.want->field);
    EXPECT_EQ(got->index, row.want->index);
    EXPECT_EQ(got->lines, row.want->lines);
}

const std::optional<uint64_t> NONE = std::nullopt;

// Answer keys absent from the golden case are ignored, and golden keys are checked in byte order,
// the first failing key winning. At the top level 3 equals 3.0, but nested numbers must match in
// form. Ids must be non-negative integers. When one list is a prefix of the other, the index
// reported is the shorter length. A labelled id window appears only when the golden pieces match
// the golden ids in length, and each side is labelled only if its own pieces match its own ids.
TEST(CompareExact, Rules) {
    const std::string ten_ids = R"([10,11,12,13,14,15,16,17,18,19])";
    const std::string ten_pieces = R"(["a","b","c","d","e","f","g","h","i","j"])";
    // These ten ids match the expected ones except at index 5, where 15 became 99.
    const std::string your_ids = R"([10,11,12,13,14,99,16,17,18,19])";
    const std::vector<Row> rows = {
        {"ids pass, piece 4 wrong", EXACT, R"({"ids":[1,2,3,4,5,6],"pieces":["a","b","c","d","e","f"]})",
         R"({"ids":[1,2,3,4,5,6],"pieces":["a","b","c","d","x","f"]})",
         Expected{"pieces", 4,
                  {"pieces: diverges at index 4", "  expected  \"e\"", "  actual    \"x\"",
                   "  expected 6 pieces, got 6"}}},
        {"all equal", EXACT, R"({"ids":[1,2,3],"n":3,"s":"x","o":{"a":[1,"b"]}})",
         R"({"ids":[1,2,3],"n":3,"s":"x","o":{"a":[1,"b"]},"extra":true})", std::nullopt},
        {"shorter", EXACT, R"({"ids":[1,2,3]})", R"({"ids":[1,2]})",
         Expected{"ids", 2, {"ids: expected 3 ids, got 2 — every id you produced is right"}}},
        {"longer", EXACT, R"({"ids":[1,2,3]})", R"({"ids":[1,2,3,4]})",
         Expected{"ids", 3, {"ids: expected 3 ids, got 4 — the expected ids are all there"}}},
        {"diverges", EXACT, R"({"ids":[1,2,3]})", R"({"ids":[1,5,3]})",
         Expected{"ids", 1,
                  {"ids: diverges at index 1", "  expected  2", "  actual    5", "  expected 3 ids, got 3"}}},
        {"id windows labelled on both sides", EXACT,
         R"({"ids":)" + ten_ids + R"(,"pieces":)" + ten_pieces + "}",
         R"({"ids":)" + your_ids + R"(,"pieces":)" + ten_pieces + "}",
         Expected{"ids", 5,
                  {"ids: diverges at index 5", "  expected  15", "  actual    99", "  expected 10 ids, got 10",
                   "  around it, expected  … 13 \"d\" · 14 \"e\" · 15 \"f\" · 16 \"g\" · 17 \"h\" …",
                   "  around it, yours     … 13 \"d\" · 14 \"e\" · 99 \"f\" · 16 \"g\" · 17 \"h\" …"}}},
        {"your pieces of another length give bare ids", EXACT,
         R"({"ids":)" + ten_ids + R"(,"pieces":)" + ten_pieces + "}",
         R"({"ids":[10,11],"pieces":["a"]})",
         Expected{"ids", 2,
                  {"ids: expected 10 ids, got 2 — every id you produced is right",
                   "  around it, expected  10 \"a\" · 11 \"b\" · 12 \"c\" · 13 \"d\" · 14 \"e\" …",
                   "  around it, yours     10 · 11"}}},
        {"expected pieces of another length add no window", EXACT, R"({"ids":[1,2,3],"pieces":["a"]})",
         R"({"ids":[1,9,3],"pieces":["a"]})",
         Expected{"ids", 1,
                  {"ids: diverges at index 1", "  expected  2", "  actual    9", "  expected 3 ids, got 3"}}},
        {"3 equals 3.0 at the top", EXACT, R"({"n":3})", R"({"n":3.0})", std::nullopt},
        {"an id list refuses 3.0", EXACT, R"({"ids":[3]})", R"({"ids":[3.0]})",
         Expected{"ids", 0, {"ids: expected an integer token id at index 0, got 3.0"}}},
        {"an id list refuses a negative id", EXACT, R"({"ids":[3]})", R"({"ids":[-1]})",
         Expected{"ids", 0, {"ids: expected an integer token id at index 0, got -1"}}},
        {"an id list needs an array", EXACT, R"({"ids":[3]})", R"({"ids":null})",
         Expected{"ids", NONE, {"ids: expected an array, got null"}}},
        {"nested 3 differs from 3.0", EXACT, R"({"n":[[3]]})", R"({"n":[[3.0]]})",
         Expected{"n", NONE, {"n: expected [[3]], got [[3.0]]"}}},
        {"nested object 1 differs from 1.0", EXACT, R"({"o":{"a":1}})", R"({"o":{"a":1.0}})",
         Expected{"o", NONE, {"o: expected {\"a\":1}, got {\"a\":1.0}"}}},
        {"empty array against a non-empty one", EXACT, R"({"ids":[]})", R"({"ids":[7]})",
         Expected{"ids", NONE, {"ids: expected [], got [7]"}}},
        {"a string against a number", EXACT, R"({"s":"3"})", R"({"s":3})",
         Expected{"s", NONE, {"s: expected \"3\", got 3"}}},
        {"missing key", EXACT, R"({"ids":[1]})", R"({"id":[1]})",
         Expected{"ids", NONE, {"missing key \"ids\""}}},
        {"keys in byte order: the first failing key is reported", EXACT, R"({"b":1,"a":1})", R"({"a":2,"b":2})",
         Expected{"a", NONE, {"a: expected 1, got 2"}}},
        {"an answer that is no object misses every key", EXACT, R"({"a":1})", R"([1])",
         Expected{"a", NONE, {"missing key \"a\""}}},
        {"pieces need an array", EXACT, R"({"pieces":["a"]})", R"({"pieces":"a"})",
         Expected{"pieces", NONE, {"pieces: expected an array, got a string"}}},
        {"pieces need strings", EXACT, R"({"pieces":["a","b"]})", R"({"pieces":["a",{"x":1}]})",
         Expected{"pieces", 1, {"pieces: expected a string at index 1, got {\"x\":1}"}}},
        {"fewer pieces", EXACT, R"({"pieces":["a","b","c"]})", R"({"pieces":["a","b"]})",
         Expected{"pieces", 2, {"pieces: expected 3 pieces, got 2"}}},
        {"quoted pieces escape", EXACT, R"({"pieces":["a\n\"b"]})", R"({"pieces":["a\\"]})",
         Expected{"pieces", 0,
                  {"pieces: diverges at index 0", "  expected  \"a\\n\\\"b\"", "  actual    \"a\\\\\"",
                   "  expected 1 pieces, got 1"}}},
    };
    for (const Row& r : rows) check(r);
}

// Every number under the key is compared and counted, but the reported index is the first mismatch
// in flattened order: row 2, index 4 of three rows of five is element 14. A bare number counts as
// one element at index 0 with an empty location. Shape faults anywhere outrank numeric mismatches,
// and a non-number in the golden case is reported as malformed. A null actual counts as a mismatch
// with nan differences.
TEST(CompareClose, Rules) {
    // With these bounds, 1.75 against 1 lies exactly on the bound and passes, and 1.7500001 just
    // past it fails.
    const Tolerance loose{ToleranceKind::Close, 0.5, 0.25};
    const std::vector<Row> rows = {
        {"within tolerance", CLOSE, R"({"y":[1.0,2.0]})", R"({"y":[1.00005,2]})", std::nullopt},
        {"at the bound passes", loose, R"({"y":1})", R"({"y":1.75})", std::nullopt},
        {"just past the bound fails", loose, R"({"y":1})", R"({"y":1.7500001})",
         Expected{"y", 0,
                  {"y: first mismatch at index ", "  expected  1", "  actual    1.7500001", "  absdiff   7.500001e-1",
                   "  reldiff   7.500001e-1", "1 of 1 elements mismatched"}}},
        {"null at row 2, index 4 counts as the first mismatch", CLOSE,
         R"({"y":[[0,0,0,0,0],[0,0,0,0,0],[0,0,0,0,1.5]]})", R"({"y":[[0,0,0,0,0],[0,0,0,0,0],[0,0,0,0,null]]})",
         Expected{"y", 14,
                  {"y: first mismatch at row 2, index 4", "  expected  1.5",
                   "  actual    null           <-- not a finite number", "  absdiff   nan", "  reldiff   nan",
                   "1 of 15 elements mismatched"}}},
        {"counts cover every number of the key", CLOSE, R"({"y":[1,2,3,4]})", R"({"y":[1,5,3,6]})",
         Expected{"y", 1,
                  {"y: first mismatch at index 1", "  expected  2", "  actual    5", "  absdiff   3.000000e0",
                   "  reldiff   1.500000e0", "2 of 4 elements mismatched"}}},
        {"zero expected gives an infinite reldiff", CLOSE, R"({"y":[0]})", R"({"y":[0.5]})",
         Expected{"y", 0,
                  {"y: first mismatch at index 0", "  expected  0", "  actual    0.5", "  absdiff   5.000000e-1",
                   "  reldiff   inf", "1 of 1 elements mismatched"}}},
        {"three indices", CLOSE, R"({"y":[[[1,2]]]})", R"({"y":[[[1,3]]]})",
         Expected{"y", 1,
                  {"y: first mismatch at index [0][0][1]", "  expected  2", "  actual    3",
                   "  absdiff   1.000000e0", "  reldiff   5.000000e-1", "1 of 2 elements mismatched"}}},
        {"length mismatch at the top", CLOSE, R"({"y":[1,2,3,4]})", R"({"y":[1,2,3]})",
         Expected{"y", NONE, {"y: length mismatch, expected 4, got 3"}}},
        {"length mismatch in a row", CLOSE, R"({"y":[[1],[1],[1,2,3,4]]})", R"({"y":[[1],[1],[1,2,3]]})",
         Expected{"y", NONE, {"y: row 2: length mismatch, expected 4, got 3"}}},
        {"length mismatch two deep", CLOSE, R"({"y":[[[1]],[[1],[1,2]]]})", R"({"y":[[[1]],[[1],[1]]]})",
         Expected{"y", NONE, {"y: row 1, index 1: length mismatch, expected 2, got 1"}}},
        {"an array expected at the top", CLOSE, R"({"y":[1]})", R"({"y":1})",
         Expected{"y", NONE, {"y: expected an array, got a number"}}},
        {"an array expected in a row", CLOSE, R"({"y":[[1],[1],[1]]})", R"({"y":[[1],[1],1]})",
         Expected{"y", NONE, {"y: expected an array at row 2, got a number"}}},
        {"a number expected", CLOSE, R"({"y":[1,2]})", R"({"y":[1,"2"]})",
         Expected{"y", NONE, {"y: expected a number at index 1, got a string"}}},
        {"a number expected at the top", CLOSE, R"({"y":1})", R"({"y":true})",
         Expected{"y", NONE, {"y: expected a number, got a boolean"}}},
        {"a shape fault after a mismatch still wins", CLOSE, R"({"y":[1,2]})", R"({"y":[9,{}]})",
         Expected{"y", NONE, {"y: expected a number at index 1, got an object"}}},
        {"malformed golden value", CLOSE, R"({"y":[1,"a"]})", R"({"y":[1,2]})",
         Expected{"y", NONE, {"y: the golden case is malformed — \"a\" at index 1 is not a number"}}},
        {"missing key", CLOSE, R"({"y":[1]})", R"({"z":[1]})", Expected{"y", NONE, {"missing key \"y\""}}},
        {"first failing key in byte order", CLOSE, R"({"b":[1],"a":[1]})", R"({"a":[2],"b":[2]})",
         Expected{"a", 0,
                  {"a: first mismatch at index 0", "  expected  1", "  actual    2", "  absdiff   1.000000e0",
                   "  reldiff   1.000000e0", "1 of 1 elements mismatched"}}},
    };
    for (const Row& r : rows) check(r);
}

// Builds a JSON array of n zeros, used for a logits answer of a chosen length.
std::string zeros(size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
    return s + "]";
}

TEST(CompareLogits, Rules) {
    // 1600 zeros except ids 1500 and 1510, which a probe checks against 1.
    std::string probe_logits = "[";
    // Only id 1550 is set to 1. Of the probes expecting 1, at ids 1500, 1510 and 1550, the first
    // two therefore fail.
    for (size_t i = 0; i < 1600; ++i) probe_logits += std::string(i ? "," : "") + (i == 1550 ? "1" : "0");
    probe_logits += "]";
    // Failures name the vocabulary id and, separately, the probe's position among the nine: id
    // 1500 is probe 3.
    const std::string probe = R"([[0,0],[1,0],[2,0],[1500,1],[3,0],[4,0],[5,0],[1510,1],[1550,1]])";
    const std::vector<Row> rows = {
        {"pass", LOGITS, R"({"len":3,"argmax":1,"top5":[[1,3],[2,3]],"probe":[[0,1.001]]})",
         R"({"logits":[1,3,3]})", std::nullopt},
        {"argmax is the lowest of equal bests", LOGITS, R"({"argmax":2})", R"({"logits":[1,3,3]})",
         Expected{"argmax", NONE, {"argmax: expected 2, got 1", "  your logits[2] = 3", "  your logits[1] = 3"}}},
        {"top5 ranking breaks ties by index", LOGITS, R"({"top5":[[1,3],[0,1]]})", R"({"logits":[1,3,3]})",
         Expected{"top5", 1,
                  {"top5: id mismatch at index 1", "  expected  0", "  actual    2", "  expected ids  [1, 0]",
                   "  your ids      [1, 2]"}}},
        {"top5 longer than the logits compares their count", LOGITS, R"({"top5":[[1,3],[2,3],[0,1]]})",
         R"({"logits":[1,3,3]})", std::nullopt},
        {"top5 value", LOGITS, R"({"top5":[[1,3],[2,2.5]]})", R"({"logits":[1,3,3]})",
         Expected{"top5", 1,
                  {"top5: value mismatch at index 1 (id 2)", "  expected  2.5", "  actual    3",
                   "  absdiff   5.000000e-1", "  reldiff   2.000000e-1"}}},
        {"len exactly", LOGITS, R"({"len":5})", R"({"logits":[0,0,0,0]})",
         Expected{"logits", NONE,
                  {"logits: length mismatch, expected exactly 5, got 4",
                   "  `forward` returns one logit per vocabulary id, and this model's vocabulary is 5 ids "
                   "(contract section 5.9)"}}},
        {"an id beyond the logits", LOGITS, R"({"probe":[[40000,1]]})", R"({"logits":)" + zeros(5) + "}",
         Expected{"logits", NONE,
                  {"logits: length mismatch, expected at least 40001, got 5",
                   "  the golden reduces the whole vocabulary, so `logits` needs one entry per vocabulary id "
                   "(the highest this case names is 40000)"}}},
        {"the need is checked after len passes", LOGITS, R"({"len":2,"top5":[[7,1]]})", R"({"logits":[1,2]})",
         Expected{"logits", NONE,
                  {"logits: length mismatch, expected at least 8, got 2",
                   "  the golden reduces the whole vocabulary, so `logits` needs one entry per vocabulary id "
                   "(the highest this case names is 7)"}}},
        {"the largest id does not wrap", LOGITS, R"({"argmax":18446744073709551615})", R"({"logits":[1,2]})",
         Expected{"logits", NONE,
                  {"logits: length mismatch, expected at least 18446744073709551616, got 2",
                   "  the golden reduces the whole vocabulary, so `logits` needs one entry per vocabulary id "
                   "(the highest this case names is 18446744073709551615)"}}},
        {"the largest probe id does not wrap", LOGITS, R"({"probe":[[18446744073709551615,0]]})",
         R"({"logits":[1,2]})",
         Expected{"logits", NONE,
                  {"logits: length mismatch, expected at least 18446744073709551616, got 2",
                   "  the golden reduces the whole vocabulary, so `logits` needs one entry per vocabulary id "
                   "(the highest this case names is 18446744073709551615)"}}},
        {"probe index is a vocabulary id", LOGITS, R"({"probe":)" + probe + "}",
         R"({"logits":)" + probe_logits + "}",
         Expected{"probe", 1500,
                  {"probe: first mismatch at vocabulary index 1500 (probe 3 of 9)", "  expected  1", "  actual    0",
                   "  absdiff   1.000000e0", "  reldiff   1.000000e0", "2 of 9 probe points mismatched"}}},
        // A logit matches within 0.0002 + 1% of the expected value's magnitude, above and below it,
        // the bound itself included.
        {"just inside the bound on both sides", LOGITS,
         R"({"top5":[[6,10],[0,2],[1,2]],"probe":[[1,2],[2,-3],[3,-3],[4,0],[5,0],[6,10],[7,0],[8,0]]})",
         R"({"logits":[2.0201,1.9799,-3.0301,-2.9699,0.00019,-0.00019,10.1,0.0002,-0.0002]})", std::nullopt},
        {"just above the bound", LOGITS, R"({"probe":[[0,2]]})", R"({"logits":[2.0203]})",
         Expected{"probe", 0,
                  {"probe: first mismatch at vocabulary index 0 (probe 0 of 1)", "  expected  2", "  actual    2.0203",
                   "  absdiff   2.030000e-2", "  reldiff   1.015000e-2", "1 of 1 probe points mismatched"}}},
        {"just below the bound", LOGITS, R"({"probe":[[0,2]]})", R"({"logits":[1.9797]})",
         Expected{"probe", 0,
                  {"probe: first mismatch at vocabulary index 0 (probe 0 of 1)", "  expected  2", "  actual    1.9797",
                   "  absdiff   2.030000e-2", "  reldiff   1.015000e-2", "1 of 1 probe points mismatched"}}},
        {"just past the bound of a negative logit", LOGITS, R"({"probe":[[1,-3],[0,-3]]})",
         R"({"logits":[-2.9697,-3.0303]})",
         Expected{"probe", 1,
                  {"probe: first mismatch at vocabulary index 1 (probe 0 of 2)", "  expected  -3", "  actual    -3.0303",
                   "  absdiff   3.030000e-2", "  reldiff   1.010000e-2", "2 of 2 probe points mismatched"}}},
        {"just past the absolute bound of a zero logit", LOGITS, R"({"probe":[[0,0],[1,0]]})",
         R"({"logits":[-0.00021,0.00021]})",
         Expected{"probe", 0,
                  {"probe: first mismatch at vocabulary index 0 (probe 0 of 2)", "  expected  0", "  actual    -0.00021",
                   "  absdiff   2.100000e-4", "  reldiff   inf", "2 of 2 probe points mismatched"}}},
        {"a top5 value just below the bound", LOGITS, R"({"top5":[[0,2],[1,1]]})", R"({"logits":[1.9797,1]})",
         Expected{"top5", 0,
                  {"top5: value mismatch at index 0 (id 0)", "  expected  2", "  actual    1.9797",
                   "  absdiff   2.030000e-2", "  reldiff   1.015000e-2"}}},
        {"null logit", LOGITS, R"({})", R"({"logits":[1,2,null]})",
         Expected{"logits", 2, {"logits: index 2 is not a finite number (null)"}}},
        {"string logit", LOGITS, R"({})", R"({"logits":["1"]})",
         Expected{"logits", 0, {"logits: expected a number at index 0, got a string"}}},
        {"empty logits", LOGITS, R"({})", R"({"logits":[]})",
         Expected{"logits", NONE, {"logits: the array is empty"}}},
        {"missing logits", LOGITS, R"({})", R"({"x":[]})", Expected{"logits", NONE, {"missing key \"logits\""}}},
        {"logits not an array", LOGITS, R"({})", R"({"logits":{}})",
         Expected{"logits", NONE, {"logits: expected an array, got an object"}}},
        {"golden len", LOGITS, R"({"len":-1})", R"({"logits":[1]})",
         Expected{"golden", NONE, {"the golden case is malformed — its len is not a count"}}},
        {"golden argmax", LOGITS, R"({"argmax":1.0})", R"({"logits":[1]})",
         Expected{"golden", NONE, {"the golden case is malformed — its argmax is not a vocabulary id"}}},
        {"golden top5", LOGITS, R"({"top5":{}})", R"({"logits":[1]})",
         Expected{"golden", NONE, {"the golden case is malformed — its top5 is not an array"}}},
        {"golden probe entry", LOGITS, R"({"probe":[[1,2],[1]]})", R"({"logits":[1]})",
         Expected{"golden", NONE, {"the golden case is malformed — a probe entry is not an [id, value] pair"}}},
        {"golden top5 entry with a string value", LOGITS, R"({"top5":[[1,"2"]]})", R"({"logits":[1]})",
         Expected{"golden", NONE, {"the golden case is malformed — a top5 entry is not an [id, value] pair"}}},
        {"golden faults come before answer faults", LOGITS, R"({"len":"x"})", R"({})",
         Expected{"golden", NONE, {"the golden case is malformed — its len is not a count"}}},
    };
    for (const Row& r : rows) check(r);
}

// Builds a JSON array of n consecutive ids starting at from.
std::string ids_text(size_t n, size_t from) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(from + i);
    return s + "]";
}

// A prefix-shaped difference gets a hint about the generation loop stopping early or running on. A
// divergence appends meta hints: the tightest margin with its step and runner-up, how the case
// ended, and the expected text. Each hint is added only when its field has the right JSON kind,
// and margin_step and margin_runner_up add nothing without min_margin. A negative margin_step is
// left out while the margin and runner-up still show. Golden tokens must be an array of
// non-negative ids.
TEST(CompareGenerate, Rules) {
    const std::vector<Row> rows = {
        {"pass", GENERATE, R"({"tokens":[5,6,7]})", R"({"tokens":[5,6,7]})", std::nullopt},
        {"empty expected tokens pass an empty answer", GENERATE, R"({"tokens":[]})", R"({"tokens":[]})",
         std::nullopt},
        {"stops early", GENERATE, R"({"tokens":)" + ids_text(20, 100) + "}",
         R"({"tokens":)" + ids_text(12, 100) + "}",
         Expected{"tokens", 12,
                  {"tokens: expected 20 ids, got 12 — every id you produced is right, so your loop stops early"}}},
        {"runs on", GENERATE, R"({"tokens":[5,6]})", R"({"tokens":[5,6,2]})",
         Expected{"tokens", 2,
                  {"tokens: expected 2 ids, got 3 — the expected ids are all there, so your loop runs on past the end",
                   "  the stop token is not emitted, and a case can end before max_new (contract section 5.11)"}}},
        {"diverges with every meta line", GENERATE, R"({"tokens":[5,6,7]})", R"({"tokens":[5,9,7]})",
         Expected{"tokens", 1,
                  {"tokens: diverges at index 1", "  expected  6", "  actual    9", "  expected 3 ids, got 3",
                   "  tightest greedy margin in this case: 0.00012 at step 4 (runner-up id 77)",
                   "  this case ends on its own at </s>", "  expected text: \"Once\\n\\\"upon\\\"\""}},
         "{}", R"({"min_margin":0.00012,"margin_step":4,"margin_runner_up":77,"stopped_on":"</s>",
                   "text":"Once\n\"upon\""})"},
        {"margin step without a margin adds nothing; wrong kinds add nothing", GENERATE, R"({"tokens":[5]})",
         R"({"tokens":[6]})",
         Expected{"tokens", 0,
                  {"tokens: diverges at index 0", "  expected  5", "  actual    6", "  expected 1 ids, got 1"}},
         "{}", R"({"margin_step":4,"stopped_on":3,"text":null})"},
        {"margin without step or runner-up", GENERATE, R"({"tokens":[5]})", R"({"tokens":[6]})",
         Expected{"tokens", 0,
                  {"tokens: diverges at index 0", "  expected  5", "  actual    6", "  expected 1 ids, got 1",
                   "  tightest greedy margin in this case: 2 (runner-up id 3)"}},
         "{}", R"({"min_margin":2,"margin_step":-4,"margin_runner_up":3})"},
        {"malformed golden tokens", GENERATE, R"({"tokens":[1,-2]})", R"({"tokens":[1]})",
         Expected{"golden", NONE,
                  {"the golden case is malformed — its expected \"tokens\" are not an array of token ids"}}},
        {"golden without tokens", GENERATE, R"({})", R"({"tokens":[1]})",
         Expected{"golden", NONE,
                  {"the golden case is malformed — its expected \"tokens\" are not an array of token ids"}}},
        {"missing tokens", GENERATE, R"({"tokens":[1]})", R"({})",
         Expected{"tokens", NONE, {"missing key \"tokens\""}}},
        {"tokens not ids", GENERATE, R"({"tokens":[1]})", R"({"tokens":[1,"2"]})",
         Expected{"tokens", 1, {"tokens: expected an integer token id at index 1, got \"2\""}}},
    };
    for (const Row& r : rows) check(r);
}

// Six digits follow the point, and the exponent has no plus sign or padding. NaN and the
// infinities print as nan, inf and -inf.
TEST(Explanations, Exponential) {
    const std::vector<std::pair<double, std::string>> rows = {
        {0.00012345, "1.234500e-4"}, {0.000012345, "1.234500e-5"}, {0.0, "0.000000e0"},
        {3.0, "3.000000e0"},         {-2500.0, "-2.500000e3"},     {1e300, "1.000000e300"},
        {std::nan(""), "nan"},       {INFINITY, "inf"},            {-INFINITY, "-inf"},
    };
    for (auto& [x, want] : rows) EXPECT_EQ(compare::exponential(x), want) << x;
}

// The actual text of a non-finite value is padded to 14 characters, then one space and the marker
// follow. Longer text is not cut and gets just the one space. A zero expected value gives reldiff
// inf, even when absdiff is nan, and also for a finite actual such as 0.5.
TEST(Explanations, MismatchPadsNonFiniteByCharacters) {
    EXPECT_EQ(compare::mismatch("h", J("null"), 0.0),
              (std::vector<std::string>{"h", "  expected  0", "  actual    null           <-- not a finite number",
                                        "  absdiff   nan", "  reldiff   inf"}));
    // Two-byte characters count once each: "\"éé\"" is 4 characters, padded with 10 blanks.
    EXPECT_EQ(compare::mismatch("h", J(R"("éé")"), 2.0)[2], "  actual    \"éé\"           <-- not a finite number");
    // Longer texts are not cut.
    EXPECT_EQ(compare::mismatch("h", J(R"([1000000,2000000])"), 2.0)[2],
              "  actual    [1000000,2000000] <-- not a finite number");
    EXPECT_EQ(compare::mismatch("h", J("0.5"), 0.0)[4], "  reldiff   inf");
}

// An empty path leaves "index " with nothing after it. One index prints plain, two read as row and
// index, and three are bracketed.
TEST(Explanations, Location) {
    EXPECT_EQ(compare::location({}), "index ");
    EXPECT_EQ(compare::location({7}), "index 7");
    EXPECT_EQ(compare::location({2, 4}), "row 2, index 4");
    EXPECT_EQ(compare::location({1, 2, 3}), "index [1][2][3]");
}

TEST(Explanations, Quoted) {
    EXPECT_EQ(compare::quoted("a\"b\\c\n\t\x01 é"), "\"a\\\"b\\\\c\\n\\t\\u0001 é\"");
}

// Up to two ids are shown on each side of position p, with an ellipsis at an end only where more
// ids lie beyond. A position past the end still shows the ids that fall in its window, and labels,
// when given, follow each id quoted.
TEST(Explanations, IdWindow) {
    std::vector<uint64_t> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<std::pair<uint64_t, std::string>> rows = {
        {0, "0 · 1 · 2 …"},          {2, "0 · 1 · 2 · 3 · 4 …"}, {3, "… 1 · 2 · 3 · 4 · 5 …"},
        {6, "… 4 · 5 · 6 · 7 · 8 …"}, {7, "… 5 · 6 · 7 · 8 · 9"}, {9, "… 7 · 8 · 9"},
        {10, "… 8 · 9"},
    };
    for (auto& [p, want] : rows) EXPECT_EQ(compare::id_window(p, ten, nullptr), want) << p;
    std::vector<std::string> labels{"a", "\"", "c"};
    EXPECT_EQ(compare::id_window(1, {7, 8, 9}, &labels), "7 \"a\" · 8 \"\\\"\" · 9 \"c\"");
    // At the largest position no id falls in the window, leaving only the leading ellipsis and a
    // space.
    EXPECT_EQ(compare::id_window(std::numeric_limits<uint64_t>::max(), ten, nullptr), "… ");
}

// A sample case over 20 logits, 16 of them equal (ids 1..16 kept in id order, each with
// probability 1/16 exactly) and the rest far below; u falls in position 5.
std::string sample_input(const std::string& extra) {
    // Logit 0 and the last three are -50, and ids 1 to 16 are 2, so top_k 16 keeps exactly the
    // sixteen equal ids.
    std::string logits = "[-50";
    for (int i = 1; i <= 16; ++i) logits += ",2";
    logits += ",-50,-50,-50]";
    return R"({"logits":)" + logits + R"(,"top_k":16)" + extra + "}";
}

// When the failing key is id and the input has logits, top_k and u, the kept ids are listed high
// to low with half-open segments of the running probability sum. Your id and the segment holding u
// are marked. Only each marked row with its neighbours and the last row are shown, with an
// ellipsis for each gap. With u 0.34375 and shares of 0.0625, u falls in [0.3125, 0.375), the
// sixth row, id 6. The meta min_boundary_gap adds the closing line.
TEST(Explanations, WalkOfTheDrawShowsWindowsAroundEachMark) {
    Row row{"sixteen kept ids", EXACT, R"({"id":6})", R"({"id":1})",
            Expected{"id", NONE,
                     {"id: expected 6, got 1",
                      "  u 0.34375: top_k 16 of 20 logits at temperature 1 keeps these ids, high → low, with their "
                      "segments of the running sum",
                      "         1  [0, 0.0625)              <-- your id",
                      "         2  [0.0625, 0.125)",
                      "          …",
                      "         5  [0.25, 0.3125)",
                      "         6  [0.3125, 0.375)          <-- u falls here: the expected id",
                      "         7  [0.375, 0.4375)",
                      "          …",
                      "        16  [0.9375, 1)",
                      "  u sits at least 0.03125 from every boundary, so rounding cannot move it into another "
                      "segment"}},
            sample_input(R"(,"u":0.34375)"), R"({"min_boundary_gap":0.03125})"};
    check(row);
}

// At temperature 0.5 the two equal logits of 1 split the mass in half, so u 0.25 falls in id 0's
// segment [0, 0.5). Your id 2 lies outside top_k and gets its own closing line instead of a mark.
TEST(Explanations, WalkOfTheDrawSmallAndUnkept) {
    // Two kept ids of three at temperature 0.5; your id is not kept.
    Row row{"not kept", EXACT, R"({"id":0})", R"({"id":2})",
            Expected{"id", NONE,
                     {"id: expected 0, got 2",
                      "  u 0.25: top_k 2 of 3 logits at temperature 0.5 keeps these ids, high → low, with their "
                      "segments of the running sum",
                      "         0  [0, 0.5)                 <-- u falls here: the expected id", "         1  [0.5, 1)",
                      "  your id 2 is not among the 2 kept ids"}},
            R"({"logits":[1,1,0],"top_k":2,"temperature":0.5,"u":0.25})"};
    check(row);
}

TEST(Explanations, WalkOfTheDrawFallsBackToTheLastRow) {
    // Twelve single-precision twelfths add up to 0.9999999, so no segment ends above this u.
    std::string input = R"({"logits":[0,0,0,0,0,0,0,0,0,0,0,0],"top_k":12,"u":0.99999994})";
    // Expected id 0 and answered id 1 are the two marked rows near the top, and u is placed at the
    // last row.
    auto f = compare::compare_case(EXACT, J(input), J(R"({"id":0})"), std::nullopt, J(R"({"id":1})"));
    ASSERT_TRUE(f);
    // Rows 0, 1, 2 (the expected id, your id and its neighbour), then 10 and 11.
    ASSERT_EQ(f->lines.size(), 8u);
    EXPECT_EQ(f->lines[5], "          …");
    EXPECT_EQ(f->lines[6].rfind("        10  [", 0), 0u) << f->lines[6];
    EXPECT_EQ(f->lines[6].find("<--"), std::string::npos) << f->lines[6];
    const std::string& last = f->lines[7];
    EXPECT_EQ(last.rfind("        11  [", 0), 0u) << last;
    EXPECT_NE(last.find(", 0.9999999)"), std::string::npos) << last;
    // The fallback mark says only that u falls here, because the last row's id, 11, is not the
    // expected one.
    EXPECT_EQ(last.substr(last.size() - 17), " <-- u falls here") << last;
}

// Any missing or unusable part of the sampling input drops the walk and leaves the plain mismatch
// line. u must lie in [0, 1), top_k must be a positive integer, and temperature a positive number.
// Every logit must stay finite in single precision, also after division by the temperature.
TEST(Explanations, WalkOfTheDrawExplainsNothingForUnfitInputs) {
    const std::vector<std::string> inputs = {
        R"({"logits":[1,2],"top_k":1})",                                  // no u
        R"({"logits":[1,2],"top_k":0,"u":0.5})",                          // top_k 0
        R"({"logits":[1,2],"top_k":1,"u":0.5,"temperature":0})",          // temperature 0
        R"({"logits":[1,2],"top_k":1,"u":0.5,"temperature":"1"})",        // temperature a string
        R"({"logits":[1,2],"top_k":1,"u":1.0})",                          // u not below 1
        R"({"logits":[1,2],"top_k":1,"u":-0.1})",                         // u negative
        R"({"logits":[],"top_k":1,"u":0.5})",                             // no logits
        R"({"logits":[1,null],"top_k":1,"u":0.5})",                       // a logit that is no number
        R"({"logits":[1,1e39],"top_k":1,"u":0.5})",                       // infinite in single precision
        R"({"logits":[1,3e38],"top_k":1,"u":0.5,"temperature":0.001})",   // infinite quotient
        R"({"logits":[1,2],"top_k":1.0,"u":0.5})",                        // top_k not an id
    };
    for (const auto& input : inputs) {
        auto f = compare::compare_case(EXACT, J(input), J(R"({"id":0})"), std::nullopt, J(R"({"id":1})"));
        ASSERT_TRUE(f) << input;
        EXPECT_EQ(f->lines, std::vector<std::string>{"id: expected 0, got 1"}) << input;
    }
}

// The walk belongs only to the id key. The same input under an ids key yields the single mismatch
// line.
TEST(Explanations, WalkOfTheDrawOnlyForTheIdKey) {
    std::string input = R"({"logits":[1,2],"top_k":2,"u":0.5})";
    auto f = compare::compare_case(EXACT, J(input), J(R"({"ids":0})"), std::nullopt, J(R"({"ids":1})"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->lines.size(), 1u);
}

}  // namespace
