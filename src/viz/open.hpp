#pragma once
// Opening the page's address in the participant's browser (`viz --open`): the programs named by
// $BROWSER (colon-separated, "%s" standing for the address), else the system's opener.
#include <optional>
#include <string>
#include <vector>

#include "qent_core/result.hpp"

namespace transformer_kolu::viz::open {

// The argument vectors to try, in order, for a $BROWSER value (none when unset).
std::vector<std::vector<std::string>> candidates(const std::optional<std::string>& browser,
                                                 const std::string& address);

// Starts the first candidate that can be started (standard streams on the null device, reaped by
// a thread of its own) and returns at once. The error names every candidate that could not be
// started, "program: reason" joined by "; ".
qent_core::Status<std::string> open(const std::string& address);

}  // namespace transformer_kolu::viz::open
