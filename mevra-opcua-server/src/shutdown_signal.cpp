#include "mevra_opcua_server/shutdown_signal.hpp"

#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <system_error>

namespace mevra_opcua_server {

struct ShutdownSignal::Signals {
    explicit Signals(const dvk_runtime::Executor& executor) : set(executor) {}
    asio::signal_set set;
};

dvk_common::Result<ShutdownSignal, std::error_code> ShutdownSignal::register_on(
    const dvk_runtime::Executor& executor) {
    std::unique_ptr<Signals> signals;
    try {
        // The runtime's first signal set opens the descriptors that all of
        // them share, and asio throws when it gets none.
        signals = std::make_unique<Signals>(executor);
    } catch (const std::system_error& error) {
        return dvk_common::unexpected(error.code());
    }
    std::error_code error;
    signals->set.add(SIGINT, error);
    if (!error) {
        signals->set.add(SIGTERM, error);
    }
    if (error) {
        return dvk_common::unexpected(error);
    }
    return ShutdownSignal(std::move(signals));
}

ShutdownSignal::ShutdownSignal(std::unique_ptr<Signals> signals) : signals_(std::move(signals)) {}
ShutdownSignal::ShutdownSignal(ShutdownSignal&&) noexcept = default;
ShutdownSignal& ShutdownSignal::operator=(ShutdownSignal&&) noexcept = default;
ShutdownSignal::~ShutdownSignal() = default;

dvk_runtime::Task<void> ShutdownSignal::wait() {
    // asio queues a signal that came before the wait, so none is lost between
    // the registration and this call.
    std::error_code error;
    (void)co_await signals_->set.async_wait(asio::redirect_error(asio::use_awaitable, error));
}

}  // namespace mevra_opcua_server
