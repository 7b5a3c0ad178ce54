// The browser opener: which programs are tried, and that the first that starts gets the address.
#include "viz/open.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/tmpdir.hpp"

namespace transformer_kolu::viz::open {
namespace {
using Argvs = std::vector<std::vector<std::string>>;

// Each case pairs a BROWSER value with the argv list candidates() builds for the address. Unset,
// blank or the one-byte value all give the two default programs. Colons separate commands and
// spaces separate arguments. A %s is replaced in place, so "%s%s" becomes a+a in one argument. A
// command without %s gets the address appended. Empty commands are dropped, so ":" gives no
// candidates at all.
TEST(BrowserOpener, CandidatesFollowTheBrowserVariable) {
    const std::string a = "http://127.0.0.1:1/t/";
    struct Case {
        std::optional<std::string> browser;
        Argvs argvs;
    };
    const Case cases[] = {
        {std::nullopt, {{"open", a}, {"xdg-open", a}}},
        {std::string(" \t "), {{"open", a}, {"xdg-open", a}}},
        {std::string("\xff"), {{"open", a}, {"xdg-open", a}}},
        {std::string("firefox:chromium --new-window"), {{"firefox", a}, {"chromium", "--new-window", a}}},
        {std::string("b --x %s:c %s%s"), {{"b", "--x", a}, {"c", a + a}}},
        {std::string(":"), {}},
        {std::string(" : :w3m"), {{"w3m", a}}},
    };
    // The streamed text labels a failing case, with "(unset)" shown for nullopt.
    for (const Case& c : cases) EXPECT_EQ(candidates(c.browser, a), c.argvs) << c.browser.value_or("(unset)");
}

TEST(BrowserOpener, StartsTheFirstProgramThatStartsAndNamesEveryFailure) {
    kolu_test::TempDir dir;
    const std::string seen = (dir / "seen").string();
    // The script writes the arguments it received into "seen", so the test can read which argv the
    // opener actually started.
    const std::string script = dir.write("browser.sh", "#!/bin/sh\necho \"$@\" > '" + seen + "'\n").string();
    // owner_all makes the script executable; without it, starting the script would fail just like
    // starting the missing programs.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    ::setenv("BROWSER", ("/no/such/one:" + script + " --flag %s").c_str(), 1);
    // The script may still be running when open returns, so its output file is polled below.
    auto opened = open("http://127.0.0.1:9/t/");
    ASSERT_TRUE(opened.ok()) << opened.error();
    std::string text;
    // Polls every 10 ms for up to 20 seconds and stops as soon as the file has text; a timeout
    // leaves text empty and fails the check below.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (std::filesystem::exists(seen)) text = kolu_test::read_file(seen);
    }
    // echo adds the newline; the address appears once, so %s was replaced and not also appended.
    EXPECT_EQ(text, "--flag http://127.0.0.1:9/t/\n");

    ::setenv("BROWSER", "/no/such/one:/no/such/two", 1);
    auto failed = open("http://x/");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "/no/such/one: No such file or directory (os error 2); "
                              "/no/such/two: No such file or directory (os error 2)");
    ::setenv("BROWSER", ":", 1);
    auto none = open("http://x/");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "");
    ::unsetenv("BROWSER");
}

}  // namespace
}  // namespace transformer_kolu::viz::open
