// The viz command line: every option, every message.
#include "viz/options.hpp"

#include <gtest/gtest.h>

namespace transformer_kolu::viz {
namespace {

// Gives the OptionError message, or "(none)" when parsing yields anything else, so an accepted
// case fails as a plain text mismatch.
std::string problem(const Args& args) {
    auto r = parse_options(args);
    if (auto* e = std::get_if<OptionError>(&r)) return e->message;
    return "(none)";
}

// Records a failure when parse_options returns an error or Help, then hands back default Options
// so the checks that follow still run.
Options parsed(const Args& args) {
    auto r = parse_options(args);
    EXPECT_TRUE(std::holds_alternative<Options>(r));
    return std::holds_alternative<Options>(r) ? std::get<Options>(r) : Options{};
}

// From the cases: the offending value is quoted back; --lang reports it lowercased ("FR" becomes
// "fr"); the --port=8000 form is an unknown option; the first unknown option is reported even
// before --help; and any positional argument, even an empty one, is refused.
TEST(VizOptions, ProblemsAreNamedWithTheValueQuoted) {
    struct Case {
        Args args;
        const char* message;
    };
    const Case cases[] = {
        {{"--port", "65536"}, "--port expects a port number, got \"65536\""},
        {{"--port", "-1"}, "--port expects a port number, got \"-1\""},
        {{"--port", "+"}, "--port expects a port number, got \"+\""},
        {{"--port", ""}, "--port expects a port number, got \"\""},
        {{"--port"}, "--port expects a value"},
        {{"--jobs", "0"}, "--jobs expects a whole number \u2265 1, got \"0\""},
        {{"--lang", "FR"}, "--lang takes one of en, ja, got \"fr\""},
        {{"--timeout-scale", "0"}, "--timeout-scale must be a positive number, got \"0\""},
        {{"--timeout-scale", "-1"}, "--timeout-scale must be a positive number, got \"-1\""},
        {{"--timeout-scale", "inf"}, "--timeout-scale must be a positive number, got \"inf\""},
        {{"--timeout-scale", "nan"}, "--timeout-scale must be a positive number, got \"nan\""},
        {{"--timeout-scale", "1e"}, "--timeout-scale must be a positive number, got \"1e\""},
        {{"--model"}, "--model expects a value"},
        {{"--port=8000"}, "unknown option \"--port=8000\""},
        {{"--bogus", "--help"}, "unknown option \"--bogus\""},
        {{"extra"}, "viz takes no arguments, got \"extra\""},
        {{""}, "viz takes no arguments, got \"\""},
    };
    // c.args[0] labels the case; every case has at least one argument.
    for (const Case& c : cases) EXPECT_EQ(problem(c.args), c.message) << c.args[0];
}

TEST(VizOptions, ValuesAreReadAndLaterOptionsWin) {
    // --timeout-scale appears twice and the later 1e-3 wins. "+8000" is accepted although "+"
    // alone is refused, and "JA" is stored lowercased.
    const Options o = parsed({"--port", "+8000", "--lang", "JA", "--jobs", "3", "--timeout-scale", "2.5",
                              "--dir", "g", "--model", "m.q4", "--open", "--timeout-scale", "1e-3"});
    EXPECT_EQ(o.port, 8000);
    EXPECT_EQ(o.lang, "ja");
    EXPECT_EQ(o.jobs, 3u);
    EXPECT_DOUBLE_EQ(o.timeout_scale, 1e-3);
    EXPECT_EQ(o.dir, "g");
    EXPECT_EQ(o.model, "m.q4");
    EXPECT_TRUE(o.open);
    // Port 0 passes, while 65536 is refused above.
    EXPECT_EQ(parsed({"--port", "0"}).port, 0);
    EXPECT_EQ(parsed({"--model", "--open"}).model, "--open");  // a value is the next argument, whatever it is
    // --help wins over an unknown option that comes after it; an unknown option before --help is
    // reported instead, as the previous test shows.
    EXPECT_TRUE(std::holds_alternative<Help>(parse_options({"--help", "--bogus"})));
    EXPECT_TRUE(std::holds_alternative<Help>(parse_options({"-h"})));
}

}  // namespace
}  // namespace transformer_kolu::viz
