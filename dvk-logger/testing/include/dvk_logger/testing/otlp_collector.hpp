#pragma once

// Starts the OTLP test collector (otlp-collector/collector.js, run by Node.js)
// as a child process. It decodes every export request with protobufjs, so the
// encoding is checked by a decoder no one here wrote.
//
//     auto collector = dvk_logger::testing::OtlpCollector::start();
//     ASSERT_TRUE(collector) << collector.error();
//     ... OTEL_EXPORTER_OTLP_TRACES_ENDPOINT = collector->endpoint() ...
//     auto request = collector->next_request();

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "dvk_common/result.hpp"

namespace dvk_logger::testing {

class OtlpCollector {
  public:
    // `status` is what the collector answers every request with.
    static dvk_common::Result<OtlpCollector, std::string> start(int status = 200);

    OtlpCollector(const OtlpCollector&) = delete;
    OtlpCollector& operator=(const OtlpCollector&) = delete;
    OtlpCollector(OtlpCollector&& other) noexcept;
    OtlpCollector& operator=(OtlpCollector&& other) = delete;
    ~OtlpCollector();

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    // http://127.0.0.1:<port>/v1/traces
    [[nodiscard]] std::string endpoint() const;

    // The next request received: {"method", "path", "content_type",
    // "request"} with the decoded export request (ids in hexadecimal), or
    // {"error"} when the body did not decode; none after `timeout`.
    std::optional<nlohmann::json> next_request(
        std::chrono::milliseconds timeout = std::chrono::seconds(20));

  private:
    OtlpCollector(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::uint16_t port_ = 0;
    std::string buffer_;
};

}  // namespace dvk_logger::testing
