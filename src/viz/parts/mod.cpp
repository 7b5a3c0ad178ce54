/*
 * Gives the part layers their shared helpers: JSON forms of call errors and log entries,
 * whole-millisecond timing, the visualizer-wide call log, the per-part answer checks, exception
 * and stderr text, and the canonical memo key text. CallLog is the only shared state here; push
 * and since both take its mutex, and its seq counter keeps rising after entries are dropped, so a
 * reader's cursor stays valid across drops. check_answer chooses a check by part name and passes
 * every part it does not name. key::write and key::is_line together decide whether one text can
 * serve as both the memo key and the request line sent to the program.
 */
#include "viz/parts/mod.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "launch.hpp"
#include "qent_core/text.hpp"

namespace transformer_kolu::viz::parts {

namespace json = qent_core::json;

Value CallError::json() const {
    Value v = Value::object();
    v["part"] = part;
    v["argv"] = argv;
    v["status"] = status;
    v["stderr_tail"] = stderr_tail;
    return v;
}

Value Logged::json() const {
    Value v = Value::object();
    v["at"] = at;
    v["cached"] = cached;
    v["ms"] = ms;
    v["ok"] = ok;
    v["part"] = part;
    v["seq"] = seq;
    v["via"] = via;
    return v;
}

// Whole milliseconds everywhere (not rounded): the page adds them up, and a sum of truncated parts
// never exceeds the truncated whole.
uint64_t whole_ms(std::chrono::nanoseconds d) {
    // Zero and negative durations stop here, before the cast to unsigned would wrap them;
    // 2'500'000 ns gives 2.
    if (d.count() <= 0) return 0;
    // Nanoseconds fit i64 for 292 years, so the sum never overflows u64.
    return static_cast<uint64_t>(d.count()) / 1'000'000;
}

uint64_t ms_since(std::chrono::steady_clock::time_point start) {
    return whole_ms(std::chrono::steady_clock::now() - start);
}

CallLog::CallLog() : start_(std::chrono::steady_clock::now()) {}

uint64_t CallLog::now() const { return ms_since(start_); }

uint64_t CallLog::push(std::string_view part, uint64_t ms, bool ok, bool cached,
                       std::string_view via) {
    std::lock_guard<std::mutex> g(mu_);
    // The seq is taken under the lock, so seqs rise in push order; next_ never goes back, so after
    // drops the first kept entry is seq next_ - entries_.size().
    uint64_t seq = next_++;
    entries_.push_back(Logged{std::string(part), std::string(via), seq, ms, now(), ok, cached});
    // Each push adds one entry, so dropping one keeps the deque at kCallLogKeep at most.
    if (entries_.size() > kCallLogKeep) entries_.pop_front();
    return seq;
}

CallLog::Tail CallLog::since(uint64_t n) const {
    std::lock_guard<std::mutex> g(mu_);
    // Example: with next_ = 10050 and 10000 kept, the first kept seq is 50.
    const uint64_t first = next_ - entries_.size();
    Tail tail;
    // With first = 50, a cursor of 30 gets 20 dropped and every kept entry; a cursor of 60 skips
    // 10; a cursor past next_ is clamped to the deque's size and gets nothing.
    tail.dropped = n < first ? first - n : 0;
    const uint64_t skip = n > first ? std::min<uint64_t>(n - first, entries_.size()) : 0;
    tail.entries.assign(entries_.begin() + static_cast<std::ptrdiff_t>(skip), entries_.end());
    return tail;
}

CallError undeclared(std::string_view part) {
    // Participant's constructor never registers "story" or "build", so these two get their own
    // message instead of the manifest one.
    std::string status = (part == "story" || part == "build")
                             ? "\"" + std::string(part) + "\" is not a part: viz never calls it"
                             : std::string("not declared in kolu/parts.json");
    return CallError{std::string(part), {}, std::move(status), {}};
}

namespace {

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// A JSON integer that is not negative: unsigned, or signed but at least 0. Floats never count.
bool is_u32(const Value& v) {
    // is_uint must hold as well, so an integral float fails; the bound keeps ids within 32 bits.
    auto n = json::as_u64(v);
    return json::is_uint(v) && n && *n <= std::numeric_limits<uint32_t>::max();
}

bool all_u32(const Value& v) {
    if (!v.is_array()) return false;
    for (const auto& e : v)
        if (!is_u32(e)) return false;
    return true;
}

// The length of request[key] when it is an array.
std::optional<size_t> length_of(const Value& request, const char* key) {
    if (!request.is_object()) return std::nullopt;
    auto it = request.find(key);
    if (it == request.end() || !it->is_array()) return std::nullopt;
    return it->size();
}

using qent_core::json::member;

std::optional<std::string> check_rows(const Value& request, const Value& answer) {
    const Value* ys = member(answer, "ys");
    if (!ys || !ys->is_array()) return std::string("\"ys\" must be an array of rows");
    const Value* xs = member(request, "xs");
    std::optional<size_t> width;
    // Without an xs array in the request, only each row's numbers are checked, with no row count
    // or width.
    if (xs && xs->is_array()) {
        if (ys->size() != xs->size())
            return "\"ys\" has " + std::to_string(ys->size()) + " rows, expected " +
                   std::to_string(xs->size()) + " (one per row of xs)";
        // The first row of xs sets the width every row of ys must have; an empty xs sets none.
        if (!xs->empty() && xs->front().is_array()) width = xs->front().size();
    }
    for (size_t i = 0; i < ys->size(); ++i) {
        if (auto m = numbers((*ys)[i], "ys[" + std::to_string(i) + "]", width)) return m;
    }
    return std::nullopt;
}

std::optional<std::string> check_tokens(const Value& answer) {
    const Value* ids = member(answer, "ids");
    if (!ids || !all_u32(*ids)) return std::string("\"ids\" must be an array of token ids");
    const Value* pieces = member(answer, "pieces");
    bool strings = pieces && pieces->is_array();
    if (strings)
        for (const auto& p : *pieces) strings = strings && p.is_string();
    if (!strings) return std::string("\"pieces\" must be an array of strings");
    // An empty ids fails even when pieces is empty too, since at least the first token is
    // expected.
    if (ids->empty() || ids->size() != pieces->size())
        return std::to_string(ids->size()) + " ids and " + std::to_string(pieces->size()) +
               " pieces: expected one piece per id, BOS first";
    return std::nullopt;
}

std::optional<std::string> check_sample(const Value& request, const Value& answer) {
    const Value* id = member(answer, "id");
    if (!id || !json::is_uint(*id)) return std::string("\"id\" must be a token id");
    auto n = length_of(request, "logits");
    // is_uint has already passed, so the 0 fallback is never used; with 5 logits, an id of 5
    // fails.
    uint64_t v = json::as_u64(*id).value_or(0);
    if (n && v >= *n)
        return "\"id\" is " + std::to_string(v) + ", but there are only " + std::to_string(*n) +
               " logits";
    return std::nullopt;
}

std::optional<std::string> check_generate(const Value& request, const Value& answer) {
    const Value* tokens = member(answer, "tokens");
    if (!tokens || !all_u32(*tokens)) return std::string("\"tokens\" must be an array of token ids");
    const Value* max_new = member(request, "max_new");
    // A missing or non-integer max_new puts no bound on the token count.
    if (max_new && json::is_uint(*max_new)) {
        uint64_t m = json::as_u64(*max_new).value_or(0);
        if (tokens->size() > m)
            return std::to_string(tokens->size()) + " tokens, but max_new is " + std::to_string(m);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> numbers(const Value& value, std::string_view label,
                                   std::optional<size_t> expected) {
    std::string l(label);
    if (!value.is_array()) return l + " must be an array of numbers";
    // The length is checked before emptiness, so with an expected length of 0 an empty array still
    // fails as empty.
    if (expected && value.size() != *expected)
        return l + " has " + std::to_string(value.size()) + " numbers, expected " +
               std::to_string(*expected);
    if (value.empty()) return l + " is empty";
    for (size_t i = 0; i < value.size(); ++i) {
        const Value& e = value[i];
        // Integers of either sign pass; a float passes only when finite.
        bool ok = e.is_number_integer() || (e.is_number_float() && std::isfinite(e.get<double>()));
        if (!ok)
            return l + "[" + std::to_string(i) + "] is not a finite number: " + json::to_string(e);
    }
    return std::nullopt;
}

std::optional<std::string> floats(const Value& answer, std::string_view key,
                                  std::optional<size_t> expected) {
    // An answer that is not an object is reported as lacking the key.
    const Value* m = answer.is_object() ? member(answer, std::string(key).c_str()) : nullptr;
    if (!m) return "the answer has no " + quoted(key);
    return numbers(*m, quoted(key), expected);
}

std::optional<std::string> check_answer(std::string_view part, const Value& request,
                                        const Value& answer) {
    // The expected length comes from the request's input array; when the request lacks it, the
    // answer's numbers are checked without a length.
    if (part == "tokenize") return check_tokens(answer);
    if (part == "softmax" || part == "rmsnorm" || part == "ffn")
        return floats(answer, "y", length_of(request, "x"));
    if (part == "attention_head") return floats(answer, "y", length_of(request, "q"));
    if (part == "rope") {
        // rope checks q first and returns its failure alone; k is checked only when q passes.
        if (auto m = floats(answer, "q", length_of(request, "q"))) return m;
        return floats(answer, "k", length_of(request, "k"));
    }
    if (part == "mha" || part == "block") return check_rows(request, answer);
    if (part == "forward") return floats(answer, "logits", std::nullopt);
    if (part == "sample") return check_sample(request, answer);
    if (part == "generate") return check_generate(request, answer);
    // Parts with no check here, and unknown names, pass.
    return std::nullopt;
}

// Block builders may throw anything (std::string and string literals included); every payload
// becomes a message, so a failing block always says something.
std::string panic_message(const std::exception_ptr& e) {
    try {
        // Rethrowing lets the catch clauses sort the payload by type; a null char* payload gets
        // the same text as an unknown one.
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? std::string(s) : std::string("(no message)");
    } catch (...) {
        return "(no message)";
    }
}

// The same rule the runner applies while it reads a part's stream, so a tail made from kept bytes
// and one made on the fly agree.
std::vector<std::string> stderr_tail(const std::optional<std::string>& bytes) {
    // No stream gives no lines; any kept bytes, even none, go through the runner's LineTail.
    if (!bytes) return {};
    launch::LineTail tail;
    tail.feed(*bytes);
    return tail.lines();
}

namespace key {

void write(std::string& out, const Value& v) {
    switch (v.type()) {
        // Every number is written through a double, which is what makes 3 and 3.0 the same key.
        case Value::value_t::number_unsigned:
            json::write_f64(out, static_cast<double>(v.get<uint64_t>()));
            break;
        case Value::value_t::number_integer:
            json::write_f64(out, static_cast<double>(v.get<int64_t>()));
            break;
        case Value::value_t::number_float:
            json::write_f64(out, v.get<double>());
            break;
        case Value::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                write(out, e);
            }
            out += ']';
            break;
        }
        case Value::value_t::object: {
            // The object's map keeps its keys in ascending byte order already.
            out += '{';
            bool first = true;
            for (const auto& [k, e] : v.items()) {
                if (!first) out += ',';
                first = false;
                json::write_string(out, k);
                out += ':';
                write(out, e);
            }
            out += '}';
            break;
        }
        case Value::value_t::string:
            json::write_string(out, v.get_ref<const std::string&>());
            break;
        case Value::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        // Null, and any other type not listed above, is written as null.
        default:
            out += "null";
            break;
    }
}

std::string write(const Value& v) {
    std::string out;
    write(out, v);
    return out;
}

// Integers are what tell the two texts apart: the key writes 3 as "3.0", the line as "3".
bool is_line(const Value& v) {
    switch (v.type()) {
        case Value::value_t::number_unsigned:
        case Value::value_t::number_integer:
            return false;
        case Value::value_t::array:
            // One integer anywhere, however deeply nested, means the key text differs from the
            // line; [1.5, 2] gives false.
            for (const auto& e : v.get_ref<const Value::array_t&>())
                if (!is_line(e)) return false;
            return true;
        case Value::value_t::object:
            for (const auto& [k, e] : v.get_ref<const Value::object_t&>())
                if (!is_line(e)) return false;
            return true;
        default:
            return true;
    }
}

}  // namespace key

}  // namespace transformer_kolu::viz::parts
