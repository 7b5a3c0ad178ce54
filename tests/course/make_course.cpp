// make_course DIR [--seed N] [--audit]: writes an example course laid out as a participant's clone:
// DIR/model.q4, DIR/model/tokenizer.json, DIR/tests/golden/ (every part's golden file and
// story.json), all computed from the seed by the tool's own reference, and the participant's
// documents (DIR/docs/, DIR/references/parts/) with worked examples taken from those cases.
// --audit also runs every known-wrong variant and every common mistake over the golden cases in
// this process and prints which cases each one fails, and holds every symptom the guides quote
// under "Common failures" to the texts the tool writes.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>

#include "course_golden.hpp"
#include "reference.hpp"
#include "support/course_writer.hpp"

namespace {

constexpr const char* kUsage =
    "usage: make_course DIR [--seed N] [--audit]\n"
    "  writes DIR/model.q4, DIR/model/tokenizer.json, DIR/tests/golden/*.json, DIR/docs/*.md and\n"
    "  DIR/references/parts/*.md";

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    uint64_t seed = kolu_test::course::default_seed;
    bool audit = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seed" && i + 1 < argc) {
            auto v = transformer_kolu::reference::parse_u64(argv[++i]);
            if (!v) {
                std::cerr << "error: --seed expects an unsigned integer\n\n" << kUsage << "\n";
                return 2;
            }
            seed = *v;
        } else if (a == "--audit") {
            audit = true;
        } else if (a == "-h" || a == "--help") {
            std::cout << kUsage << "\n";
            return 0;
        } else if (!a.empty() && a[0] != '-' && dir.empty()) {
            dir = a;
        } else {
            std::cerr << "error: unexpected argument " << a << "\n\n" << kUsage << "\n";
            return 2;
        }
    }
    if (dir.empty()) {
        std::cerr << "error: make_course needs a directory\n\n" << kUsage << "\n";
        return 2;
    }
    try {
        kolu_test::course::write_files(dir, seed);
        return kolu_test::course::write_golden(dir, seed, audit, std::cout);
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
}
