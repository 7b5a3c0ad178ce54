// Placeholder entry until the dispatcher lands.
#include "main.hpp"

#include <cstdlib>

namespace transformer_kolu {
void main(int, char**) { std::exit(2); }
}  // namespace transformer_kolu
