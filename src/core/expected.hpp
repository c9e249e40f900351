// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 The Halvorne developers
// `expected` and `unexpected` for the whole project. With the standard library's own (g++ 12
// and later) these are that; under compilers whose standard library does not offer them yet
// (clang 14 over libstdc++ 12, which the fuzzers are built with) a small stand-in with the
// same interface, limited to what this project uses.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>

namespace halvorne {
using std::expected;
using std::unexpected;
}  // namespace halvorne

#else
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvorne {

// Carries either a result or an error out of a function without exceptions. A failing function
// returns an unexpected, which converts implicitly to the expected of its return type, while a
// plain value converts to the success state. Callers test has_value or the bool conversion first
// and then read the value or the error. This code is compiled only when the standard library lacks
// its own version, so callers must work with both.
template <class E>
class unexpected {
  public:
    template <class Err = E>
    constexpr explicit unexpected(Err&& e) : error_(std::forward<Err>(e)) {}
    constexpr const E& error() const& { return error_; }
    constexpr E& error() & { return error_; }
    constexpr E&& error() && { return std::move(error_); }

  private:
    E error_;
};
// The constructor deduces Err, not E, so this guide is what lets callers write unexpected(error)
// without naming the type.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
  public:
    using value_type = T;
    using error_type = E;

    // Alternatives are picked by index rather than by type, so T and E may be the same type.
    constexpr expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    // Excluding expected itself leaves copying and moving to the implicit constructors instead of
    // this forwarding one.
    template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
             std::is_constructible_v<T, U>) constexpr expected(U&& v)
        : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
    constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

    constexpr bool has_value() const { return v_.index() == 0; }
    constexpr explicit operator bool() const { return has_value(); }
    // Reading the alternative that is not held throws std::bad_variant_access, here and in the
    // other accessors of this template.
    constexpr T& operator*() & { return std::get<0>(v_); }
    constexpr const T& operator*() const& { return std::get<0>(v_); }
    constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
    constexpr T* operator->() { return &std::get<0>(v_); }
    constexpr const T* operator->() const { return &std::get<0>(v_); }
    constexpr T& value() & { return std::get<0>(v_); }
    constexpr const T& value() const& { return std::get<0>(v_); }
    constexpr T&& value() && { return std::get<0>(std::move(v_)); }
    constexpr E& error() & { return std::get<1>(v_); }
    constexpr const E& error() const& { return std::get<1>(v_); }
    constexpr E&& error() && { return std::get<1>(std::move(v_)); }
    template <class U>
    constexpr T value_or(U&& other) const& {
        // The first star applies operator* to the dereferenced this, so the held value is copied
        // out.
        return has_value() ? **this : static_cast<T>(std::forward<U>(other));
    }

  private:
    // Index 0 is the value, index 1 the error; has_value relies on this order.
    std::variant<T, E> v_;
};

// A variant cannot hold void, so success is a flag beside the error. E must be
// default-constructible, since an error object exists even on success.
template <class E>
class expected<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    constexpr expected() = default;
    template <class G>
    constexpr expected(const unexpected<G>& u) : error_(u.error()), ok_(false) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : error_(std::move(u).error()), ok_(false) {}

    constexpr bool has_value() const { return ok_; }
    constexpr explicit operator bool() const { return ok_; }
    constexpr void value() const {}
    constexpr E& error() & { return error_; }
    constexpr const E& error() const& { return error_; }
    constexpr E&& error() && { return std::move(error_); }

  private:
    E error_{};
    bool ok_ = true;
};

}  // namespace halvorne
#endif
