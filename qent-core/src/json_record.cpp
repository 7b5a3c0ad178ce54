// Typed records: a JSON text read as a named record of declared fields, with the reference
// reader's field-level messages; and token ids from an array.
#include <limits>

#include "json_reader.hpp"

namespace qent_core::json {
namespace reading {

// "invalid type: ..." for the value ahead, which is consumed as far as the reference does.
void Reader::invalid_type(const std::string& expected) {
    // Names what the text holds. Scalars are consumed in full, so the failure is placed after
    // them, while brackets are not consumed. With "a string" expected and the text 42, the result
    // is "invalid type: integer `42`, expected a string", placed after the 42.
    std::string got;
    switch (peek_or_null()) {
        case 'n': eat(); ident("ull"); got = "null"; break;
        case 't': eat(); ident("rue"); got = "boolean `true`"; break;
        case 'f': eat(); ident("alse"); got = "boolean `false`"; break;
        case '-': eat(); got = unexpected(number(false)); break;
        case '"': eat(); got = "string " + text::debug_quoted(string()); break;
        case '[': got = "sequence"; break;
        case '{': got = "map"; break;
        default: {
            const int c = peek_or_null();
            if (c >= '0' && c <= '9') {
                got = unexpected(number(true));
                break;
            }
            // A byte that cannot start a value fails here, before any type message is built.
            fail_peek(kExpectedValue);
        }
    }
    throw Failure{"invalid type: " + got + ", expected " + expected, i_};
}

std::string Reader::unexpected(const Number& n) {
    switch (n.kind) {
        case Number::U64: return "integer `" + std::to_string(n.u) + "`";
        case Number::I64: return "integer `" + std::to_string(n.i) + "`";
        case Number::F64: break;
    }
    return "floating point `" + float_unexpected(n.f) + "`";
}

// An unsigned integer no larger than `max`, named `expected` in messages.
Value Reader::unsigned_int(uint64_t max, const char* expected) {
    // Sorts by kind: an unsigned integer up to `max` is accepted. One above `max` and any negative
    // integer give "invalid value", e.g. 4294967296 for u32. Floats, including "-0" and integers
    // past 64 bits, give "invalid type".
    const int c = whitespace();
    if (c == -1) fail_peek(kEofValue);
    Number n;
    if (c == '-') {
        eat();
        n = number(false);
    } else if (c >= '0' && c <= '9') {
        n = number(true);
    } else {
        invalid_type(expected);
    }
    const std::string tail = std::string(", expected ") + expected;
    switch (n.kind) {
        case Number::U64:
            if (n.u > max) fail("invalid value: " + unexpected(n) + tail);
            return Value(n.u);
        case Number::I64:
            // `fail` does not return, so there is no fall-through into the float case.
            fail("invalid value: " + unexpected(n) + tail);
        case Number::F64:
            break;
    }
    fail("invalid type: " + unexpected(n) + tail);
}

// Anything but a quote fails with "invalid type: ..., expected a string".
std::string Reader::string_text() {
    const int c = whitespace();
    if (c == -1) fail_peek(kEofValue);
    if (c != '"') invalid_type("a string");
    eat();
    return string();
}

Value Reader::string_field() { return Value(string_text()); }

// When `into` is given, the strings go there and the returned array stays empty; otherwise they
// become elements of that array.
Value Reader::string_list(std::vector<std::string>* into) {
    const int c = whitespace();
    if (c == -1) fail_peek(kEofValue);
    if (c != '[') invalid_type("a sequence");
    enter();
    eat();
    Value arr = Value::array();
    bool first = true;
    for (;;) {
        if (element_start(first, ']', kExpectedListEnd, kEofList) == -2) break;
        if (into) {
            into->push_back(string_text());
        } else {
            arr.push_back(string_field());
        }
    }
    leave();
    eat();  // ']'
    return arr;
}

Value Reader::field(const FieldSpec& f) {
    switch (f.kind) {
        case FieldKind::Usize:
            return unsigned_int(UINT64_MAX, "usize");
        case FieldKind::OptionalU32:
            // This only peeks past whitespace, so a non-null value is still there for
            // `unsigned_int`.
            if (whitespace() == 'n') {
                eat();
                ident("ull");
                return Value(nullptr);
            }
            return unsigned_int(UINT32_MAX, "u32");
        case FieldKind::String:
            return string_field();
        case FieldKind::StringList:
            return string_list(f.strings);
    }
    // Reached only for a kind that the switch does not list.
    return Value(nullptr);
}

// The closing bracket after a record's elements or entries. It is looked for even when the
// record itself failed, since the position of such a failure is taken after it.
void Reader::end_seq() {
    // `record_seq` reads exactly one element per field, so anything but ']' here is extra. A comma
    // followed by ']' is a trailing comma; otherwise it is trailing characters, as in "[1,2,3]"
    // for two fields, which fails at column 6.
    const int c = whitespace();
    if (c == ']') {
        eat();
    } else if (c == ',') {
        eat();
        fail_peek(whitespace() == ']' ? kTrailingComma : kTrailingChars);
    } else if (c == -1) {
        fail_peek(kEofList);
    } else {
        fail_peek(kTrailingChars);
    }
}

// After a successful map, '}' is next. When `record_map` failed part way, this looks from wherever
// the cursor stopped, and the body's failure still takes precedence.
void Reader::end_map() {
    const int c = whitespace();
    if (c == '}') {
        eat();
    } else if (c == ',') {
        fail_peek(kTrailingComma);
    } else if (c == -1) {
        fail_peek(kEofObject);
    } else {
        fail_peek(kTrailingChars);
    }
}

// Reads the body, always tries the closing bracket, and only then calls `leave`. A body failure
// beats a closing failure; one thrown without a position is placed after the closing attempt, so a
// missing field is reported just past '}'.
std::vector<Value> Reader::record(const char* name, const std::vector<FieldSpec>& fields) {
    const int c = whitespace();
    if (c == -1) fail_peek(kEofValue);
    if (c != '[' && c != '{') invalid_type(std::string("struct ") + name);
    enter();
    eat();
    std::vector<Value> out;
    std::optional<Failure> failure;
    try {
        out = c == '[' ? record_seq(name, fields) : record_map(fields);
    } catch (const Failure& f) {
        failure = f;
    }
    std::optional<Failure> closing;
    try {
        if (c == '[') {
            end_seq();
        } else {
            end_map();
        }
    } catch (const Failure& f) {
        closing = f;
    }
    leave();
    if (failure) throw placed(*failure);
    if (closing) throw *closing;
    return out;
}

// Reads one element per field, in declared order. An early ']' gives e.g. "invalid length 1,
// expected struct X with 3 elements" for "[1]", placed after the ']' once `end_seq` eats it.
std::vector<Value> Reader::record_seq(const char* name, const std::vector<FieldSpec>& fields) {
    std::vector<Value> out;
    bool first = true;
    for (const auto& f : fields) {
        if (element_start(first, ']', kExpectedListEnd, kEofList) == -2) {
            const size_t n = fields.size();
            fail_later("invalid length " + std::to_string(out.size()) + ", expected struct " +
                       name + " with " + std::to_string(n) + (n == 1 ? " element" : " elements"));
        }
        out.push_back(field(f));
    }
    return out;
}

// Keeps one slot per field, and each key is matched by a linear search over the names. A repeated
// key fails right after the key, before its colon. Unknown keys have their values skipped. The
// output follows the declared field order, not the text order.
std::vector<Value> Reader::record_map(const std::vector<FieldSpec>& fields) {
    std::vector<std::optional<Value>> seen(fields.size());
    bool first = true;
    for (;;) {
        const int p = element_start(first, '}', kExpectedObjectEnd, kEofObject);
        if (p == -2) break;
        if (p != '"') fail_peek(kKeyNotString);
        eat();
        const std::string key = string();
        size_t k = 0;
        while (k < fields.size() && key != fields[k].name) ++k;
        if (k < fields.size() && seen[k]) {
            fail_later(std::string("duplicate field `") + fields[k].name + "`");
        }
        colon();
        if (k < fields.size()) {
            seen[k] = field(fields[k]);
        } else {
            skip_value();
        }
    }
    std::vector<Value> out;
    for (size_t k = 0; k < fields.size(); ++k) {
        if (seen[k]) {
            out.push_back(std::move(*seen[k]));
        } else if (fields[k].kind == FieldKind::OptionalU32) {
            out.emplace_back(nullptr);
        } else {
            fail_later(std::string("missing field `") + fields[k].name + "`");
        }
    }
    return out;
}

}  // namespace reading

using reading::Failure;
using reading::Reader;

// Same flow as `parse`, but the top-level value must be the named record, and only whitespace may
// follow it.
Result<std::vector<Value>> read_record(std::string_view text, const char* record_name,
                                       const std::vector<FieldSpec>& fields) {
    Reader r(text);
    try {
        std::vector<Value> v = r.record(record_name, fields);
        r.end();
        return v;
    } catch (const Failure& f) {
        return err(r.message(r.placed(f)));
    }
}

// Returns null both when `v` is not an object and when the key is absent.
const Value* member(const Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(std::string(key));
    return it == v.end() ? nullptr : &*it;
}

// All or nothing: one element that fails `is_uint` or `as_u64`, or that exceeds UINT32_MAX, makes
// the whole result empty. An empty array gives an empty list.
std::optional<std::vector<uint32_t>> as_ids(const Value::array_t& elements) {
    std::vector<uint32_t> ids;
    ids.reserve(elements.size());
    for (const auto& v : elements) {
        if (!is_uint(v)) return std::nullopt;
        auto n = as_u64(v);
        if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        ids.push_back(static_cast<uint32_t>(*n));
    }
    return ids;
}

}  // namespace qent_core::json
