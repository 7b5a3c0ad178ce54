#pragma once
// JSON as the tool reads and writes it: nlohmann::json as the value tree (std::map objects, so keys
// come out sorted), a strict parser whose failures read "<what> at line L column C", typed record
// reading with field-level messages, and a compact writer whose number text matches the reference
// serializer byte for byte.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qent_core/result.hpp"

namespace qent_core::json {

using Value = nlohmann::json;

// Parses one JSON text (surrounding white space allowed). Refuses NaN/Infinity, numbers outside
// f64's range, invalid UTF-8 in strings ("invalid unicode code point"), lone surrogate escapes and
// nesting of 128 levels or more (127 nested arrays/objects are accepted). Numbers keep their
// kind: a non-negative integer written without fraction or exponent that fits u64 is unsigned, a
// negative one that fits i64 is signed, everything else (3.0, 1e2, huge integers) is a double.
// Duplicate keys: the later value wins. Errors read like "expected value at line 1 column 1".
Result<Value> parse(std::string_view text);

// Frees a value tree and leaves null: the same as letting it go, several times faster for long
// arrays of numbers (the value type's own destructor first moves every element of an array onto a
// stack of its own). Containers are emptied bottom-up to a bounded depth; anything deeper is left
// to that destructor.
void release(Value& v);
// A value shared read-only, freed with release() when its last holder lets go.
std::shared_ptr<const Value> shared(Value v);

// Field kinds of a typed record.
enum class FieldKind {
    Usize,        // unsigned integer (u64)
    OptionalU32,  // absent or null, or an unsigned 32-bit integer
    String,       // a JSON string
    StringList,   // an array of JSON strings
};

struct FieldSpec {
    const char* name;
    FieldKind kind;
    // A StringList's strings, in order, go here instead of into the result (whose value is then
    // an empty array): a long list is read without a value per string. Left as read so far when
    // the record fails.
    std::vector<std::string>* strings = nullptr;
};

// Reads `text` as a record named `record_name` (for "struct Table with 5 elements") with the given
// fields: either an object (unknown keys ignored, "missing field `x`", "duplicate field `x`") or an
// array of the fields in order ("invalid length N, expected struct Table with 5 elements"). Type
// errors read "invalid type: string \"a\", expected usize" and the like. Every message ends with
// " at line L column C". The result has one value per field, in field order (null for an absent
// optional field).
Result<std::vector<Value>> read_record(std::string_view text, const char* record_name,
                                       const std::vector<FieldSpec>& fields);

// The member `key` of an object; none when `v` is no object or has no such member.
const Value* member(const Value& v, std::string_view key);

// Number kinds.
bool is_uint(const Value& v);             // non-negative integer written without fraction/exponent
std::optional<uint64_t> as_u64(const Value& v);
std::optional<double> as_f64(const Value& v);  // any number read as a double

// The elements of a JSON array read as token ids: each must be a non-negative integer written
// without fraction or exponent and at most 4294967295; otherwise none. An empty array is no ids.
std::optional<std::vector<uint32_t>> as_ids(const Value::array_t& elements);

// ---- Writing -------------------------------------------------------------------------------

// Compact text of a value tree: keys sorted, numbers as described below.
std::string to_string(const Value& v);

// Appends a string literal with the reference escaping ("\"", "\\", \b \f \n \r \t, other control
// characters as \u00XX, everything else as is).
void write_string(std::string& out, std::string_view s);
// f64 number text: shortest round-trip digits; whole numbers end ".0"; magnitudes below 1e-5 or from
// 1e16 up in exponent form ("1e16", "9.9e-6", "1.5e-7", "-1e300"); non-finite as null.
void write_f64(std::string& out, double x);
// The same layout for f32's own shortest digits ("0.1" for 0.1f, not its f64 widening).
void write_f32(std::string& out, float x);
// write_f64's text put at p, which must have kNumberRoom bytes of room (some may be overwritten
// past the text); returns the end of the text.
constexpr size_t kNumberRoom = 64;
char* format_f64(char* p, double x);
std::string f64_text(double x);
std::string f32_text(float x);

// Streaming compact writer for records whose keys come in declared order.
class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);  // the next value follows
    Writer& str(std::string_view s);
    Writer& u64(uint64_t x);
    Writer& i64(int64_t x);
    Writer& f64(double x);
    Writer& f32(float x);
    Writer& boolean(bool b);
    Writer& null();
    Writer& value(const Value& v);     // a generic value, keys sorted
    Writer& raw(std::string_view json);  // already compact JSON text
    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void comma();
    std::string out_;
    std::vector<bool> first_;  // per open container: no element written yet
    bool after_key_ = false;
};

}  // namespace qent_core::json
