#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dvk_common/error.hpp"
#include "opcua_binding/status_code.hpp"

namespace opcua_binding::detail {

// How a member of an error enumeration shows its cause.
enum class CauseRule : std::uint8_t {
    None,     // no cause
    Carried,  // the carried error is the cause
    AsInner,  // the member is the carried error: its text and its cause
};

// What the error tables give for one member.
struct ErrorRow {
    std::string_view name;     // diagnostic name of the member
    std::string_view display;  // display text; "{}" stands for the carried text
    CauseRule rule;
};

// What a member carries: a text (a context, a locale, an expected type name
// ...), a status code, an error, and their diagnostic form.
struct Carried {
    std::string text;
    std::optional<StatusCode> status;
    dvk_common::Cause inner;
    std::string debug;
};

// The common part of the binding's error enumerations: the member's row and
// what it carries.
class ErrorBase {
  public:
    [[nodiscard]] const dvk_common::Cause& cause() const noexcept;
    [[nodiscard]] const std::string& text() const noexcept { return carried_.text; }
    [[nodiscard]] std::optional<StatusCode> status() const noexcept { return carried_.status; }
    // The carried error (also for members that show it as their own text).
    [[nodiscard]] const dvk_common::Cause& inner() const noexcept { return carried_.inner; }

    [[nodiscard]] std::string display_text() const;
    [[nodiscard]] std::string debug_text() const;

  protected:
    ErrorBase(const ErrorRow& row, Carried carried);

  private:
    const ErrorRow* row_;
    Carried carried_;
};

}  // namespace opcua_binding::detail
