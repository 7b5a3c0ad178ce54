#pragma once
// The process entry: dispatches on the command word (see commands.hpp) and exits with the
// command's status.

namespace transformer_kolu {

[[noreturn]] void main(int argc, char** argv);

}  // namespace transformer_kolu
