#include "viz/data/shared.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace transformer_kolu::viz::data {

using qent_core::err;
namespace json = qent_core::json;

CallError app_error(std::string message) { return CallError{"app", {}, std::move(message), {}}; }
CallError kernel_error(std::string message) {
    return CallError{"kernel", {}, std::move(message), {}};
}

// ---- Context ------------------------------------------------------------------------------------

parts::CallResult Ctx::call(std::string_view part, const Value& args) const {
    return parts.call(part, args);
}

namespace {

// The batch runner behind both forms of Ctx::par; `owned` (when given) is `calls` itself, whose
// requests are released as their calls finish.
Result<std::vector<Called>, CallError> run_batch(parts::Parts& callee, const std::vector<Call>& calls,
                                                 std::vector<Call>* owned) {
    constexpr size_t kWorkers = 16;
    const size_t n = calls.size();
    struct Slot {
        std::mutex mu;
        std::optional<parts::CallResult> result;
    };
    std::vector<Slot> slots(n);
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex thrown_mu;
    std::exception_ptr thrown;

    auto worker = [&] {
        try {
            while (!stop.load()) {
                size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= n) return;
                auto r = callee.call(calls[i].first, calls[i].second);
                if (owned) json::release((*owned)[i].second);
                if (!r.ok()) stop.store(true);
                std::lock_guard<std::mutex> g(slots[i].mu);
                slots[i].result.emplace(std::move(r));
            }
        } catch (...) {
            stop.store(true);
            std::lock_guard<std::mutex> g(thrown_mu);
            if (!thrown) thrown = std::current_exception();
        }
    };
    {
        std::vector<std::thread> threads;
        size_t count = std::min(n, kWorkers);
        threads.reserve(count);
        try {
            for (size_t t = 0; t < count; ++t) threads.emplace_back(worker);
        } catch (...) {
            // Threads that did start finish the batch; the failure to start more is the block's.
            stop.store(true);
            for (auto& t : threads) t.join();
            throw;
        }
        for (auto& t : threads) t.join();
    }
    if (thrown) std::rethrow_exception(thrown);

    for (auto& s : slots)
        if (s.result && !s.result->ok()) return err(s.result->error());
    std::vector<Called> out;
    out.reserve(n);
    for (auto& s : slots) {
        if (!s.result) return err(app_error("a call was never made"));
        out.push_back(std::move(*s.result).value());
    }
    return out;
}

}  // namespace

Result<std::vector<Called>, CallError> Ctx::par(const std::vector<Call>& calls) const {
    return run_batch(parts, calls, nullptr);
}

Result<std::vector<Called>, CallError> Ctx::par(std::vector<Call>&& calls) const {
    return run_batch(parts, calls, &calls);
}

void each(size_t n, const std::function<void(size_t)>& f) {
    constexpr size_t kThreads = 8;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex thrown_mu;
    std::exception_ptr thrown;
    auto worker = [&] {
        while (!stop.load()) {
            const size_t i = next.fetch_add(1);
            if (i >= n) return;
            try {
                f(i);
            } catch (...) {
                stop.store(true);
                std::lock_guard<std::mutex> g(thrown_mu);
                if (!thrown) thrown = std::current_exception();
            }
        }
    };
    std::vector<std::thread> threads;
    const size_t count = std::min(n, kThreads);
    try {
        for (size_t t = 1; t < count; ++t) threads.emplace_back(worker);
    } catch (const std::system_error&) {
        // Fewer threads than hoped: the ones started and this one share the work.
    }
    worker();
    for (auto& t : threads) t.join();
    if (thrown) std::rethrow_exception(thrown);
}

std::optional<CallError> each_or_error(size_t n,
                                       const std::function<std::optional<CallError>(size_t)>& f) {
    std::vector<std::optional<CallError>> errors(n);
    each(n, [&](size_t i) { errors[i] = f(i); });
    for (auto& e : errors)
        if (e) return std::move(*e);
    return std::nullopt;
}

std::string Ctx::piece(uint32_t id) const {
    if (id == 1) return "<s>";
    if (id == 2) return "</s>";
    const auto& pieces = kernel.display().pieces;
    return id < pieces.size() ? pieces[id] : std::string();
}

