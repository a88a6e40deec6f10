#pragma once

#include <optional>
#include <utility>

#include "dvk_common/error_kind.hpp"
#include "opcua_binding/status_code.hpp"

namespace opcua_binding::detail {

// What a member of a binding error carries: the common part (texts, error,
// diagnostic form) and a status code.
struct Carried {
    dvk_common::Carried common;
    std::optional<StatusCode> status;
};

// The common part of the binding's error enumerations: the member's row, what
// it carries, and the status code of the members that have one.
class ErrorBase : public dvk_common::ErrorBase {
  public:
    [[nodiscard]] std::optional<StatusCode> status() const noexcept { return status_; }

  protected:
    ErrorBase(const dvk_common::ErrorRow& row, Carried carried)
        : dvk_common::ErrorBase(row, std::move(carried.common)), status_(carried.status) {}

  private:
    std::optional<StatusCode> status_;
};

}  // namespace opcua_binding::detail
