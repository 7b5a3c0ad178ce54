// Parsing the `viz` options.
#include "viz/options.hpp"

#include <cmath>
#include <cstdlib>

#include "qent_core/text.hpp"
#include "viz/page/assembly.hpp"
#include "viz/server/http.hpp"

namespace transformer_kolu::viz {
using qent_core::text::debug_quoted;

// Printed as is; when a flag is absent, Options leaves port, lang, jobs, dir and model unset and
// timeout_scale at 1.
const char* const kVizUsage =
    "usage: transformer-kolu viz [--port N] [--open] [--lang en|ja] [--jobs N]\n"
    "                          [--dir DIR] [--model PATH] [--timeout-scale F]\n"
    "\n"
    "Serves a page on 127.0.0.1 that shows your code beside the data it computes, calling your parts\n"
    "as the page is used. It prints the URL and serves until stopped (Ctrl-C).\n"
    "\n"
    "  --port N           the port (default: 8716, else the next free one up to 8735, else any)\n"
    "  --open             open the page in your browser too\n"
    "  --lang en|ja       the page's language (default: the session language init recorded)\n"
    "  --jobs N           how many of your parts run at once\n"
    "  --dir DIR          where the golden files live (default: $KOLU_TESTS, else ./tests/golden)\n"
    "  --model PATH       the weights (default: $KOLU_MODEL, else ./model.q4)\n"
    "  --timeout-scale F  multiply every per-part timeout by F (default 1)";

namespace {

// A plain ASCII range test, so the grammar check below does not depend on the locale.
bool digit(char c) { return c >= '0' && c <= '9'; }

// A decimal float as text: optional sign, digits with an optional point (at least one digit),
// optional exponent; or the words inf, infinity and nan (which are then refused as not finite).
std::optional<double> parse_float(const std::string& v) {
    size_t i = 0;
    // At most one sign, taken before either the words or the digits.
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    std::string word;
    // The rest is lower-cased only to match the words, so "-INF" and "NaN" reach strtod and come
    // back as infinity or NaN, which the caller then refuses.
    for (size_t j = i; j < v.size(); ++j) word += static_cast<char>(std::tolower(static_cast<unsigned char>(v[j])));
    if (word == "inf" || word == "infinity" || word == "nan") return std::strtod(v.c_str(), nullptr);
    // Digits on both sides of the point count together: "5." and ".5" pass, while "." alone or
    // "e5" fails the check below.
    size_t digits = 0;
    while (i < v.size() && digit(v[i])) ++i, ++digits;
    if (i < v.size() && v[i] == '.') {
        ++i;
        while (i < v.size() && digit(v[i])) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    // An exponent needs at least one digit after its optional sign: "1e3" passes, "1e" and "1e+"
    // are refused.
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
        size_t exp = 0;
        while (i < v.size() && digit(v[i])) ++i, ++exp;
        if (exp == 0) return std::nullopt;
    }
    // Any leftover character, a space or the "x" of "0x1" included, refuses the text, so strtod
    // only sees text it reads whole.
    if (i != v.size()) return std::nullopt;
    // An overflowing value such as "1e999" comes back from strtod as infinity, which the caller's
    // isfinite check refuses.
    return std::strtod(v.c_str(), nullptr);
}

}  // namespace

// --help wins only if no earlier argument failed: "--port x --help" returns the port error, not
// Help.
std::variant<Options, Help, OptionError> parse_options(const Args& args) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") return Help{};
        if (a == "--open") {
            o.open = true;
            continue;
        }
        // Everything else is either an unknown flag or a positional argument, and both are errors.
        const bool takes_value = a == "--port" || a == "--jobs" || a == "--lang" || a == "--dir" ||
                                 a == "--model" || a == "--timeout-scale";
        if (!takes_value) {
            // A lone "-" counts as an unknown option; an empty argument counts as a positional
            // one.
            if (!a.empty() && a[0] == '-') return OptionError{"unknown option " + debug_quoted(a)};
            return OptionError{"viz takes no arguments, got " + debug_quoted(a)};
        }
        // The next argument is taken as the value even if it starts with '-': "--dir --open" sets
        // dir to "--open".
        if (i + 1 >= args.size()) return OptionError{a + " expects a value"};
        const std::string& v = args[++i];
        if (a == "--port") {
            auto n = server::parse_u64(v);
            // 0 passes this check; 65536 and above are refused before the narrowing cast.
            if (!n || *n > 65535) return OptionError{"--port expects a port number, got " + debug_quoted(v)};
            o.port = static_cast<uint16_t>(*n);
        } else if (a == "--jobs") {
            auto n = server::parse_u64(v);
            // Zero is refused; there is no upper bound.
            if (!n || *n == 0) return OptionError{"--jobs expects a whole number \u2265 1, got " + debug_quoted(v)};
            o.jobs = *n;
        } else if (a == "--lang") {
            // Lower-cased first, so "JA" is accepted and stored as "ja".
            const std::string code = qent_core::text::ascii_lower(v);
            const auto langs = page::languages();
            bool known = false;
            std::string joined;
            // One pass both tests membership and builds the list for the message, such as "en,
            // ja".
            for (const auto& l : langs) {
                known = known || l == code;
                joined += (joined.empty() ? "" : ", ") + l;
            }
            if (!known) return OptionError{"--lang takes one of " + joined + ", got " + debug_quoted(code)};
            o.lang = code;
        } else if (a == "--dir") {
            o.dir = v;
        } else if (a == "--model") {
            o.model = v;
        } else {
            // The only flag left is --timeout-scale.
            auto f = parse_float(v);
            // Written as !(f > 0) so that zero and negatives are refused.
            if (!f || !std::isfinite(*f) || !(*f > 0)) {
                return OptionError{"--timeout-scale must be a positive number, got " + debug_quoted(v)};
            }
            o.timeout_scale = *f;
        }
    }
    return o;
}

}  // namespace transformer_kolu::viz
