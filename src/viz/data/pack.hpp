#pragma once
// Packed tables: a table of rows sent to the page as one signed 16-bit integer per value with one
// scale per row, base64-encoded.
//
//   double err = 0.0;                                  // one running maximum per block
//   auto t = ch4::packed({{1.0, -0.5}, {2.0, 0.0}}, err);
//   // *t == {"b64": "...", "scale": [3.051851e-05, 6.103702e-05], "shape": [2, 2]}
//
// The page reads value (r, c) as the little-endian int16 at byte (r * N + c) * 2 times scale[r],
// stored as a single-precision number.
#include <vector>

#include "viz/data/shared.hpp"

namespace transformer_kolu::viz::data::ch4 {

// Packs `rows` (all of one length) into {"b64", "scale", "shape"}. Each row's scale is its largest
// finite magnitude / 32767 to 7 significant digits (1 for a row without one); integers lie in
// -32767..32767. `error_max` is raised to the largest |page's value - exact value| seen; a value
// that is not finite cannot be represented (it is stored as 0, or as +-32767 for an infinity) and
// raises it to +infinity. Rows of unequal length give the "app" error "a table to pack has rows of
// {} and {} numbers (row {})" and leave `error_max` as it was.
Result<Value, CallError> packed(const Rows64& rows, double& error_max);

}  // namespace transformer_kolu::viz::data::ch4
