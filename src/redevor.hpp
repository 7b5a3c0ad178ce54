#pragma once
// `redevor [MODEL]`: the kernel process.
#include "cli.hpp"

namespace transformer_kolu {

// The usage text of `redevor`.
extern const char* const kRedevorUsage;

// The command: loads the weights, then answers one request line after another until end of input.
int redevor(const Args& args);

}  // namespace transformer_kolu
