#pragma once

// Errors are plain values. An error type E needs:
//   - `std::string to_string(const E&)`, found by argument-dependent lookup:
//     its fixed display text;
//   - optionally a member `const dvk_common::Cause& cause() const`: the error it wraps.
// `Cause` keeps a shared, immutable copy of any such error, so that a wrapper
// can carry the error of the layer below without knowing its type.

#include <concepts>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace dvk_common {

class Cause;

template <class E>
concept DisplayableError = requires(const E& e) {
    { to_string(e) } -> std::convertible_to<std::string>;
};

template <class E>
concept ErrorWithCause = DisplayableError<E> && requires(const E& e) {
    { e.cause() } -> std::same_as<const Cause&>;
};

namespace detail {
class ErasedError {
  public:
    ErasedError() = default;
    ErasedError(const ErasedError&) = delete;
    ErasedError& operator=(const ErasedError&) = delete;
    ErasedError(ErasedError&&) = delete;
    ErasedError& operator=(ErasedError&&) = delete;
    virtual ~ErasedError() = default;
    [[nodiscard]] virtual std::string text() const = 0;
    [[nodiscard]] virtual const Cause* cause() const noexcept = 0;
    [[nodiscard]] virtual const void* get(const std::type_info& type) const noexcept = 0;
};
}  // namespace detail

class Cause {
  public:
    Cause() = default;

    template <DisplayableError E>
    requires(!std::same_as<std::remove_cvref_t<E>, Cause>)
        Cause(E error)  // NOLINT(google-explicit-constructor): wrapping is the point
        : error_(std::make_shared<Holder<E>>(std::move(error))) {}

    [[nodiscard]] bool has_value() const noexcept { return error_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }

    // Display text of the wrapped error alone; empty when there is none.
    [[nodiscard]] std::string text() const { return error_ ? error_->text() : std::string(); }

    // The cause of the wrapped error, or an empty cause.
    [[nodiscard]] const Cause& cause() const noexcept;

    // The wrapped error when it has type E.
    template <class E>
    [[nodiscard]] const E* as() const noexcept {
        return error_ ? static_cast<const E*>(error_->get(typeid(E))) : nullptr;
    }

  private:
    template <class E>
    class Holder final : public detail::ErasedError {
      public:
        explicit Holder(E error) : error_(std::move(error)) {}
        [[nodiscard]] std::string text() const override { return to_string(error_); }
        [[nodiscard]] const Cause* cause() const noexcept override {
            if constexpr (ErrorWithCause<E>) {
                return &error_.cause();
            } else {
                return nullptr;
            }
        }
        [[nodiscard]] const void* get(const std::type_info& type) const noexcept override {
            return type == typeid(E) ? &error_ : nullptr;
        }

      private:
        E error_;
    };

    std::shared_ptr<const detail::ErasedError> error_;
};

inline const Cause& Cause::cause() const noexcept {
    static const Cause none;
    if (!error_) {
        return none;
    }
    const Cause* inner = error_->cause();
    return inner != nullptr ? *inner : none;
}

// A template, so that no error converts to a Cause to reach it: that
// conversion would ask again whether the error has a to_string.
template <std::same_as<Cause> C>
std::string to_string(const C& cause) {
    return cause.text();
}

// The text of an error followed by the text of each of its causes, joined by "; ".
template <DisplayableError E>
std::string error_chain_text(const E& error) {
    std::string text = to_string(error);
    const Cause* next = nullptr;
    if constexpr (std::same_as<E, Cause> || ErrorWithCause<E>) {
        next = &error.cause();
    }
    while (next != nullptr && next->has_value()) {
        text += "; ";
        text += next->text();
        next = &next->cause();
    }
    return text;
}

}  // namespace dvk_common
