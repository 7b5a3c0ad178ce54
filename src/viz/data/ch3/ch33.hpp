#pragma once
// Section 3.3: the second half of layer 3's block replayed at every prompt position (x + att, their
// rmsnorm, gate, up, silu and act, their ffn, h + f), with 4 model dimensions and one hidden unit
// per position drawn as a small network, the kernel weight rows joining them, and three agreement
// figures. It calls no participant part; the record it reads is complete.
//
//   auto s = ch3::ch33(ctx, layer);   // 2N + 4 kernel weight requests
//   data["ch33"] = s->json;  bool gives_back = s->gives_back;
#include <cstddef>
#include <vector>

#include "viz/data/ch3/layer.hpp"

namespace transformer_kolu::viz::data::ch3 {

struct Section {
    Value json;               // the "ch33" object
    bool gives_back = false;  // every position's drawn w1 and w3 rows give back its gate and up
};

// Per position, the hidden unit of largest act not yet taken by an earlier position.
std::vector<size_t> pick_units(const Rows64& act);
// The 4 dimensions of largest mean |f| over the positions, ascending; `means` gets the mean of
// every dimension.
std::vector<size_t> pick_dims(const Rows64& f, std::vector<double>& means);

// Needs one row per prompt id in every per-position list of the record; a read beyond a row ends
// it with an "app" error.
Result<Section, CallError> ch33(const Ctx& ctx, const Layer& layer);

}  // namespace transformer_kolu::viz::data::ch3