// ---- Readers ------------------------------------------------------------------------------------

namespace {

using qent_core::json::member;

CallError missing(const char* what, std::string_view key) {
    return app_error(std::string("an answer has no ") + what + " under \"" + std::string(key) + "\"");
}

std::optional<std::vector<float>> as_f32s(const Value::array_t& elements) {
    auto wide = as_f64s(elements);
    if (!wide) return std::nullopt;
    return narrow(*wide);
}

}  // namespace

std::optional<std::vector<double>> as_f64s(const Value::array_t& elements) {
    std::vector<double> out;
    out.reserve(elements.size());
    for (const auto& e : elements) {
        auto x = json::as_f64(e);
        if (!x) return std::nullopt;
        out.push_back(*x);
    }
    return out;
}

Result<std::vector<uint32_t>, CallError> ids(const Value& answer, std::string_view key) {
    const Value* m = member(answer, key);
    std::optional<std::vector<uint32_t>> v;
    if (m && m->is_array()) v = as_ids(m->get_ref<const Value::array_t&>());
    if (!v) return err(missing("ids", key));
    return std::move(*v);
}

Result<std::vector<float>, CallError> floats(const Value& answer, std::string_view key) {
    const Value* m = member(answer, key);
    std::optional<std::vector<float>> v;
    if (m && m->is_array()) v = as_f32s(m->get_ref<const Value::array_t&>());
    if (!v) return err(missing("numbers", key));
    return std::move(*v);
}

Result<std::vector<double>, CallError> spelled(const Value& answer, std::string_view key) {
    const Value* m = member(answer, key);
    std::optional<std::vector<double>> v;
    if (m && m->is_array()) v = as_f64s(m->get_ref<const Value::array_t&>());
    if (!v) return err(missing("numbers", key));
    return std::move(*v);
}

Result<Rows, CallError> rows(const Value& answer, std::string_view key) {
    const Value* m = member(answer, key);
    if (!m || !m->is_array()) return err(missing("rows", key));
    Rows out;
    out.reserve(m->size());
    for (const auto& row : *m) {
        std::optional<std::vector<float>> v;
        if (row.is_array()) v = as_f32s(row.get_ref<const Value::array_t&>());
        if (!v) return err(missing("rows", key));
        out.push_back(std::move(*v));
    }
    return out;
}

Result<Rows, CallError> y_rows(const std::vector<Called>& answers) {
    Rows out;
    out.reserve(answers.size());
    for (const auto& a : answers) {
        auto r = floats(a.value(), "y");
        if (!r) return err(std::move(r).error());
        out.push_back(std::move(r).value());
    }
    return out;
}

Result<Rows64, CallError> spelled_y_rows(const std::vector<Called>& answers) {
    Rows64 out;
    out.reserve(answers.size());
    for (const auto& a : answers) {
        auto r = spelled(a.value(), "y");
        if (!r) return err(std::move(r).error());
        out.push_back(std::move(r).value());
    }
    return out;
}

// ---- Earlier blocks -----------------------------------------------------------------------------

