// Reads a weights file into memory as the loader does, and nothing more (no checks, no unpacking),
// then says "ok" (or the error) on standard output: reading the file alone, which a loading process
// is measured against.
#include <cstdio>

#include "qent_core/quant.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto read = qent_core::quant::read_file(argv[1]);
    if (!read) {
        std::printf("%s\n", read.error().display().c_str());
        return 1;
    }
    std::printf("ok\n");
    std::fflush(stdout);
    return 0;
}
