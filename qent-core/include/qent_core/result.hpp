/*
 * Result keeps either a T at variant index 0 or an E at index 1. A function returns a plain T on
 * success, or err(e) on failure, and the Err constructor turns that error into E. Reading the side
 * that is not held aborts the process instead of throwing.
 */
#pragma once
// A value or an error, the way every fallible call of the tool reports its outcome.
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

namespace qent_core {

template <class E>
struct Err {
    E error;
};

// Deduces the error type from the argument with references and cv-qualifiers dropped. The const
// char* overload below makes a literal's error a std::string instead of a pointer.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}
inline Err<std::string> err(const char* e) { return Err<std::string>{std::string(e)}; }

template <class T, class E = std::string>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // Takes an Err of any type F that E can be built from, so err("text") fills a Result<T,
    // std::string> and err(quant::Error{...}) fills a Result<T, quant::Error>.
    template <class F>
    Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { check(true); return std::get<0>(v_); }
    const T& value() const& { check(true); return std::get<0>(v_); }
    T&& value() && { check(true); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { check(false); return std::get<1>(v_); }
    const E& error() const& { check(false); return std::get<1>(v_); }
    E&& error() && { check(false); return std::get<1>(std::move(v_)); }

private:
    // Every value() and error() accessor calls this first, so asking a failed Result for its
    // value, or a good one for its error, ends the process.
    void check(bool want_ok) const {
        if (ok() != want_ok) std::abort();
    }
    std::variant<T, E> v_;
};

// Result of an operation with no value of its own.
struct Unit {};
template <class E = std::string>
using Status = Result<Unit, E>;

}  // namespace qent_core