namespace {

constexpr size_t kMinTokens = 2, kMaxTokens = 16;  // BOS and 1 to 15 prompt tokens

std::optional<uint32_t> id_of(const Value* v) {
    if (!v || !json::is_uint(*v)) return std::nullopt;
    auto n = json::as_u64(*v);
    if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

}  // namespace

Result<Shared, CallError> read_shared(const Value& blocks) {
    const Value* tokens = member(blocks, "prompt");
    tokens = tokens ? member(*tokens, "tokens") : nullptr;
    if (!tokens || !tokens->is_array()) return err(app_error("the prompt block has no tokens"));
    Shared s;
    for (const auto& t : *tokens) {
        auto id = id_of(member(t, "id"));
        if (!id) return err(app_error("the prompt block has a token without an id"));
        s.ids.push_back(*id);
        const Value* piece = member(t, "piece");
        s.pieces.push_back(piece && piece->is_string() ? piece->get<std::string>() : std::string());
    }
    size_t n = s.ids.size();
    if (n < kMinTokens || n > kMaxTokens)
        return err(app_error("the prompt is " + std::to_string(n == 0 ? 0 : n - 1) +
                             " tokens after <s>: the page draws prompts of " +
                             std::to_string(kMinTokens - 1) + " to " +
                             std::to_string(kMaxTokens - 1)));
    // A missing or malformed steps block only leaves the picks empty: the blocks that need the
    // picks also need the steps block, so they never run without it.
    const Value* steps = member(blocks, "steps");
    steps = steps ? member(*steps, "steps") : nullptr;
    if (steps && steps->is_array())
        for (const auto& e : *steps)
            if (auto id = id_of(member(e, "chosen"))) s.picks.push_back(*id);
    return s;
}

Value calls_json(const parts::Parts& parts) {
    Value out = Value::object();
    std::map<std::string, std::pair<uint64_t, uint64_t>> sums;
    for (const auto& r : parts.calls()) {
        auto& [ms, count] = sums[r.part];
        // Saturates: a sum that wrapped would show a long block as a short one.
        ms = r.ms > std::numeric_limits<uint64_t>::max() - ms ? std::numeric_limits<uint64_t>::max()
                                                              : ms + r.ms;
        ++count;
    }
    for (const auto& [part, s] : sums) out[part] = Value::array({s.first, s.second});
    return out;
}

// ---- Numbers ------------------------------------------------------------------------------------

float to_f32(double x) {
    // FLT_MAX plus half its unit in the last place: from there on, rounding to nearest (ties to
    // even, and FLT_MAX's last bit is odd) goes to infinity.
    constexpr double kOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
    double a = std::fabs(x);
    if (a >= kOverflow) return std::signbit(x) ? -HUGE_VALF : HUGE_VALF;
    if (a > static_cast<double>(FLT_MAX)) return std::signbit(x) ? -FLT_MAX : FLT_MAX;
    return static_cast<float>(x);  // in range (or NaN): defined, rounded to nearest
}

std::vector<float> narrow(std::span<const double> values) {
    std::vector<float> out;
    out.reserve(values.size());
    for (double x : values) out.push_back(to_f32(x));
    return out;
}

namespace {

// printf with the given conversion and precision, read back with strtod. glibc prints the exact
// decimal value of the double rounded to that precision (exact ties to even).
double reprint(const char* format, int precision, double x) {
    int len = std::snprintf(nullptr, 0, format, precision, x);
    if (len < 0) return x;
    std::string buf(static_cast<size_t>(len) + 1, '\0');
    std::snprintf(buf.data(), buf.size(), format, precision, x);
    char* end = nullptr;
    double y = std::strtod(buf.c_str(), &end);
    return end == buf.c_str() ? x : y;
}

// x rounded to `places` decimals without text, when that is exact: x = m * 2^e, so
// x * 10^p = m * 5^p * 2^(e + p) is an integer product scaled by a power of two, whose nearest
// integer n (exact ties to even, as printf rounds) is found with integer shifts. n / 10^p is then
// one correctly rounded division, the same nearest double that reading "n / 10^p" back gives, as
// long as both n and 10^p are exact doubles. False when they are not (p > 22, |n| > 2^53).
bool round_exact(unsigned places, double x, double& out) {
    constexpr unsigned kMaxPlaces = 22;
    if (places > kMaxPlaces) return false;
    static constexpr auto kPow5 = [] {
        std::array<uint64_t, kMaxPlaces + 1> t{};
        t[0] = 1;
        for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 5;
        return t;
    }();
    static constexpr auto kPow10 = [] {
        std::array<double, kMaxPlaces + 1> t{};
        t[0] = 1.0;
        for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10.0;
        return t;
    }();
    using U128 = unsigned __int128;
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    const uint64_t field = (bits >> 52) & 0x7ff;
    const uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
    const uint64_t m = field == 0 ? frac : frac | (uint64_t{1} << 52);
    const int e = field == 0 ? -1074 : static_cast<int>(field) - 1075;
    const U128 product = static_cast<U128>(m) * kPow5[places];  // below 2^105
    constexpr U128 kExact = U128{1} << 53;
    const int shift = e + static_cast<int>(places);
    U128 n;
    if (shift >= 0) {
        if (shift > 53 || product > (kExact >> shift)) return false;
        n = product << shift;
    } else if (shift <= -106) {
        n = 0;  // below 2^-1: rounds to 0
    } else {
        const int k = -shift;
        n = product >> k;
        const U128 rest = product - (n << k);
        const U128 half = U128{1} << (k - 1);
        if (rest > half || (rest == half && (n & 1) != 0)) ++n;
    }
    if (n > kExact) return false;
    out = std::copysign(static_cast<double>(static_cast<uint64_t>(n)) / kPow10[places], x);
    return true;
}

}  // namespace

double round(unsigned places, double x) {
    if (!std::isfinite(x)) return x;
    double out;
    if (round_exact(places, x, out)) return out;
    return round_printed(places, x);
}

double round_printed(unsigned places, double x) {
    if (!std::isfinite(x)) return x;
    return reprint("%.*f", static_cast<int>(std::min(places, 65535u)), x);
}

Rows64 round_rows(unsigned places, const Rows64& rows) {
    Rows64 out = rows;
    for (auto& row : out)
        for (double& x : row) x = round(places, x);
    return out;
}

double sig(unsigned digits, double x) {
    if (!std::isfinite(x) || digits == 0) return x;
    return reprint("%.*e", static_cast<int>(std::min(digits - 1, 65535u)), x);
}

std::vector<size_t> rank(std::span<const double> values, size_t k) {
    constexpr size_t kScanRank = 32;
    const size_t n = values.size();
    k = std::min(k, n);
    if (k == 0) return {};
    // Larger first, equal values by index; NaN after every number. Treating NaN as equal to
    // everything would not be a strict weak order, and the standard algorithms need one.
    auto before = [&](size_t i, size_t j) {
        double a = values[i], b = values[j];
        bool na = std::isnan(a), nb = std::isnan(b);
        if (na != nb) return nb;
        if (!na && a != b) return a > b;
        return i < j;
    };
    if (k <= kScanRank && k < n) {
        // A few of many (a top 5 or 10 of a vocabulary): one pass keeping the best k in order.
        // Scanning by ascending index, a value equal to the worst kept one never displaces it.
        std::vector<size_t> top;
        top.reserve(k + 1);
        for (size_t i = 0; i < n; ++i) {
            if (top.size() == k && !before(i, top.back())) continue;
            auto at = top.end();
            while (at != top.begin() && before(i, *(at - 1))) --at;
            top.insert(at, i);
            if (top.size() > k) top.pop_back();
        }
        return top;
    }
    std::vector<size_t> idx(n);
    for (size_t i = 0; i < n; ++i) idx[i] = i;
    if (k < n) {
        std::nth_element(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end(), before);
        idx.resize(k);
    }
    std::sort(idx.begin(), idx.end(), before);
    return idx;
}

Value floats_json(std::span<const float> values) {
    Value out = Value::array();
    auto& a = out.get_ref<Value::array_t&>();
    a.reserve(values.size());
    for (float x : values) {
        if (std::isfinite(x))
            a.emplace_back(static_cast<double>(x));
        else
            a.emplace_back(nullptr);
    }
    return out;
}

Value rows_json(const Rows& rows) {
    Value out = Value::array();
    for (const auto& r : rows) out.push_back(floats_json(r));
    return out;
}

Result<Rows, std::string> kernel_weight_rows(const kernel::Kernel& kernel, std::string_view name,
                                             std::span<const size_t> indexes) {
    Rows out;
    out.reserve(indexes.size());
    for (size_t index : indexes) {
        Value req = Value::object();
        req["op"] = "weight";
        req["name"] = std::string(name);
        req["row"] = static_cast<uint64_t>(index);
        req["encoding"] = "b64";
        auto rows = kernel.rows(req);
        if (!rows) return err(std::move(rows).error());
        if (rows->empty())
            return err("kernel weight " + std::string(name) + ": row " + std::to_string(index) +
                       " came back empty");
        out.push_back(std::move(rows->back()));
    }
    return out;
}

}  // namespace transformer_kolu::viz::data
