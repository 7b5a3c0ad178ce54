#pragma once
// The process entry: dispatches on the command word and exits with the command's status.
#include <optional>
#include <string>
#include <vector>

namespace transformer_kolu {

[[noreturn]] void main(int argc, char** argv);

}  // namespace transformer_kolu
