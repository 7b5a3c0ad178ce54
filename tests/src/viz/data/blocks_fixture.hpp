#pragma once
// A small six-layer model with a tokenizer, its in-process kernel and a reference participant: the
// ground the shared blocks are built on in their tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reference.hpp"
#include "support/model_writer.hpp"
#include "support/ref_parts.hpp"
#include "support/tmpdir.hpp"
#include "support/tokenizer_writer.hpp"
#include "viz/data/shared.hpp"
#include "viz/kernel.hpp"

namespace blocks_fixture {

using qent_core::json::Value;
namespace data = transformer_kolu::viz::data;

// dim 8, hidden 16, 6 layers, 2 heads, vocab 264 (the tokenizer writer's 260 pieces and 4 words).
inline kolu_test::ModelSpec small_model() {
    kolu_test::ModelSpec s;
    s.config = {8, 16, 6, 2, 2, 264, 64, true};
    s.group_size = 4;
    s.seed = 11;
    return s;
}

struct Model {
    kolu_test::TempDir dir;
    std::string model_path, tokenizer_path;
    std::shared_ptr<transformer_kolu::viz::kernel::Kernel> kernel;

    explicit Model(const kolu_test::ModelSpec& s = small_model()) {
        model_path = kolu_test::write_q4_file(dir / "model.q4", s).string();
        kolu_test::TokenizerSpec t;
        t.merges = {{" the", -1.0f}, {" big", -2.0f}, {" tree", -3.0f}, {" with", -4.0f}};
        tokenizer_path = kolu_test::write_tokenizer_file(dir / "tokenizer.json", t).string();
        auto k = transformer_kolu::viz::kernel::Kernel::load(model_path, tokenizer_path);
        if (!k)
            ADD_FAILURE() << k.error();
        else
            kernel = *k;
    }
    std::unique_ptr<kolu_test::RefParts> parts(
        std::set<std::string, std::less<>> declared = kolu_test::RefParts::all_parts()) const {
        return std::make_unique<kolu_test::RefParts>(model_path, tokenizer_path,
                                                     std::move(declared));
    }
    data::Ctx ctx(transformer_kolu::viz::parts::Parts& p, std::string_view prompt = "p") const {
        return data::Ctx{p, *kernel, prompt};
    }
    // The reference's greedy continuation: at each step the largest logit (the lower id on a tie),
    // ending after a BOS or EOS pick (kept) or after `steps` picks.
    std::vector<uint32_t> greedy(std::vector<uint32_t> ids, size_t steps) const {
        const auto& ck = kernel->checkpoint();
        std::vector<uint32_t> picks;
        for (size_t k = 0; k < steps; ++k) {
            auto logits = transformer_kolu::reference::F32Math{}.forward(ck, ids);
            uint32_t best = 0;
            for (uint32_t i = 1; i < logits.size(); ++i)
                if (logits[i] > logits[best]) best = i;
            picks.push_back(best);
            if (best == 1 || best == 2) break;
            ids.push_back(best);
        }
        return picks;
    }
};

// The prompt every builder test draws: BOS and three word pieces.
inline const std::vector<uint32_t> IDS = {1, 260, 261, 262};

}  // namespace blocks_fixture
