#include "qent_core/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "qent_core/text.hpp"

namespace qent_core::json {

// ---- Number text ----------------------------------------------------------------------------

namespace {

// Shortest round-trip digits of a finite non-zero value: value = d1.d2...dn x 10^exp.
template <class F>
void shortest_digits(F x, char* digits, int& n, int& exp) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') ++p;
    n = 0;
    while (p < r.ptr && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    ++p;  // 'e'
    if (*p == '+') ++p;
    exp = 0;
    std::from_chars(p, r.ptr, exp);
}

// Layout of the reference serializer: plain decimal while the decimal exponent lies in
// [-5, 15], whole numbers with ".0"; otherwise d.ddd e N with no "+" and no zero padding.
template <class F>
void write_float(std::string& out, F x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    if (std::signbit(x)) out.push_back('-');
    if (x == 0) {
        out += "0.0";
        return;
    }
    char d[32];
    int n, e;
    shortest_digits(x, d, n, e);
    const int kk = e + 1;  // 10^(kk-1) <= |x| < 10^kk
    const int k = kk - n;  // x = digits x 10^k
    if (k >= 0 && kk <= 16) {
        out.append(d, static_cast<size_t>(n));
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(d, static_cast<size_t>(kk));
        out.push_back('.');
        out.append(d + kk, static_cast<size_t>(n - kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out.append(d, static_cast<size_t>(n));
    } else {
        out.push_back(d[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(d + 1, static_cast<size_t>(n - 1));
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
}

void write_value(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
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
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                write_value(out, e);
            }
            out.push_back(']');
            break;
        }
        case Value::value_t::object: {
            out.push_back('{');
            bool first = true;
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

void write_f64(std::string& out, double x) { write_float(out, x); }
void write_f32(std::string& out, float x) { write_float(out, x); }

std::string f64_text(double x) {
    std::string s;
    write_f64(s, x);
    return s;
}

std::string f32_text(float x) {
    std::string s;
    write_f32(s, x);
    return s;
}

void write_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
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
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
    }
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
    if (after_key_) {
        after_key_ = false;
        return;
    }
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

Writer& Writer::end_object() {
    out_.push_back('}');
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

Writer& Writer::raw(std::string_view json) {
    comma();
    out_ += json;
    return *this;
}

// ---- Number kinds ---------------------------------------------------------------------------

bool is_uint(const Value& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

std::optional<uint64_t> as_u64(const Value& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

std::optional<double> as_f64(const Value& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
    if (v.is_number_float()) return v.get<double>();
    return std::nullopt;
}

}  // namespace qent_core::json
