#pragma once
// `check [MODEL]`: loads the weights the way the kernel does and prints what it found.
#include <optional>

#include "cli.hpp"
#include "qent_core/quant.hpp"
#include "qent_core/result.hpp"

namespace transformer_kolu::runner {

// The usage text of `check`.
extern const char* const kCheckUsage;

// `check`: the preflight, then "OK".
int check(const Args& args);
// The preflight of `check`: the status to exit with when it printed usage or an error, else none.
std::optional<int> preflight(const Args& args);

// Prints the four lines about the weights and gives their SHA-256; on usage, an argument error or
// a failed load (each printed here) the error is the status to exit with. `preflight` is this
// without the digest.
qent_core::Result<qent_core::quant::Digest, int> preflight_digest(const Args& args);

}  // namespace transformer_kolu::runner
