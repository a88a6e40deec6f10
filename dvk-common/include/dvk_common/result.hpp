/*
 * Carries either a value or an error through return values, so that failures travel without
 * exceptions. Both forms of the type keep a variant whose index 0 means success and index 1 means
 * error, and every query, accessor and combinator reads that index. An `unexpected` wraps an error
 * so that it converts to a Result of any value type whose error can be built from it. The
 * combinators return a new Result: and_then and transform run on a value, or_else and
 * transform_error on an error, and the other side passes through. Callers test the state before
 * they use `*`, `->` or error().
 */
#pragma once

// A value-or-error type with the interface of C++23's std::expected, so that
// it can be replaced by it once the tool chain allows: then `Result` becomes an
// alias of std::expected and `unexpected` of std::unexpected.

#include <concepts>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace dvk_common {

// Marks a value as an error on its way into a Result. The wrapper keeps the conversion unambiguous
// when the value and error types are the same or convert to each other.
template <class E>
class unexpected {
  public:
    // Excluding `unexpected` itself keeps this forwarding constructor from being chosen over the
    // copy constructor, for example when a non-const `unexpected` is copied.
    template <class G = E>
    requires(!std::same_as<std::remove_cvref_t<G>, unexpected> &&
             std::constructible_from<E, G>) constexpr explicit unexpected(G&& error)
        : error_(std::forward<G>(error)) {}

    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

    friend constexpr bool operator==(const unexpected& a,
                                     const unexpected& b) requires std::equality_comparable<E> {
        return a.error_ == b.error_;
    }

  private:
    E error_;
};

// The constructor takes a G, from which E cannot be deduced, so this guide supplies it. Taking the
// argument by value strips references and const: a `const std::string&` gives
// `unexpected<std::string>`.
template <class E>
unexpected(E) -> unexpected<E>;

// Thrown only by value() on an error: reaching it is a programming error.
class BadResultAccess : public std::logic_error {
  public:
    BadResultAccess() : std::logic_error("bad Result access: the result holds an error") {}
};

struct unexpect_t {
    // An explicit constructor keeps a bare `{}` from turning into this tag by accident.
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class Result;

namespace detail {
// Tells whether a type is some Result, whatever its value and error types; the converting
// constructor of Result uses it to refuse them.
template <class R>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<Result<T, E>> : std::true_type {};
}  // namespace detail

// The form for a value that is an object; a specialisation below serves void. Being nodiscard, a
// returned Result that the caller ignores draws a compiler warning.
template <class T, class E>
class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = E;
    using unexpected_type = unexpected<E>;
    template <class U>
    using rebind = Result<U, E>;

    // Holds a value-initialised T, not an error: a default `Result<int, E>` is a success with 0.
    constexpr Result() requires std::default_initializable<T> : storage_(std::in_place_index<0>) {}

    // Lets a function simply return its value. The constraints leave copies, moves and the two
    // tags to their own constructors, and keep a Result of other types from being wrapped whole as
    // the value when T could be built from it.
    template <class U = T>
    requires(!std::same_as<std::remove_cvref_t<U>, Result> &&
             !std::same_as<std::remove_cvref_t<U>, std::in_place_t> &&
             !std::same_as<std::remove_cvref_t<U>, unexpect_t> &&
             !detail::is_result<std::remove_cvref_t<U>>::value &&
             std::constructible_from<
                 T, U>) constexpr Result(U&& value)  // NOLINT(google-explicit-constructor):
                                                     // as std::expected
        : storage_(std::in_place_index<0>, std::forward<U>(value)) {}

    // Implicit, so a function can return an `unexpected<G>` directly, also when its own error type
    // E is merely constructible from G. This overload copies the error.
    template <class G>
    requires std::constructible_from<E, const G&>
    constexpr Result(const unexpected<G>& error)  // NOLINT(google-explicit-constructor)
        : storage_(std::in_place_index<1>, error.error()) {}

    // Moves the error out of a temporary `unexpected`: the std::move selects the rvalue overload
    // of error().
    template <class G>
    requires std::constructible_from<E, G>
    constexpr Result(unexpected<G>&& error)  // NOLINT(google-explicit-constructor)
        : storage_(std::in_place_index<1>, std::move(error).error()) {}

    // Builds the value in place from any number of arguments. The combinators use it because the
    // tag states the side, even where T and the error type are alike.
    template <class... Args>
    constexpr explicit Result(std::in_place_t /*tag*/, Args&&... args)
        : storage_(std::in_place_index<0>, std::forward<Args>(args)...) {}

    // The counterpart for the error side: the arguments after the tag construct E directly inside
    // the variant.
    template <class... Args>
    constexpr explicit Result(unexpect_t /*tag*/, Args&&... args)
        : storage_(std::in_place_index<1>, std::forward<Args>(args)...) {}

