// parse(): one JSON text into a value tree, through the positioned reader.
#include "json_reader.hpp"

namespace qent_core::json {

using reading::Failure;
using reading::Reader;

Result<Value> parse(std::string_view text) {
    Reader r(text);
    try {
        Value v = r.value();
        r.end();
        return v;
    } catch (const Failure& f) {
        return err(r.message(r.placed(f)));
    }
}

}  // namespace qent_core::json
