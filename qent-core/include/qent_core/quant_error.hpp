#pragma once
#include <string>

namespace qent_core::quant {

// I/O-style error of the weights loader: a kind and one message.
struct Error {
    enum class Kind { InvalidData, OutOfMemory, Os };
    Kind kind = Kind::InvalidData;
    int os_errno = 0;     // Os only
    std::string message;  // InvalidData / OutOfMemory

    static Error invalid_data(std::string m) { return {Kind::InvalidData, 0, std::move(m)}; }
    static Error out_of_memory(std::string m) { return {Kind::OutOfMemory, 0, std::move(m)}; }
    static Error os(int e) { return {Kind::Os, e, {}}; }
    // The message alone, or "No such file or directory (os error 2)".
    std::string display() const;
};

}  // namespace qent_core::quant
