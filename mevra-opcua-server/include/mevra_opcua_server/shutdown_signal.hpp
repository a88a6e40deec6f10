#pragma once

// The request to stop: SIGINT (Ctrl+C) or SIGTERM (how service managers stop a
// program). Registered through the runtime's signal facility; until then
// either signal gets the system's default handling.

#include <memory>
#include <system_error>

#include "dvk_common/result.hpp"
#include "dvk_runtime/executor.hpp"

namespace mevra_opcua_server {

class ShutdownSignal {
  public:
    // Takes over both signals for the process; fails when they cannot be,
    // also when no descriptor is left for the runtime's signal handling.
    [[nodiscard]] static dvk_common::Result<ShutdownSignal, std::error_code> register_on(
        const dvk_runtime::Executor& executor);

    ShutdownSignal(ShutdownSignal&&) noexcept;
    ShutdownSignal& operator=(ShutdownSignal&&) noexcept;
    ShutdownSignal(const ShutdownSignal&) = delete;
    ShutdownSignal& operator=(const ShutdownSignal&) = delete;
    // Gives both signals back to the system's default handling.
    ~ShutdownSignal();

    // Completes when one of the signals arrives (also one that arrived since
    // the registration), or when the wait itself fails.
    dvk_runtime::Task<void> wait();

  private:
    struct Signals;
    explicit ShutdownSignal(std::unique_ptr<Signals> signals);
    std::unique_ptr<Signals> signals_;
};

}  // namespace mevra_opcua_server
