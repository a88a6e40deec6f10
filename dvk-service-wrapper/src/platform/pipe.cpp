#include "dvk_service_wrapper/platform/pipe.hpp"

namespace dvk_service_wrapper::platform {

using dvk_common::Result;
using dvk_common::unexpected;

Result<std::filesystem::path, OsError> pipe_path(std::string_view /*name*/) {
    return unexpected(win32_error(win32::kCallNotImplemented));
}

Result<void, OsError> check_peer_user(uid_t peer, uid_t self) {
    if (peer != self) {
        return unexpected(win32_error(win32::kAccessDenied));
    }
    return {};
}

PipeServer::PipeServer(UniqueFd listener, UniqueFd lock, std::filesystem::path socket_path,
                       std::filesystem::path lock_path) noexcept
    : listener_(std::move(listener)),
      lock_(std::move(lock)),
      socket_path_(std::move(socket_path)),
      lock_path_(std::move(lock_path)) {}

PipeServer PipeServer::connected(UniqueFd stream) noexcept {
    PipeServer server;
    server.stream_ = std::move(stream);
    return server;
}

PipeServer::PipeServer(PipeServer&& other) noexcept = default;
PipeServer& PipeServer::operator=(PipeServer&& other) noexcept = default;
PipeServer::~PipeServer() = default;

Result<void, OsError> PipeServer::wait_for_client() {
    return unexpected(win32_error(win32::kCallNotImplemented));
}

Result<std::size_t, OsError> PipeServer::read(std::span<char> /*buffer*/) {
    return unexpected(win32_error(win32::kCallNotImplemented));
}

void PipeServer::stop_listening() noexcept {}
void PipeServer::release() noexcept {}

Result<PipeServer, OsError> create_pipe_server(std::string_view /*name*/) {
    return unexpected(win32_error(win32::kCallNotImplemented));
}

Result<UniqueFd, OsError> connect_pipe_client(std::string_view /*name*/,
                                              std::chrono::milliseconds /*busy_wait*/) {
    return unexpected(win32_error(win32::kCallNotImplemented));
}

}  // namespace dvk_service_wrapper::platform
