#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "dvk_runtime/runtime.hpp"
#include "mevra_api/client.hpp"
#include "mevra_api/config.hpp"
#include "mevra_api_double/mevra_api_double.hpp"

namespace mevra_api::testing {

inline ApiConfig config_for(const std::string& address,
                            std::string key = mevra_api_double::MevraApiDouble::default_api_key(),
                            bool allow_invalid_certificates = false) {
    auto url = deserialize_address(address);
    EXPECT_TRUE(url) << address;
    return ApiConfig{*url, std::move(key), allow_invalid_certificates};
}

// The time limit of the tests' clients unless a test sets its own: the
// double's answers must come, and on a loaded machine a TLS handshake alone
// can take longer than the clients' default limit.
inline constexpr std::chrono::seconds kTestClientTimeout{60};

inline V2Client client_for(const ApiConfig& config,
                           std::chrono::milliseconds timeout = kTestClientTimeout) {
    auto client = build_client(config, timeout);
    EXPECT_TRUE(client);
    return *client;
}

// A loopback port that nothing listens on: bound to a free port, then closed.
inline std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));  // NOLINT
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);  // NOLINT
    ::close(fd);
    return ntohs(address.sin_port);
}

// A test double and a runtime for one test.
class ApiTest : public ::testing::Test {
  protected:
    void start(mevra_api_double::Options options = {}) {
        auto started = mevra_api_double::MevraApiDouble::start(std::move(options));
        ASSERT_TRUE(started) << started.error().text;
        api_.emplace(std::move(*started));
    }
    [[nodiscard]] const mevra_api_double::MevraApiDouble& api() const { return *api_; }
    [[nodiscard]] V2Client http_client() const { return client_for(config_for(api_->http_url())); }

    template <class T>
    T run(dvk_runtime::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }

    std::vector<mevra_api_double::LoggedRequest> logged(
        std::string_view path_prefix = "/api/v2/") const {
        auto requests = api_->requests();
        EXPECT_TRUE(requests);
        std::vector<mevra_api_double::LoggedRequest> matching;
        for (auto& request : requests.value_or(std::vector<mevra_api_double::LoggedRequest>{})) {
            if (request.path.starts_with(path_prefix)) {
                matching.push_back(std::move(request));
            }
        }
        return matching;
    }

    dvk_runtime::Runtime runtime_{4};
    std::optional<mevra_api_double::MevraApiDouble> api_;
};

}  // namespace mevra_api::testing
