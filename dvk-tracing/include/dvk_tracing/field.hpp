#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace dvk_tracing {

// A recorded field value. Texts are written quoted, everything else plain.
using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

namespace detail {
template <class V>
concept HasToString = requires(const V& v) {
    { to_string(v) } -> std::convertible_to<std::string>;
};
template <class V>
concept Streamable = requires(std::ostream& os, const V& v) {
    os << v;
};

template <class V>
Value to_value(V&& v) {
    using D = std::remove_cvref_t<V>;
    if constexpr (std::same_as<D, Value>) {
        return Value(std::forward<V>(v));
    } else if constexpr (std::same_as<D, bool>) {
        return Value(static_cast<bool>(v));
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        return Value(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<D>) {
        return Value(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<D>) {
        return Value(static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<V, std::string_view>) {
        return Value(std::string(std::string_view(v)));
    } else if constexpr (HasToString<D>) {  // enumerations and error values among them
        return Value(std::string(to_string(v)));
    } else if constexpr (Streamable<D>) {
        std::ostringstream out;
        out << v;
        return Value(std::move(out).str());
    } else {
        static_assert(sizeof(D) == 0, "a field value needs to_string() or operator<<");
    }
}
}  // namespace detail

// One named field of an event or span.
struct Field {
    template <class V>
    Field(std::string field_name, V&& v)  // NOLINT(google-explicit-constructor)
        : name(std::move(field_name)), value(detail::to_value(std::forward<V>(v))) {}

    std::string name;
    Value value;
};

// A field as a call site names it: the name and a reference to the value,
// turned into a Field only when it is recorded. A disabled span so builds no
// text and calls no `to_string`. It refers to the call's arguments, so it lives
// only as long as the full expression that names it.
class LazyField {
  public:
    template <class V>
    LazyField(std::string_view field_name,
              const V& v) noexcept  // NOLINT(google-explicit-constructor)
        : name_(field_name), value_(std::addressof(v)), make_value_(&make_value<V>) {}

    [[nodiscard]] Field build() const { return Field(std::string(name_), make_value_(value_)); }

  private:
    template <class V>
    static Value make_value(const void* v) {
        return detail::to_value(*static_cast<const V*>(v));
    }

    std::string_view name_;
    const void* value_;
    Value (*make_value_)(const void*);
};

// The value as the log line shows it: texts plain, numbers in decimal, bools as true/false.
std::string to_string(const Value& value);

}  // namespace dvk_tracing
