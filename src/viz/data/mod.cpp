#include "viz/data/mod.hpp"

#include <string>
#include <utility>

#include <limits>

namespace transformer_kolu::viz::data {

std::optional<std::vector<uint32_t>> as_ids(const qent_core::json::Value::array_t& elements) {
    std::vector<uint32_t> ids;
    ids.reserve(elements.size());
    for (const auto& v : elements) {
        if (!qent_core::json::is_uint(v)) return std::nullopt;
        auto n = qent_core::json::as_u64(v);
        if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        ids.push_back(static_cast<uint32_t>(*n));
    }
    return ids;
}

}  // namespace transformer_kolu::viz::data

namespace transformer_kolu::viz::data {

CallError app_error(std::string message) { return CallError{"app", {}, std::move(message), {}}; }
CallError kernel_error(std::string message) {
    return CallError{"kernel", {}, std::move(message), {}};
}

CallError not_built(std::string_view name) {
    return app_error("the " + std::string(name) + " block is not built yet");
}

}  // namespace transformer_kolu::viz::data
