/*
 * Prints the `status` table. run checks the arguments, reads the manifest and the events log of
 * the current directory, and keeps, for each entry name, only the last `test` record whose result
 * is ok, pass or fail. It builds one Row per ladder part, then one for story and one for build,
 * through Row::of, which turns the declared argv into quoted cells and the record into the word,
 * counts, time and a shortened failure detail. clock_for must see the finished rows, because it
 * runs `date +%z` only when one of them has a time. render then lays the rows out in columns and
 * formats each time through that Clock.
 */
#include "status.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <utility>

#include "cli.hpp"
#include "events.hpp"
#include "launch.hpp"
#include "qent_core/text.hpp"
#include "runner.hpp"

namespace transformer_kolu::status {
namespace json = qent_core::json;

const char* const kStatusUsage =
    "usage: transformer-kolu status\n"
    "\n"
    "One line per part of the ladder: ok, FAIL, or not declared, the argv kolu/parts.json starts it with,\n"
    "and what its last test run passed and when; then the story and the build entry. Read from\n"
    "kolu/parts.json and .kolu/events.jsonl in the current directory. Writes nothing.";

namespace {

constexpr const char* DASH = "\xe2\x80\x94";       // U+2014
constexpr const char* ELLIPSIS = "\xe2\x80\xa6";   // U+2026
constexpr size_t ARG_WIDTH_MAX = 40;
constexpr size_t DETAIL_MAX = 120;

namespace text = qent_core::text;

// Unicode scalar values of (lossily decoded) UTF-8 text.
std::u32string decode(std::string_view bytes) {
    // next_char only walks text that is valid UTF-8, so invalid input is first converted by
    // from_utf8_lossy.
    const std::string valid = text::is_valid_utf8(bytes) ? std::string(bytes) : text::from_utf8_lossy(bytes);
    std::u32string out;
    for (size_t i = 0; i < valid.size();) out.push_back(text::next_char(valid, i));
    return out;
}

std::string encode(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) text::append_utf8(out, c);
    return out;
}

// Widths count characters, not bytes, so a cell holding the dash takes one column.
size_t width(std::string_view s) { return qent_core::text::char_count(s); }

// Pads to at least w columns. A cell that is already wider is kept whole and pushes the later
// cells right.
void pad(std::string& line, std::string_view cell, size_t w) {
    line += cell;
    for (size_t n = width(cell); n < w; ++n) line += ' ';
}

// An argument is shown bare unless it is empty or holds white space or a double quote. In those
// cases it is quoted and its quotes are backslashed, so `a b` shows as "a b" and the empty
// argument as "". Control characters were already escaped by printable.
std::string arg_cell(const std::string& arg) {
    bool plain = !arg.empty();
    for (char32_t c : decode(arg))
        if (text::is_white_space(c) || c == U'"') plain = false;
    std::string shown = printable(arg);
    if (plain) return shown;
    std::string out = "\"";
    for (char c : shown) {
        if (c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A non-negative JSON integer as u64 (unsigned or non-negative signed kind).
std::optional<uint64_t> count_of(const json::Value& rec, const char* key) {
    auto it = rec.find(key);
    if (it == rec.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return uint64_t(it->get<int64_t>());
    return std::nullopt;
}

// Clamps to the bound in b's direction instead of wrapping: with a near INT64_MAX and b = 10, the
// result is INT64_MAX.
int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// floor(t) as i64, saturating; NaN reads as 0.
int64_t floor_i64(double t) {
    if (std::isnan(t)) return 0;
    double f = std::floor(t);
    // The double literal rounds up to 2^63, so any floor at or above it saturates instead of
    // converting out of range.
    if (f >= 9223372036854775807.0) return INT64_MAX;
    if (f <= -9223372036854775808.0) return INT64_MIN;
    return int64_t(f);
}

// C++ division truncates toward zero, but this rounds toward minus infinity, so s = -1 lands on
// day -1, not day 0, and its second of the day is 86399.
int64_t div_floor(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Month and day of month of a day number (days since 1970-01-01), proleptic Gregorian.
std::pair<unsigned, unsigned> month_day(int64_t days) {
    // Counts in eras of 146097 days, with years that start in March so a leap day falls at a
    // year's end. mp 0 is March, and mp 10 and 11 become January and February. For day 0: z =
    // 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, which gives month 1, day 1.
    int64_t z = days + 719468;
    int64_t era = div_floor(z, 146097);
    int64_t doe = z - era * 146097;                                   // [0, 146096]
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365]
    int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11]
    auto d = unsigned(doy - (153 * mp + 2) / 5 + 1);
    auto m = unsigned(mp < 10 ? mp + 3 : mp - 9);
    return {m, d};
}

int64_t now_whole_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // A clock set before the epoch reads as 0.
    return ts.tv_sec < 0 ? 0 : int64_t(ts.tv_sec);
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    for (char32_t c : decode(text)) {
        if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(c));
            out += buf;
        } else {
            text::append_utf8(out, c);
        }
    }
    return out;
}

Row Row::of(std::string name, const std::vector<std::string>* argv, std::optional<Latest> latest,
            const json::Value* record, std::string_view undeclared, bool show_counts) {
    Row row;
    row.name = std::move(name);
    row.word = std::string(undeclared);
    // With no argv, the row keeps only its name and the caller's undeclared label. The other cells
    // stay empty.
    if (!argv) return row;

    std::string args;
    for (size_t i = 0; i < argv->size(); ++i) {
        if (i) args += ' ';
        args += arg_cell((*argv)[i]);
    }
    row.args = std::move(args);

    // If the entry is declared but has no usable record, the word becomes the dash, and counts,
    // time and detail stay empty.
    if (!latest || !record || !record->is_object()) {
        row.word = DASH;
        return row;
    }
    row.word = *latest == Latest::Ok ? "ok" : "FAIL";

    if (show_counts) {
        auto passed = count_of(*record, "passed"), failed = count_of(*record, "failed");
        // Counts appear only when both keys are non-negative integers. The total saturates, so
        // passed 3 and failed 1 show as 3/4.
        if (passed && failed) {
            uint64_t total;
            if (__builtin_add_overflow(*passed, *failed, &total)) total = UINT64_MAX;
            row.counts = std::to_string(*passed) + "/" + std::to_string(total);
        }
    }

    auto ts = record->find("ts");
    // Any JSON number is taken as the time. Clock::show floors it and saturates values out of
    // range.
    if (ts != record->end() && ts->is_number()) row.time = ts->get<double>();

    if (*latest == Latest::Fail) {
        std::string detail;
        auto ff = record->find("first_fail");
        if (ff != record->end() && ff->is_object()) {
            // The detail is the first failure's case and line joined by ": ", or either one alone
            // when the other is empty. Failing that, it is the record's cause, which is all a
            // story record from StoryOutcome::event carries.
            for (const char* key : {"case", "line"}) {
                std::string part = events::text(*ff, key);
                if (part.empty()) continue;
                if (!detail.empty()) detail += ": ";
                detail += part;
            }
        }
        if (detail.empty()) detail = events::text(*record, "cause");
        if (!detail.empty()) {
            // The text is escaped before it is cut, so an escape like \n uses two of the 120
            // characters. A longer detail keeps its first 120 characters and gains an ellipsis.
            std::u32string cs = decode(printable(detail));
            if (cs.size() > DETAIL_MAX) {
                cs.resize(DETAIL_MAX);
                row.detail = encode(cs) + ELLIPSIS;
            } else {
                row.detail = encode(cs);
            }
        }
    }
    return row;
}

std::string Clock::show(double t) const {
    // With no offset and today = 0, t = 3661.5 floors to 3661 on day 0 and shows as 01:01:01 UTC.
    // t = 90061 falls on day 1 and shows as 01-02 01:01 UTC through month_day.
    int64_t s = floor_i64(t);
    if (offset) s = sat_add(s, *offset);
    int64_t day = div_floor(s, 86400);
    int64_t sod = s - day * 86400;
    auto hh = unsigned(sod / 3600), mm = unsigned(sod / 60 % 60), ss = unsigned(sod % 60);
    char buf[32];
    if (day == today) {
        std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", hh, mm, ss);
    } else {
        auto [mo, d] = month_day(day);
        std::snprintf(buf, sizeof buf, "%02u-%02u %02u:%02u", mo, d, hh, mm);
    }
    std::string out = buf;
    if (!offset) out += " UTC";
    return out;
}

std::optional<int64_t> parse_offset(std::string_view output) {
    // White space and a leading byte-order mark are trimmed as characters. What remains must be a
    // sign and four digits: +0530 gives 19800 and -0800 gives -28800.
    std::u32string cs = decode(output);
    size_t b = 0, e = cs.size();
    while (b < e && (text::is_white_space(cs[b]) || cs[b] == 0xfeff)) ++b;
    while (e > b && text::is_white_space(cs[e - 1])) --e;
    cs = cs.substr(b, e - b);
    if (cs.size() != 5 || (cs[0] != U'+' && cs[0] != U'-')) return std::nullopt;
    for (size_t i = 1; i < 5; ++i)
        if (cs[i] < U'0' || cs[i] > U'9') return std::nullopt;
    int64_t hh = (cs[1] - U'0') * 10 + (cs[2] - U'0');
    int64_t mm = (cs[3] - U'0') * 10 + (cs[4] - U'0');
    if (hh >= 15 || mm >= 60) return std::nullopt;
    int64_t secs = hh * 3600 + mm * 60;
    return cs[0] == U'-' ? -secs : secs;
}

Clock clock_for(const std::vector<Row>& rows) {
    Clock clock;
    bool any = false;
    for (auto& r : rows) any = any || r.time.has_value();
    if (!any) return clock;
    // If `date` cannot start or fails, offset stays empty, and both the times and today are
    // counted in UTC.
    auto got = launch::capture(launch::Command{"date", {"+%z"}, std::nullopt, {}});
    if (got.ok() && got->status.success()) clock.offset = parse_offset(got->out);
    clock.today = div_floor(sat_add(now_whole_seconds(), clock.offset.value_or(0)), 86400);
    return clock;
}

std::string render(const std::vector<Row>& rows, const Clock& clock) {
    std::vector<std::optional<std::string>> times;
    size_t aw = 0, cw = 0, tw = 0;
    for (auto& r : rows) {
        // Widths of args, counts and times are taken over all rows so these columns line up. The
        // cap of 40 on args only limits padding; it never cuts a longer argv.
        times.push_back(r.time ? std::optional<std::string>(clock.show(*r.time)) : std::nullopt);
        if (r.args) aw = std::max(aw, width(*r.args));
        if (r.counts) cw = std::max(cw, width(*r.counts));
        if (times.back()) tw = std::max(tw, width(*times.back()));
    }
    aw = std::min(aw, ARG_WIDTH_MAX);

    std::string out;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        std::string line;
        // Name and word have fixed widths of 19 and 14. A row without args, which is an undeclared
        // entry, ends after its word.
        pad(line, r.name, 19);
        pad(line, r.word, 14);
        if (r.args) {
            pad(line, *r.args, aw);
            line += "   ";
            pad(line, r.counts.value_or(""), cw);
            line += "   ";
            pad(line, times[i].value_or(""), tw);
            if (r.detail) line += "  " + *r.detail;
        }
        // Empty cells still pad, so the spaces they leave at the end are trimmed here.
        out += text::trim_end(line);  // the cells are valid UTF-8 already
        out += '\n';
    }
    return out;
}

