#pragma once
// The `viz` command: the visualizer's start-up, then its server until the process is stopped.
#include "cli.hpp"

namespace transformer_kolu::viz {

// The command (its options in options.hpp).
int viz_command(const Args& args);

}  // namespace transformer_kolu::viz
