// The block context's helpers: parallel calls, readers, rounding, ranking and safe conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/fast_participant.hpp"
#include "support/kernel_world.hpp"
#include "support/tmpdir.hpp"
#include "support/viz_fakes.hpp"
#include "viz/data/shared.hpp"

namespace {

using namespace transformer_kolu::viz;
using namespace transformer_kolu::viz::data;
namespace json = qent_core::json;

using kolu_test::J;
// Quiet NaN and infinity, used for the edge cases of rounding, ranking and conversion.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

using World = kolu_test::KernelWorld;

// n softmax calls, each carrying its position under "i", so the answers of an echoing participant
// show their order.
std::vector<Call> numbered(int n) {
    std::vector<Call> calls;
    for (int i = 0; i < n; ++i) calls.push_back({"softmax", Value{{"i", i}}});
    return calls;
}

// For 0, 3 and 40 calls, par returns one answer per call in call order. It runs at most 16 calls
// at once, or at most n when n is smaller, and with 40 calls at least two overlap.
TEST(Par, WorkersAnswersInOrderAndEmptyBatches) {
    World w;
    for (int n : {0, 3, 40}) {
        std::atomic<int> inside{0}, most{0};
        kolu_test::ScriptedParts parts([&](std::string_view, const Value& args) {
            // inside counts the calls running now, and most keeps the highest count seen.
            int now = ++inside;
            int m = most.load();
            // compare_exchange_weak reloads m on failure, so the loop stops once most already
            // holds now or more, or once now has been stored.
            while (now > m && !most.compare_exchange_weak(m, now)) {}
            // Holding each call for 20 ms lets calls overlap, so the count can rise above one.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --inside;
            return kolu_test::called(args);
        });
        Ctx ctx{parts, *w.kernel, "p"};
        auto r = ctx.par(numbered(n));
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r->size(), static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) EXPECT_EQ((*r)[i].value().at("i"), i);
        EXPECT_LE(most.load(), std::min(n, 16)) << n;
        if (n == 40) EXPECT_GE(most.load(), 2);
    }
}

// Call 7 fails first, yet the error returned is call 2's ("two"), the lower index. With 30 ms
// calls, running all 200 at 16 at once would take about 13 rounds, so fewer than 200 starts shows
// that starts stop after a failure.
TEST(Par, TheLowestFailingCallWinsAndNoCallStartsAfterAFailure) {
    World w;
    std::atomic<int> made{0};
    kolu_test::ScriptedParts parts([&](std::string_view, const Value& args) -> parts::CallResult {
        ++made;
        int i = args.at("i").get<int>();
        // Call 7 fails at once; call 2 fails later.
        if (i == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return qent_core::err(parts::CallError{"softmax", {}, "two", {}});
        }
        if (i == 7) return qent_core::err(parts::CallError{"softmax", {}, "seven", {}});
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return kolu_test::called(args);
    });
    Ctx ctx{parts, *w.kernel, "p"};
    auto r = ctx.par(numbered(200));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, "two");
    EXPECT_LT(made.load(), 200);
}

// A batch the caller keeps is left as it was; answers come back in order either way.
TEST(Par, AKeptBatchIsUnchanged) {
    World w;
    kolu_test::ScriptedParts parts([&](std::string_view, const Value& args) { return kolu_test::called(args); });
    Ctx ctx{parts, *w.kernel, "p"};
    // par takes the batch by reference, and comparing the copy afterwards checks that the batch
    // handed in comes back unchanged.
    const std::vector<Call> kept = numbered(30);
    std::vector<Call> copy = kept;
    auto r = ctx.par(copy);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(copy, kept);
    for (int i = 0; i < 30; ++i) EXPECT_EQ((*r)[i].value().at("i"), i);
}

// Every index runs once; the lowest failing index is the error even when a later one fails first;
// an exception reaches the caller after the threads stop.
TEST(Each, EveryIndexOnceLowestErrorWinsExceptionsRethrown) {
    // Each of n indices, zero included, must run exactly once. The counters are atomic because the
    // indices run on different threads.
    for (size_t n : {0, 1, 5, 100}) {
        std::vector<std::atomic<int>> runs(n);
        each(n, [&](size_t i) { ++runs[i]; });
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << n;
    }
    // Index 20 fails at once and index 3 only after 50 ms, yet the result is index 3's error.
    auto e = each_or_error(40, [](size_t i) -> std::optional<CallError> {
        if (i == 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return app_error("three");
        }
        if (i == 20) return app_error("twenty");
        return std::nullopt;
    });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->status, "three");
    EXPECT_FALSE(each_or_error(10, [](size_t) { return std::optional<CallError>(); }).has_value());
    // An exception thrown for one index reaches the caller with the same exception type.
    EXPECT_THROW(each(10, [](size_t i) {
                     if (i == 4) throw std::runtime_error("four");
                 }),
                 std::runtime_error);
}

