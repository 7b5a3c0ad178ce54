// parse(): one JSON text into a value tree, through the positioned reader; and the quick release
// of value trees.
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

namespace {

void empty(Value& v, int depth) {
    constexpr int kMaxDepth = 64;
    if (v.is_array()) {
        auto& a = v.get_ref<Value::array_t&>();
        if (depth < kMaxDepth)
            for (auto& e : a)
                if (e.is_structured()) empty(e, depth + 1);
        Value::array_t().swap(a);
    } else if (v.is_object()) {
        auto& o = v.get_ref<Value::object_t&>();
        if (depth < kMaxDepth)
            for (auto& [k, e] : o)
                if (e.is_structured()) empty(e, depth + 1);
        o.clear();
    }
}

}  // namespace

void release(Value& v) {
    empty(v, 0);
    v = nullptr;
}

std::shared_ptr<const Value> shared(Value v) {
    return std::shared_ptr<const Value>(new Value(std::move(v)), [](const Value* p) {
        // Made here as a non-const Value, so it may be emptied before it is deleted.
        release(*const_cast<Value*>(p));
        delete p;
    });
}

}  // namespace qent_core::json
