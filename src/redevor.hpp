#pragma once
// `redevor [MODEL]`: the kernel process (its entry is declared with the other commands).
#include "commands.hpp"

namespace transformer_kolu {

// The usage text of `redevor`.
extern const char* const kRedevorUsage;

}  // namespace transformer_kolu