    [[nodiscard]] constexpr bool has_value() const noexcept { return storage_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // Requires a value. std::get does check the index, but its exception cannot leave a noexcept
    // function, so dereferencing an error terminates the program; value() is the accessor that
    // throws instead.
    constexpr T& operator*() & noexcept { return std::get<0>(storage_); }
    constexpr const T& operator*() const& noexcept { return std::get<0>(storage_); }
    constexpr T&& operator*() && noexcept { return std::get<0>(std::move(storage_)); }
    constexpr T* operator->() noexcept { return &std::get<0>(storage_); }
    constexpr const T* operator->() const noexcept { return &std::get<0>(storage_); }

    constexpr T& value() & {
        check();
        return std::get<0>(storage_);
    }
    constexpr const T& value() const& {
        check();
        return std::get<0>(storage_);
    }
    // Returns a reference into this Result, not a new object, so it must be used or moved from
    // before the temporary ends.
    constexpr T&& value() && {
        check();
        return std::get<0>(std::move(storage_));
    }

    // Requires an error: on a value the failed std::get terminates the program, because these
    // accessors are noexcept.
    constexpr E& error() & noexcept { return std::get<1>(storage_); }
    constexpr const E& error() const& noexcept { return std::get<1>(storage_); }
    constexpr E&& error() && noexcept { return std::get<1>(std::move(storage_)); }

    // The fallback argument is evaluated by the caller even when a value is present; or_else runs
    // its callable only on an error.
    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    constexpr T value_or(U&& fallback) && {
        // Inside the function `*this` is an lvalue, so the value has to be moved explicitly;
        // otherwise it would be copied.
        return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
    }

    // Makes this a success whatever it held before. The old value or error is destroyed, so
    // references to it end here and the arguments must not refer to it.
    template <class... Args>
    constexpr T& emplace(Args&&... args) {
        return storage_.template emplace<0>(std::forward<Args>(args)...);
    }

    // The non-const overload hands the callable a `T&`, so it may change the value in place; the
    // others pass a `const T&` or an rvalue.
    template <class F>
    constexpr auto and_then(F&& f) & {
        return and_then_impl(*this, std::forward<F>(f));
    }
    template <class F>
    constexpr auto and_then(F&& f) const& {
        return and_then_impl(*this, std::forward<F>(f));
    }
    template <class F>
    constexpr auto and_then(F&& f) && {
        return and_then_impl(std::move(*this), std::forward<F>(f));
    }

    // For a callable that cannot fail: its plain result is wrapped in a new Result, whereas
    // and_then expects the callable to return a Result itself.
    template <class F>
    constexpr auto transform(F&& f) const& {
        return transform_impl(*this, std::forward<F>(f));
    }
    template <class F>
    constexpr auto transform(F&& f) && {
        return transform_impl(std::move(*this), std::forward<F>(f));
    }

    // The callable receives the error and returns a Result, which may have another error type. On
    // success the value is copied into that type, so its value type must be constructible from T.
    template <class F>
    constexpr auto or_else(F&& f) const& {
        using R = std::remove_cvref_t<std::invoke_result_t<F, const E&>>;
        return has_value() ? R(std::in_place, **this) : std::invoke(std::forward<F>(f), error());
    }
    template <class F>
    constexpr auto or_else(F&& f) && {
        using R = std::remove_cvref_t<std::invoke_result_t<F, E&&>>;
        return has_value() ? R(std::in_place, std::move(**this))
                           : std::invoke(std::forward<F>(f), std::move(error()));
    }

    // Replaces only the error, as when a low-level error is translated at a boundary. G is
    // whatever the callable returns, and a held value is carried over unchanged.
    template <class F>
    constexpr auto transform_error(F&& f) const& {
        using G = std::remove_cvref_t<std::invoke_result_t<F, const E&>>;
        if (has_value()) {
            return Result<T, G>(std::in_place, **this);
        }
        return Result<T, G>(unexpect, std::invoke(std::forward<F>(f), error()));
    }
    template <class F>
    constexpr auto transform_error(F&& f) && {
        using G = std::remove_cvref_t<std::invoke_result_t<F, E&&>>;
        if (has_value()) {
            return Result<T, G>(std::in_place, std::move(**this));
        }
        return Result<T, G>(unexpect, std::invoke(std::forward<F>(f), std::move(error())));
    }

    // The variants compare their indexes first: a value and an error are unequal even if T and E
    // are the same type with equal contents.
    friend constexpr bool operator==(const Result&, const Result&) = default;

    template <class G>
    friend constexpr bool operator==(const Result& r, const unexpected<G>& e) {
        // The state is tested first because error() must not be called on a value.
        return !r.has_value() && r.error() == e.error();
    }

  private:
    constexpr void check() const {
        if (!has_value()) {
            throw BadResultAccess();
        }
    }

    // Shared by the and_then overloads. Self carries the constness and value category of the
    // caller, so forwarding it picks the matching `*` and error(), and a temporary Result is moved
    // from, not copied.
    template <class Self, class F>
    static constexpr auto and_then_impl(Self&& self, F&& f) {
        using R = std::remove_cvref_t<std::invoke_result_t<F, decltype(*std::forward<Self>(self))>>;
        if (self.has_value()) {
            return std::invoke(std::forward<F>(f), *std::forward<Self>(self));
        }
        // The callable is not run here. Its Result type R has to be constructible from this error,
        // since both branches must return the same type.
        return R(unexpect, std::forward<Self>(self).error());
    }

    template <class Self, class F>
    static constexpr auto transform_impl(Self&& self, F&& f) {
        using U = std::remove_cvref_t<std::invoke_result_t<F, decltype(*std::forward<Self>(self))>>;
        if (!self.has_value()) {
            return Result<U, E>(unexpect, std::forward<Self>(self).error());
        }
        // A void result cannot be passed to a constructor, so the callable is run as a statement
        // and a default Result<void, E>, which means success, is returned.
        if constexpr (std::is_void_v<U>) {
            std::invoke(std::forward<F>(f), *std::forward<Self>(self));
            return Result<U, E>();
        } else {
            return Result<U, E>(std::in_place,
                                std::invoke(std::forward<F>(f), *std::forward<Self>(self)));
        }
    }

    // Accessed by index, never by type, so T and E may be the same type.
    std::variant<T, E> storage_;
};

// Success without a value: only the error carries data, and the callables of and_then and
// transform take no argument.
template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    using value_type = void;
    using error_type = E;
    using unexpected_type = unexpected<E>;
    template <class U>
    using rebind = Result<U, E>;

