#pragma once
// Common mistakes of a participant's part, each a small variation of the reference answer. The
// course audit runs every one over its part's golden cases and demands that some case fails; each
// also has a control (the same code path without the mistake) that must pass every case, so that a
// failure is the mistake's and not the variation's own rounding.
#include <functional>
#include <string_view>
#include <vector>

#include "qent_core/encode.hpp"
#include "qent_core/json.hpp"
#include "qent_core/result.hpp"
#include "reference.hpp"

namespace kolu_test::course {

struct MistakeContext {
    const transformer_kolu::reference::Checkpoint& checkpoint;
    const qent_core::encode::Encoder& encoder;
    // The correct answer of a part to a request.
    std::function<qent_core::Result<qent_core::json::Value>(std::string_view part,
                                                            const qent_core::json::Value& input)>
        reference;
};

struct Mistake {
    std::string_view name;
    std::string_view part;
    // The answer to `input`, with the mistake when `wrong`, else through the same code without it.
    qent_core::Result<qent_core::json::Value> (*answer)(const MistakeContext&,
                                                        const qent_core::json::Value& input,
                                                        bool wrong);
};

const std::vector<Mistake>& common_mistakes();

}  // namespace kolu_test::course
