// A fast participant part for the visualizer's tests and benchmarks: answers one request with the
// tool's own reference arithmetic (no interpreter start-up), optionally in a known-wrong way.
//   fast_part PART [--count FILE] [VARIANT]
//     --count FILE  append one line "PART" to FILE at start (counts program starts)
//     short         drop the last element of every array of numbers in the answer
//     fail          write 30 numbered lines on stderr and exit 1
//     sleep MS      sleep MS milliseconds before answering
//     NAME          answer with the reference's known-wrong variant NAME (rotate-half, relu-not-silu, ...)
// The model comes from KOLU_MODEL and the tokenizer from KOLU_TOKENIZER, as the visualizer sets.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "qent_core/json.hpp"
#include "reference.hpp"

namespace ref = transformer_kolu::reference;
using qent_core::json::Value;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fast_part PART [--count FILE] [short|fail|sleep MS|VARIANT]\n");
        return 2;
    }
    std::string part = argv[1];
    std::string variant;
    long sleep_ms = 0;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--count" && i + 1 < argc) {
            int fd = ::open(argv[++i], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd >= 0) {
                std::string line = part + "\n";
                (void)!::write(fd, line.data(), line.size());
                ::close(fd);
            }
        } else if (a == "sleep" && i + 1 < argc) {
            sleep_ms = std::strtol(argv[++i], nullptr, 10);
        } else {
            variant = a;
        }
    }
    std::string input(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>{});
    if (variant == "fail") {
        for (int i = 1; i <= 30; ++i) std::fprintf(stderr, "line %d\n", i);
        std::fprintf(stderr, "\n\n");
        return 1;
    }
    if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    auto request = qent_core::json::parse(input);
    if (!request) {
        std::fprintf(stderr, "fast_part: %s\n", request.error().c_str());
        return 1;
    }
    auto weights = ref::Weights::from_env();
    auto mutation = ref::Mutation::from_name(variant).value_or(ref::Mutation{});
    auto answer = ref::answer(part, mutation, *request, weights);
    if (!answer) {
        std::fprintf(stderr, "fast_part: %s\n", answer.error().c_str());
        return 1;
    }
    std::string out = *answer;
    if (variant == "short") {
        auto v = qent_core::json::parse(out);
        if (v && v->is_object()) {
            for (auto& [k, m] : v->items())
                if (m.is_array() && !m.empty() && m.front().is_number()) m.erase(m.size() - 1);
            out = qent_core::json::to_string(*v);
        }
    }
    out += "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
