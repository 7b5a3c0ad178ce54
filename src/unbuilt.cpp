// Placeholders for commands whose modules have not landed yet; a module's own definition wins.
#include <cstdio>

#include "commands.hpp"

namespace transformer_kolu {
namespace {
int unavailable(const char* word) {
    std::fprintf(stderr, "error: the %s command is not available yet in this build\n", word);
    return 1;
}
}  // namespace
#define KOLU_WEAK __attribute__((weak))
KOLU_WEAK int ops::tokenize_command(const Args&) { return unavailable("tokenize"); }
KOLU_WEAK int init::init(const Args&) { return unavailable("init"); }
KOLU_WEAK int runner::test(const Args&) { return unavailable("test"); }
KOLU_WEAK std::optional<int> runner::preflight(const Args&) { return unavailable("check"); }
KOLU_WEAK int status::run(const Args&) { return unavailable("status"); }
KOLU_WEAK int reference::reference_part(const Args&) { return unavailable("reference-part"); }
}  // namespace transformer_kolu
