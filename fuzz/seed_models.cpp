// fuzz_seed_models DIR: writes a few small, valid weights files into DIR, seeds for the weights
// harness (the course's own model is megabytes: too big for the fuzzer to mutate usefully).
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/model_writer.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seed_models DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    kolu_test::ModelSpec tiny;  // dim 4, one layer, shared classifier
    kolu_test::write_q4_file(dir / "tiny.q4", tiny);
    kolu_test::ModelSpec own = tiny;  // its own classifier, two layers, grouped query heads
    own.config = {8, 16, 2, 4, 2, 10, 5, false};
    kolu_test::write_q4_file(dir / "own_classifier.q4", own);
    kolu_test::ModelSpec odd = tiny;  // a group size that does not divide every row
    odd.config = {12, 20, 1, 3, 1, 7, 2, true};
    odd.group_size = 8;
    kolu_test::write_q4_file(dir / "odd_group.q4", odd);
    return 0;
}
