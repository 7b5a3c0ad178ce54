#pragma once
// Section 3.2's drawn network: layer 3's feed-forward at the last prompt position as a small graph
// of 8 input dimensions, 9 hidden units and 8 output dimensions, with the kernel's weights between
// them, and the checks that the drawn weights give back the full computation's gate and up.
//
//   auto drawn = ch3::Net::draw(kernel, layer, p);     // kernel products and weight rows
//   bool ok = ch3::network_ok(*drawn, dim);            // the network's share of "ffn_net"
//   auto net = ch3::net_json(*drawn);                  // the "net" member of "ch34"
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "viz/data/ch3/layer.hpp"

namespace transformer_kolu::viz::data::ch3 {

// What is drawn, each list ascending.
struct Picks {
    std::vector<size_t> ins;   // input dimensions
    std::vector<size_t> hid;   // hidden units
    std::vector<size_t> outs;  // output dimensions
    std::vector<std::string> kind;  // per unit of hid: "top", "neg" or "shut"
};

struct Net {
    Picks picks;
    std::vector<double> x;  // their rmsnorm at p: the ffn's input
    Rows64 w1, w3;          // layers.3.w1 / w3 rows of the hidden units, in hid order
    Rows64 w2;              // layers.3.w2 rows of the output dimensions, in outs order

    // The selection at one position: the 5 units of largest |act| ("top"), the first 2 others of
    // negative gate in that order ("neg"), the 2 others of smallest |gate| ("shut"); the 8 inputs
    // of largest |x| and the 8 outputs of largest |f|. act5, gate4 and f5 are the rounded rows the
    // page shows; gate4 is as long as act5 or longer.
    static Picks pick(std::span<const double> act5, std::span<const double> gate4,
                      std::span<const double> x, std::span<const double> f5);
};

// The network with its agreement figures.
struct Drawn {
    Net net;
    size_t pos = 0;
    double check_gate = 0.0;  // largest |w1 . x - gate4|
    double check_up = 0.0;    // largest |w3 . x - up4|
    bool gives_back = false;  // the drawn w1 and w3 rows give back the unrounded gate and up
};

// Draws the network at position p of the record: two single-row products, the selection, three
// weight-row requests. Every list of the record must hold row p.
Result<Drawn, CallError> draw(const kernel::Kernel& kernel, const Layer& layer, size_t p);

// Whether each row's dot product with x (narrowed to f32) is within 0.0001 + 0.0001 * |t| of its
// target t = target[units[i]] (narrowed too). False when the counts differ or a unit lies beyond
// the target; true for no rows.
bool rows_give_back(const Rows64& rows, std::span<const size_t> units, std::span<const double> x,
                    std::span<const double> target);

// Both checks under 0.0001, the give-back, 8 inputs and 8 outputs below dim and 9 units, each
// list strictly increasing.
bool network_ok(const Drawn& drawn, size_t dim);

// {"check_gate", "check_up", "hid", "ins", "kind", "layer", "outs", "pos", "w1", "w2", "w3", "x"}.
// An input or unit beyond a weight row ends it with an "app" error.
Result<Value, CallError> net_json(const Drawn& drawn);

}  // namespace transformer_kolu::viz::data::ch3
