#pragma once
// The command entries the dispatcher hands the remaining arguments to. Each returns the exit status.
#include <optional>
#include <string>
#include <vector>

namespace transformer_kolu {
using Args = std::vector<std::string>;

namespace ops { int tokenize_command(const Args& args); }
namespace init { int init(const Args& args); }
namespace runner {
int test(const Args& args);
// `check`: the status to exit with when it printed usage or an error, else none (the entry prints OK).
std::optional<int> preflight(const Args& args);
}  // namespace runner
namespace status { int run(const Args& args); }
namespace reference { int reference_part(const Args& args); }
namespace viz { int viz_command(const Args& args); }

}  // namespace transformer_kolu
