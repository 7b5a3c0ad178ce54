// Compact JSON text: string escaping, a value tree with sorted keys, and the streaming Writer.
#include "qent_core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "qent_core/text.hpp"

namespace qent_core::json {

namespace {

// Elements [i, j) of an array, all floats, comma-separated: made in a local buffer and appended
// a few KB at a time. Kept out of write_value so that the buffer is not on the stack of every
// level of a deep tree.
[[gnu::noinline]] void write_floats(std::string& out, const Value::array_t& a, size_t i, size_t j) {
    char chunk[4096];
    char* p = chunk;
    for (size_t k = i; k < j; ++k) {
        // Flushes once fewer than kNumberRoom + 1 bytes remain, which is room for the comma and
        // one number as long as format_f64 writes at most kNumberRoom bytes.
        if (static_cast<size_t>(chunk + sizeof chunk - p) < kNumberRoom + 1) {
            out.append(chunk, static_cast<size_t>(p - chunk));
            p = chunk;
        }
        // The comma before the run's first element is written by the caller in write_value.
        if (k > i) *p++ = ',';
        p = format_f64(p, a[k].get<double>());
    }
    out.append(chunk, static_cast<size_t>(p - chunk));
}

// Recursion depth follows the value's nesting depth.
void write_value(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        // Discarded and binary values have no JSON form and are written as null.
        case Value::value_t::discarded:
        case Value::value_t::binary:
            out += "null";
            break;
        case Value::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Value::value_t::number_unsigned:
            out += std::to_string(v.get<uint64_t>());
            break;
        case Value::value_t::number_integer:
            out += std::to_string(v.get<int64_t>());
            break;
        case Value::value_t::number_float:
            write_f64(out, v.get<double>());
            break;
        case Value::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            break;
        case Value::value_t::array: {
            const auto& a = v.get_ref<const Value::array_t&>();
            out.push_back('[');
            // i advances inside the body: one step for a non-float element, past the whole run for
            // floats. For [1.5, 2.5, "a", 3.0], run [0, 2) goes to write_floats, then ,"a", then
            // run [3, 4) after a comma.
            for (size_t i = 0; i < a.size();) {
                if (i) out.push_back(',');
                if (!a[i].is_number_float()) {
                    write_value(out, a[i++]);
                    continue;
                }
                size_t j = i + 1;
                while (j < a.size() && a[j].is_number_float()) ++j;
                write_floats(out, a, i, j);
                i = j;
            }
            out.push_back(']');
            break;
        }
        case Value::value_t::object: {
            out.push_back('{');
            bool first = true;
            // Members come out in the order items() yields them.
            for (const auto& [key, e] : v.items()) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, key);
                out.push_back(':');
                write_value(out, e);
            }
            out.push_back('}');
            break;
        }
    }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // The unescaped run [start, i) is appended in one piece before the escape, and start moves
        // past the escaped byte.
        out.append(s, start, i - start);
        start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                text::append_hex_byte(out, c);
        }
    }
    // The tail after the last escape; a string with nothing to escape is appended in one call
    // here.
    out.append(s, start, std::string_view::npos);
    out.push_back('"');
}

std::string to_string(const Value& v) {
    std::string out;
    write_value(out, v);
    return out;
}

// ---- Writer ---------------------------------------------------------------------------------

void Writer::comma() {
    // A value right after key() takes no comma, since key() already wrote the separator. first_
    // holds one flag per open container, true until that container gets its first element.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // At top level no comma is written, so consecutive top-level values are concatenated directly.
    if (first_.empty()) return;
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
}

Writer& Writer::begin_object() {
    comma();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}

// Closes without calling comma(); the parent's flag was already cleared when begin_object ran, so
// the parent's next element gets its comma.
Writer& Writer::end_object() {
    out_.push_back('}');
    // With no open container the bracket is still written and nothing is popped; the bracket kind
    // is not checked against what was opened.
    if (!first_.empty()) first_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    comma();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_array() {
    out_.push_back(']');
    if (!first_.empty()) first_.pop_back();
    return *this;
}

// Calls comma() before the key so the separator precedes it. begin_object, key("a"), u64(1),
// key("b"), i64(2) gives {"a":1,"b":2.
Writer& Writer::key(std::string_view k) {
    comma();
    write_string(out_, k);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

Writer& Writer::str(std::string_view s) {
    comma();
    write_string(out_, s);
    return *this;
}

Writer& Writer::u64(uint64_t x) {
    comma();
    out_ += std::to_string(x);
    return *this;
}

Writer& Writer::i64(int64_t x) {
    comma();
    out_ += std::to_string(x);
    return *this;
}

Writer& Writer::f64(double x) {
    comma();
    write_f64(out_, x);
    return *this;
}

Writer& Writer::f32(float x) {
    comma();
    write_f32(out_, x);
    return *this;
}

Writer& Writer::boolean(bool b) {
    comma();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    comma();
    out_ += "null";
    return *this;
}

Writer& Writer::value(const Value& v) {
    comma();
    write_value(out_, v);
    return *this;
}

// Appended verbatim and not checked; it counts as one element for comma placement.
Writer& Writer::raw(std::string_view json) {
    comma();
    out_ += json;
    return *this;
}

}  // namespace qent_core::json
