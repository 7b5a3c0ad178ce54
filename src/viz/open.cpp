// The browser opener.
#include "viz/open.hpp"

#include <cstdlib>

#include "launch_orphans.hpp"
#include "launch_process.hpp"
#include "qent_core/text.hpp"

namespace transformer_kolu::viz::open {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits on the six ASCII whitespace characters and drops empty words: " a  b " gives {"a", "b"},
// and a string of only whitespace gives none.
std::vector<std::string> words(const std::string& piece) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < piece.size()) {
        while (i < piece.size() && is_ws(piece[i])) ++i;
        size_t j = i;
        while (j < piece.size() && !is_ws(piece[j])) ++j;
        if (j > i) out.push_back(piece.substr(i, j - i));
        i = j;
    }
    return out;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    // The next search starts past the inserted text, so an address that itself contains "%s" is
    // not replaced again.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

}  // namespace

std::vector<std::vector<std::string>> candidates(const std::optional<std::string>& browser,
                                                 const std::string& address) {
    // An unset, non-UTF-8 or blank $BROWSER falls back to the two system openers, tried in this
    // order.
    if (!browser || !qent_core::text::is_valid_utf8(*browser) || words(*browser).empty()) {
        // Debian has no `open`; `xdg-open` is its opener.
        return {{"open", address}, {"xdg-open", address}};
    }
    std::vector<std::vector<std::string>> out;
    size_t start = 0;
    // The `<=` lets the piece after the last colon (or the whole value when there is no colon) be
    // read; start then passes the size and the loop ends. For example, "firefox %s:lynx" with
    // address A gives {"firefox", "A"}, then {"lynx", "A"}.
    while (start <= browser->size()) {
        size_t colon = browser->find(':', start);
        if (colon == std::string::npos) colon = browser->size();
        std::vector<std::string> argv = words(browser->substr(start, colon - start));
        start = colon + 1;
        // Empty pieces, as in "a::b" or after a trailing colon, are skipped.
        if (argv.empty()) continue;
        bool placed = false;
        // If any word holds "%s", every "%s" in every word is replaced and the address is not
        // appended.
        for (const std::string& w : argv) placed = placed || w.find("%s") != std::string::npos;
        if (placed) {
            for (std::string& w : argv) replace_all(w, "%s", address);
        } else {
            argv.push_back(address);
        }
        out.push_back(std::move(argv));
    }
    return out;
}

qent_core::Status<std::string> open(const std::string& address) {
    const char* env = std::getenv("BROWSER");
    std::optional<std::string> browser;
    if (env) browser = std::string(env);
    std::string failures;
    // The first candidate that starts wins; its exit status is only reaped, never checked.
    for (const auto& argv : candidates(browser, address)) {
        // In a session of its own, which viz never ends: the browser it starts is the user's, not
        // a leftover of a part.
        launch::Command cmd{argv[0], {argv.begin() + 1, argv.end()}, std::nullopt, {}, true};
        auto child = launch::spawn(cmd, launch::Stdio::Null, launch::Stdio::Null, launch::Stdio::Null);
        if (child.ok()) {
            launch::spare_session(child->id());
            launch::detach([c = std::move(*child)]() mutable { (void)c.wait(); });
            return qent_core::Unit{};
        }
        if (!failures.empty()) failures += "; ";
        failures += argv[0] + ": " + child.error().message();
    }
    // With no candidates at all (a $BROWSER of only colons), the error text is empty.
    return qent_core::err(failures);
}

}  // namespace transformer_kolu::viz::open