int run(const Args& args) {
    // --help anywhere wins over every other argument. Otherwise any argument is an error, named as
    // an unknown option when it starts with '-'.
    for (auto& a : args)
        if (a == "--help" || a == "-h") return cli::print_usage(kStatusUsage);
    if (!args.empty()) {
        const std::string& a = args[0];
        std::string msg = !a.empty() && a[0] == '-' ? "unknown option " : "status takes no arguments, got ";
        return cli::usage_error(msg + qent_core::text::debug_quoted(a), kStatusUsage);
    }

    std::error_code ec;
    std::filesystem::path root = std::filesystem::current_path(ec);
    if (ec) {
        cli::print_error("cannot read the current directory: " + qent_core::text::os_error_text(ec.value()));
        return 1;
    }

    // A manifest error is printed with its own message and ends the command with its own code.
    auto manifest = runner::manifest_at(root);
    if (!manifest.ok()) {
        cli::print_error(manifest.error().message);
        return manifest.error().code;
    }

    auto records = events::read(root);
    if (!records.ok()) {
        cli::print_error(std::string(events::kPath) + ": " + records.error());
        return 1;
    }

    // The latest counting record per entry name; later records replace earlier ones.
    std::map<std::string, std::pair<Latest, const json::Value*>> latest;
    for (const auto& rec : *records) {
        // Only `test` records with result ok, pass or fail count. A record with any other result
        // is skipped and leaves the earlier one in place. The stored pointer points into records,
        // which lives until the rows are built.
        if (events::text(rec, "cmd") != "test") continue;
        auto res = rec.find("result");
        if (res == rec.end() || !res->is_string()) continue;
        const auto& r = res->get_ref<const std::string&>();
        Latest l;
        if (r == "ok" || r == "pass") l = Latest::Ok;
        else if (r == "fail") l = Latest::Fail;
        else continue;
        latest[events::text(rec, "part")] = {l, &rec};
    }

    std::vector<Row> rows;
    auto add = [&](std::string shown, const std::string& key, std::string_view label, bool counts) {
        auto m = manifest->find(key);
        const std::vector<std::string>* argv = m == manifest->end() ? nullptr : &m->second;
        auto l = latest.find(key);
        std::optional<Latest> res;
        const json::Value* rec = nullptr;
        if (l != latest.end()) {
            res = l->second.first;
            rec = l->second.second;
        }
        rows.push_back(Row::of(std::move(shown), argv, res, rec, label, counts));
    };
    // Parts are looked up by their bare name but shown with their number first. The build entry
    // shows the dash when undeclared and never shows counts.
    for (size_t i = 0; i < runner::PARTS.size(); ++i) {
        std::string name(runner::PARTS[i].name);
        add(runner::part_number(i) + " " + name, name, "not declared", true);
    }
    add("story", "story", "not declared", true);
    add("build", "build", DASH, false);

    // The clock comes after every row exists, since it depends on whether any row has a time.
    Clock clock = clock_for(rows);
    int st = cli::write_stdout(render(rows, clock));
    return st < 0 ? 0 : st;
}

}  // namespace transformer_kolu::status