TEST(Readers, MessagesAndConversions) {
    // "ids" holds 2.0, which ids rejects, while "ok" with whole numbers passes. "rows" has rows of
    // different lengths, and "bad" mixes a row with a string.
    Value a = J(R"({"ids":[1,2.0],"ok":[1,2],"num":[1,-2,0.5],"s":"x","rows":[[1,2],[3]],"bad":[[1],"x"]})");
    // Reader failures name the part "app" and the key that was looked under.
    EXPECT_EQ(ids(a, "ids").error().status, "an answer has no ids under \"ids\"");
    EXPECT_EQ(ids(a, "ids").error().part, "app");
    EXPECT_EQ(ids(a, "ok").value(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(spelled(a, "num").value(), (std::vector<double>{1.0, -2.0, 0.5}));
    EXPECT_EQ(floats(a, "s").error().status, "an answer has no numbers under \"s\"");
    EXPECT_EQ(floats(a, "missing").error().status, "an answer has no numbers under \"missing\"");
    // A top level that is an array, not an object, has no key, so floats fails.
    EXPECT_EQ(floats(J("[1,2]"), "x").error().status, "an answer has no numbers under \"x\"");
    EXPECT_EQ(rows(a, "rows").value(), (Rows{{1, 2}, {3}}));
    EXPECT_EQ(rows(a, "bad").error().status, "an answer has no rows under \"bad\"");
    // floats narrows each number to float.
    EXPECT_EQ(floats(J(R"({"y":[0.1]})"), "y").value(), std::vector<float>{0.1f});

    std::vector<parts::Called> answers{{J(R"({"y":[1]})"), 0, false}, {J(R"({"y":"no"})"), 0, false}};
    // One answer whose "y" is not numbers fails the whole set of rows.
    EXPECT_EQ(y_rows(answers).error().status, "an answer has no numbers under \"y\"");
    answers.pop_back();
    EXPECT_EQ(spelled_y_rows(answers).value(), (Rows64{{1.0}}));
}

// round keeps a number of decimal places and sig a number of significant digits. Exact binary ties
// go to the even digit: 0.125 to 0.12, 0.375 to 0.38, 2.5 to 2.0. sig with zero digits returns the
// value as it is, 95 at one digit becomes 100, and infinities and NaN pass through.
TEST(Numbers, RoundAndSig) {
    struct Case {
        double got, want;
    };
    const Case cases[] = {
        {round(2, 0.125), 0.12},  {round(2, 0.375), 0.38},   {round(0, 2.5), 2.0},
        {round(5, -1.234567), -1.23457}, {sig(2, 0.01234), 0.012}, {sig(0, 1.5), 1.5},
        {sig(9, 1.23456789012), 1.23456789}, {sig(1, 95.0), 1e2}, {round(3, Inf), Inf},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_TRUE(std::isnan(round(5, NaN)));
    EXPECT_TRUE(std::isnan(sig(3, NaN)));
    // 0.25 is an exact tie and goes to 0.2, while 0.35 is stored just below 0.35 and goes to 0.3.
    EXPECT_EQ(round_rows(1, {{0.25, 0.35}}), (Rows64{{0.2, 0.3}}));
}

// round() takes an integer path for most values; it must give exactly the bits of the printed
// form, ties, signs, subnormals and the limits of exact integers included.
TEST(Numbers, RoundEqualsThePrintedFormBitForBit) {
    // Hand-picked cases: signed zero, exact ties, decimal-looking values stored just off their tie
    // such as 2.675, and the edge of exact integers near 2^52 and 2^53. Also huge values, the
    // smallest normal and subnormal doubles, and float values widened to double.
    std::vector<double> xs = {
        0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.125, 0.375, -0.125, 1.005, 2.675, 0.045, 1e-5, 5e-6,
        -5e-6, 4.9999999999999996e-6, 0.30000000000000004, 123.456789, 0.99999, 0.999995,
        -0.999995, 9.5, 1e15 + 0.5, 4503599627370495.5, 4503599627370496.0, 9007199254740991.0,
        9007199254740992.0, 9007199254740994.0, 1e16, 1e22, 1e23, 1e300, -1e300,
        std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
        std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
        0x1p-1000, 0x1.fffffffffffffp-1, 0x1.fffffffffffffp-2, 0x1p-1, 0x1p-2, 0x1.8p-1,
        static_cast<double>(0.1f), static_cast<double>(-3.14159f), 1e-22, 5e-23, 0.00049999999999999,
    };
    // A fixed seed keeps the 20000 random values, spread over magnitudes 2^-30 to 2^30, the same
    // on every run.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> power(-30, 30);
    for (int i = 0; i < 20000; ++i) xs.push_back(std::ldexp(unit(gen), power(gen)));
    // Exact ties and their neighbours at several places: k / 2^j for small j.
    for (int j = 1; j <= 12; ++j)
        for (int k = -40; k <= 40; ++k) {
            // (2k+1)/2^j has exactly j decimal places ending in 5, so it is an exact tie at j-1
            // places; for example j = 2, k = 1 gives 0.75. The two nextafter values are its
            // neighbours one step toward zero and one step toward 1e9.
            const double t = std::ldexp(static_cast<double>(2 * k + 1), -j);
            xs.insert(xs.end(), {t, std::nextafter(t, 0.0), std::nextafter(t, 1e9)});
        }
    for (unsigned places = 0; places <= 25; ++places)
        for (double x : xs) {
            const double got = round(places, x), want = round_printed(places, x);
            // Comparing bit patterns also tells 0.0 from -0.0, which == would treat as equal.
            ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want))
                << "round(" << places << ", " << std::hexfloat << x << ") gave " << got << ", printed "
                << want;
        }
}

// rank gives the indices of the k largest values, ties by lower index, with NaN after everything,
// -Inf included. A k beyond the size returns all, and k = 0 or no values returns none. For
// example, {NaN, 1, NaN, 3, -Inf} ranks 3, 1, 4, then the NaNs 0 and 2.
TEST(Numbers, RankOrdersByValueThenIndexWithNaNLast) {
    struct Case {
        std::vector<double> values;
        size_t k;
        std::vector<size_t> want;
    };
    const Case cases[] = {
        {{0.5, 2.0, 2.0, -1.0}, 3, {1, 2, 0}},
        {{0.5, 2.0, 2.0, -1.0}, 10, {1, 2, 0, 3}},
        {{1.0, 2.0}, 0, {}},
        {{}, 5, {}},
        {{NaN, 1.0, NaN, 3.0, -Inf}, 5, {3, 1, 4, 0, 2}},
        {{NaN, 1.0, NaN, 3.0, -Inf}, 2, {3, 1}},
        {{NaN, NaN, NaN}, 2, {0, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(rank(c.values, c.k), c.want);
    // Many NaNs among many values: the selection stays well defined.
    std::vector<double> big(5000);
    // Every third value is NaN and the rest cycle through 0..96. The ten highest are therefore all
    // 96, from indices that leave 96 modulo 97 and are not multiples of 3.
    for (size_t i = 0; i < big.size(); ++i) big[i] = i % 3 == 0 ? NaN : static_cast<double>(i % 97);
    auto top = rank(big, 10);
    ASSERT_EQ(top.size(), 10u);
    for (size_t i : top) EXPECT_EQ(big[i], 96.0);
    // Every k, small ones (one pass) and large ones (selection), agrees with a full stable sort,
    // on values with many ties, infinities and NaNs.
    std::mt19937 rng(5);
    std::vector<double> mixed(3000);
    for (double& x : mixed) {
        // About 5% NaN, 3% -Inf, 2% +Inf, and the rest quarters from 0 to 12.25, so ties are
        // common.
        const uint32_t r = rng() % 100;
        x = r < 5 ? NaN : r < 8 ? -Inf : r < 10 ? Inf : static_cast<double>(rng() % 50) / 4.0;
    }
    std::vector<size_t> order(mixed.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) {
        // The reference order is descending values with NaN after every number. Two NaNs compare
        // as neither first, so stable_sort keeps their index order, as it does for equal numbers.
        if (std::isnan(mixed[i]) || std::isnan(mixed[j])) return !std::isnan(mixed[i]) && std::isnan(mixed[j]);
        return mixed[i] > mixed[j];
    });
    for (size_t k : {1, 2, 5, 10, 31, 32, 33, 100, 2999, 3000}) {
        const std::vector<size_t> want(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k));
        EXPECT_EQ(rank(mixed, k), want) << "k = " << k;
    }
}

// to_f32 rounds to the nearest float and overflows to infinity. to_int truncates toward zero and
// clamps: NaN and negatives give 0 for unsigned types, and values past the range give its limit,
// e.g. 9.3e18 lies beyond int64's limit of about 9.22e18.
TEST(Numbers, SafeConversions) {
    const std::pair<double, float> f32s[] = {
        {1.5, 1.5f},
        {1e39, INFINITY},
        {-1e39, -INFINITY},
        {3.4028235e38, 3.4028234663852886e38f},    // above FLT_MAX, below halfway: FLT_MAX
        {3.4028235677973366e38, INFINITY},         // FLT_MAX + half an ulp ties to infinity
        {Inf, INFINITY},
    };
    for (const auto& [x, want] : f32s) EXPECT_EQ(to_f32(x), want) << x;
    EXPECT_TRUE(std::isnan(to_f32(NaN)));
    EXPECT_EQ(narrow(std::vector<double>{0.1, 1e300}), (std::vector<float>{0.1f, INFINITY}));

    EXPECT_EQ(to_int<uint32_t>(NaN), 0u);
    EXPECT_EQ(to_int<uint32_t>(-5.0), 0u);
    EXPECT_EQ(to_int<uint32_t>(4294967295.9), 4294967295u);
    EXPECT_EQ(to_int<uint32_t>(1e20), 4294967295u);
    EXPECT_EQ(to_int<int32_t>(-1e20), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(to_int<int64_t>(9.3e18), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(to_int<uint64_t>(Inf), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(to_int<size_t>(7.9), 7u);
    EXPECT_EQ(to_int<int>(-7.9), -7);
}

// A float widens to the double it exactly equals, so 0.1f prints as 0.10000000149011612. Infinity
// and NaN become JSON null, and an empty row stays an empty array.
TEST(Json, FloatsWidenExactlyAndNonFiniteIsNull) {
    EXPECT_EQ(json::to_string(floats_json(std::vector<float>{1.5f, INFINITY, 0.1f, NAN})),
              "[1.5,null,0.10000000149011612,null]");
    EXPECT_EQ(json::to_string(rows_json({{1.0f}, {}})), "[[1.0],[]]");
}

// piece looks up a token's text, giving "" for an id past the vocabulary. kernel_weight_rows picks
// rows of a named tensor, matching embed for tok_embeddings, and an index past the tensor fails
// with a message starting "kernel weight: ".
TEST(Context, PiecesAndKernelWeightRows) {
    World w;
    kolu_test::ScriptedParts parts([](std::string_view, const Value&) { return kolu_test::called(Value::object()); });
    Ctx ctx{parts, *w.kernel, "p"};
    EXPECT_EQ(ctx.piece(1), "<s>");
    EXPECT_EQ(ctx.piece(2), "</s>");
    EXPECT_EQ(ctx.piece(260), "T");
    EXPECT_EQ(ctx.piece(40000), "");

    std::vector<size_t> idx{3, 5};
    auto rows = kernel_weight_rows(*w.kernel, "tok_embeddings", idx).value();
    EXPECT_EQ(rows, w.kernel->embed({3, 5}).value());
    std::vector<size_t> beyond{3, 300};
    auto bad = kernel_weight_rows(*w.kernel, "tok_embeddings", beyond);
    ASSERT_FALSE(bad.ok());
    // rfind from position 0 checks that the message starts with the prefix.
    EXPECT_EQ(bad.error().rfind("kernel weight: ", 0), 0u) << bad.error();
}

// Without a tokenizer, id 1 still reads "<s>" while an ordinary id reads "".
TEST(Context, PiecesWithoutATokenizer) {
    World w;
    auto k = kernel::Kernel::load(w.files.model.string(), (w.dir.path() / "none.json").string()).value();
    kolu_test::ScriptedParts parts([](std::string_view, const Value&) { return kolu_test::called(Value::object()); });
    Ctx ctx{parts, *k, "p"};
    EXPECT_EQ(ctx.piece(1), "<s>");
    EXPECT_EQ(ctx.piece(260), "");
}

}  // namespace
