#pragma once
// `check [MODEL]`: loads the weights the way the kernel does and prints what it found.
#include "commands.hpp"
#include "qent_core/quant.hpp"
#include "qent_core/result.hpp"

namespace transformer_kolu::runner {

// The usage text of `check`.
extern const char* const kCheckUsage;

// Prints the four lines about the weights and gives their SHA-256; on usage, an argument error or
// a failed load (each printed here) the error is the status to exit with. `preflight` is this
// without the digest.
qent_core::Result<qent_core::quant::Digest, int> preflight_digest(const Args& args);

}  // namespace transformer_kolu::runner
