// The command table and the general usage text drawn from it.
#include "commands.hpp"

#include "init.hpp"
#include "ops.hpp"
#include "preflight.hpp"
#include "redevor.hpp"
#include "reference.hpp"
#include "runner.hpp"
#include "runner_run.hpp"
#include "status.hpp"
#include "viz/mod.hpp"
#include "viz/options.hpp"

namespace transformer_kolu {
namespace {

// Not constexpr: the usage texts are defined in their commands' own files.
const Command kCommands[] = {
    {"redevor", "redevor [MODEL]",
     "run the kernel: one JSON request per line on stdin, one JSON response\n"
     "per line on stdout. This is what your parts spawn.",
     redevor, kRedevorUsage},
    {"check", "check [MODEL]", "preflight \u2014 load the weights and print what they are",
     runner::check, runner::kCheckUsage},
    {"init", "init [--lang L --session-lang C]",
     "preflight in one command: model.q4, check, a config and a tokenize\n"
     "request to the kernel, and with the flags an empty kolu/parts.json",
     init::init, init::kInitUsage},
    {"test", "test [TARGET]", "run the golden cases against kolu/parts.json under this directory",
     runner::test, runner::kTestUsage},
    {"tokenize", "tokenize [--json] TEXT",
     "show how the model's tokenizer splits TEXT: one id and piece per line", ops::tokenize_command,
     ops::kTokenizeUsage},
    {"status", "status", "one line per part: what its last test run said", status::run,
     status::kStatusUsage},
    {"viz", "viz", "open your code beside the model's live data, in your browser", viz::viz_command,
     viz::kVizUsage},
    // The reference participant's parts, started by `test --reference`; not for people to type.
    {"reference-part", nullptr, nullptr, reference::reference_part, reference::kReferencePartUsage},
};

// The synopsis column: two spaces of margin, then this many columns before the summary.
constexpr size_t kIndent = 2;
constexpr size_t kSynopsisWidth = 18;

}  // namespace

std::span<const Command> commands() { return kCommands; }

const Command* find_command(std::string_view word) {
    for (const Command& c : kCommands) {
        if (word == c.word) return &c;
    }
    return nullptr;
}

std::string usage_text(std::span<const Command> table) {
    const std::string margin(kIndent + kSynopsisWidth, ' ');
    std::string out = "usage: transformer-kolu <command> [args]\n\n";
    for (const Command& c : table) {
        if (!c.synopsis) continue;
        std::string_view synopsis = c.synopsis;
        out.append(kIndent, ' ');
        out += synopsis;
        // At least two spaces between the columns; otherwise the summary starts a line of its own.
        if (synopsis.size() + 2 <= kSynopsisWidth) {
            out.append(kSynopsisWidth - synopsis.size(), ' ');
        } else {
            out += '\n';
            out += margin;
        }
        std::string_view summary = c.summary ? c.summary : "";
        for (size_t nl; (nl = summary.find('\n')) != std::string_view::npos;) {
            out += summary.substr(0, nl + 1);
            out += margin;
            summary.remove_prefix(nl + 1);
        }
        out += summary;
        out += '\n';
    }
    out +=
        "\n"
        "MODEL defaults to $KOLU_MODEL, else ./model.q4.\n"
        "`transformer-kolu <command> --help` prints that command's own options.";
    return out;
}

}  // namespace transformer_kolu
