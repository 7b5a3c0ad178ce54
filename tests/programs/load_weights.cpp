// Loads a weights file and says "ok" (or the error) on standard output: the bare cost of a process
// that needs the weights, for benchmarks to set the kernel's start-up against.
#include <cstdio>

#include "qent_core/quant.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto loaded = qent_core::quant::load_q4(argv[1]);
    if (!loaded) {
        std::printf("%s\n", loaded.error().display().c_str());
        return 1;
    }
    std::printf("ok\n");
    std::fflush(stdout);
    return 0;
}
