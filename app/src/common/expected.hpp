/*
 * Carries either a value or an error in one variant, with index 0 for the value and 1 for the
 * error. fail wraps an error in Unexpected so that the converting constructor picks the error
 * side. Callers test operator bool before calling value() or error(), since std::get throws on the
 * wrong side.
 */
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace pl {

// Failures travel as values. A small stand-in for C++23's std::expected.
template <typename E>
struct Unexpected {
    E error;
};

template <typename E>
Unexpected<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}

template <typename T, typename E>
class Expected {
public:
    // Implicit, so a function can return a plain T. Using in_place_index keeps the two sides apart
    // even when T and E are the same type.
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <typename G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // The rvalue overloads let a caller move out the payload, as in std::move(fields).error().
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Success without a value.
struct Ok {
    bool operator==(const Ok&) const = default;
};

} // namespace pl
