#pragma once

// The common part of error types whose kinds are an enumeration: each kind has
// one row in a table (its name in debug texts, its display text and how it
// shows its cause), and the table is checked against the enumeration when it
// is compiled, so that no kind goes without its texts.
//
//   class StoreError : public dvk_common::ErrorBase {
//     public:
//       enum class Kind : std::uint8_t { NotFound, Busy, kind_count };
//       ...
//   };
//   constexpr dvk_common::ErrorRows<StoreError::Kind> store_error_rows({
//       {"NotFound", "'{}' not found", CauseRule::None},
//       {"Busy", "The store is busy", CauseRule::Carried},
//   });
//   StoreError::StoreError(Kind kind, Carried carried)
//       : ErrorBase(store_error_rows[kind], std::move(carried)), kind_(kind) {}
//
// The enumeration ends with `kind_count`, which is no kind. The display text
// of a row may hold "{}" places, filled in order by the texts the error
// carries. to_string, to_debug_string and operator<< of every such error are
// found by argument-dependent lookup.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dvk_common/error.hpp"
#include "dvk_common/text.hpp"

namespace dvk_common {

// How a kind shows its cause.
enum class CauseRule : std::uint8_t {
    None,      // no cause (a carried error is kept, but not shown as the cause)
    Carried,   // the carried error is the cause
    AsInner,   // the kind is the carried error: its display text and its cause
    TextOnly,  // the carried error's display text, without a cause
};

// What the table gives for one kind.
struct ErrorRow {
    std::string_view name;     // the kind's name in debug texts
    std::string_view display;  // the display text; each "{}" stands for one carried text
    CauseRule rule = CauseRule::None;
};

template <class Kind>
concept CountedKind = std::is_enum_v<Kind> && requires {
    Kind::kind_count;
};

template <CountedKind Kind>
inline constexpr std::size_t kind_count_of = static_cast<std::size_t>(Kind::kind_count);

// The rows of an enumeration, one per kind in the order of the kinds.
template <CountedKind Kind>
class ErrorRows {
  public:
    template <std::size_t N>
    consteval explicit ErrorRows(const ErrorRow (&rows)[N]) {  // NOLINT(*-avoid-c-arrays)
        static_assert(N == kind_count_of<Kind>, "every kind needs exactly one row");
        for (std::size_t i = 0; i < N; ++i) {
            if (rows[i].name.empty()) {  // NOLINT(*-pro-bounds-constant-array-index)
                throw "every row needs the name of its kind";
            }
            rows_.at(i) = rows[i];  // NOLINT(*-pro-bounds-constant-array-index)
        }
    }

    [[nodiscard]] constexpr const ErrorRow& operator[](Kind kind) const {
        return rows_.at(static_cast<std::size_t>(kind));
    }

  private:
    std::array<ErrorRow, kind_count_of<Kind>> rows_{};
};

// What a kind carries: the texts of the display text's "{}" places, the
// carried error, and what its debug text shows in parentheses after the
// kind's name (none: the name alone).
struct Carried {
    std::vector<std::string> texts;
    Cause inner;
    std::optional<std::string> debug;
};

// The carried error, shown in debug texts by its own debug text, or by its
// display text in quotes when it has none.
template <class E>
Carried carried_error(E error) {
    std::string debug;
    if constexpr (requires { to_debug_string(error); }) {
        debug = to_debug_string(error);
    } else {
        debug = debug_quoted(to_string(error));
    }
    return {{}, Cause(std::move(error)), std::move(debug)};
}

// A value shown by its display text in the display text and by its debug text
// in the debug text.
template <class T>
Carried carried_value(const T& value) {
    return {{to_string(value)}, {}, to_debug_string(value)};
}

// A text, shown quoted in the debug text.
Carried carried_text(std::string text);

class ErrorBase {
  public:
    [[nodiscard]] const Cause& cause() const noexcept;
    // The first carried text; empty when there is none.
    [[nodiscard]] const std::string& text() const noexcept;
    // The carried error, also where it is no cause or is shown as the kind itself.
    [[nodiscard]] const Cause& inner() const noexcept { return carried_.inner; }

    [[nodiscard]] std::string display_text() const;
    [[nodiscard]] std::string debug_text() const;

  protected:
    ErrorBase(const ErrorRow& row, Carried carried) : row_(&row), carried_(std::move(carried)) {}

  private:
    const ErrorRow* row_;
    Carried carried_;
};

template <class E>
requires std::derived_from<E, ErrorBase>
[[nodiscard]] std::string to_string(const E& error) {
    return error.display_text();
}

template <class E>
requires std::derived_from<E, ErrorBase>
[[nodiscard]] std::string to_debug_string(const E& error) {
    return error.debug_text();
}

template <class E>
requires std::derived_from<E, ErrorBase> std::ostream& operator<<(std::ostream& out,
                                                                  const E& error) {
    return out << error.display_text();
}

}  // namespace dvk_common
