// The viz command: the participant's code beside the model's live data, in a browser.
#include "cli.hpp"
#include "commands.hpp"

namespace transformer_kolu::viz {

int viz_command(const Args&) {
    cli::print_error("the viz command is not available yet in this build");
    return 1;
}

}  // namespace transformer_kolu::viz