    // The variant starts in its first alternative, so a default Result<void, E> is a success. A
    // function ends with `return {};` to report that nothing failed.
    constexpr Result() noexcept = default;
    constexpr explicit Result(std::in_place_t /*tag*/) noexcept {}

    template <class G>
    requires std::constructible_from<E, const G&>
    constexpr Result(const unexpected<G>& error)  // NOLINT(google-explicit-constructor)
        : storage_(std::in_place_index<1>, error.error()) {}

    template <class G>
    requires std::constructible_from<E, G>
    constexpr Result(unexpected<G>&& error)  // NOLINT(google-explicit-constructor)
        : storage_(std::in_place_index<1>, std::move(error).error()) {}

    template <class... Args>
    constexpr explicit Result(unexpect_t /*tag*/, Args&&... args)
        : storage_(std::in_place_index<1>, std::forward<Args>(args)...) {}

    [[nodiscard]] constexpr bool has_value() const noexcept { return storage_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void operator*() const noexcept {}

    // Yields nothing; calling it is a way to turn an unexpected error into an exception.
    constexpr void value() const {
        if (!has_value()) {
            throw BadResultAccess();
        }
    }

    constexpr E& error() & noexcept { return std::get<1>(storage_); }
    constexpr const E& error() const& noexcept { return std::get<1>(storage_); }
    constexpr E&& error() && noexcept { return std::get<1>(std::move(storage_)); }

    // Drops a held error and makes this a success.
    constexpr void emplace() noexcept { storage_.template emplace<0>(); }

    template <class F>
    constexpr auto and_then(F&& f) const& {
        using R = std::remove_cvref_t<std::invoke_result_t<F>>;
        if (has_value()) {
            return std::invoke(std::forward<F>(f));
        }
        return R(unexpect, error());
    }
    template <class F>
    constexpr auto and_then(F&& f) && {
        using R = std::remove_cvref_t<std::invoke_result_t<F>>;
        if (has_value()) {
            return std::invoke(std::forward<F>(f));
        }
        return R(unexpect, std::move(error()));
    }

    template <class F>
    constexpr auto transform(F&& f) const& {
        using U = std::remove_cvref_t<std::invoke_result_t<F>>;
        if (!has_value()) {
            return Result<U, E>(unexpect, error());
        }
        if constexpr (std::is_void_v<U>) {
            std::invoke(std::forward<F>(f));
            return Result<U, E>();
        } else {
            return Result<U, E>(std::in_place, std::invoke(std::forward<F>(f)));
        }
    }

    template <class F>
    constexpr auto or_else(F&& f) const& {
        using R = std::remove_cvref_t<std::invoke_result_t<F, const E&>>;
        // R() is a success when R is a Result<void, ...>; the callable runs only on an error and
        // may recover or return a different one.
        return has_value() ? R() : std::invoke(std::forward<F>(f), error());
    }

    template <class F>
    constexpr auto transform_error(F&& f) const& {
        using G = std::remove_cvref_t<std::invoke_result_t<F, const E&>>;
        if (has_value()) {
            return Result<void, G>();
        }
        return Result<void, G>(unexpect, std::invoke(std::forward<F>(f), error()));
    }
    template <class F>
    constexpr auto transform_error(F&& f) && {
        using G = std::remove_cvref_t<std::invoke_result_t<F, E&&>>;
        if (has_value()) {
            return Result<void, G>();
        }
        return Result<void, G>(unexpect, std::invoke(std::forward<F>(f), std::move(error())));
    }

    friend constexpr bool operator==(const Result&, const Result&) = default;

    template <class G>
    friend constexpr bool operator==(const Result& r, const unexpected<G>& e) {
        return !r.has_value() && r.error() == e.error();
    }

  private:
    // std::monostate stands in for the value, because a variant cannot hold void; it keeps the
    // index meaning the same as in the general form.
    std::variant<std::monostate, E> storage_;
};

}  // namespace dvk_common
