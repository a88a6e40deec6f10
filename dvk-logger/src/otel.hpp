#pragma once

// The OpenTelemetry span export: spans become OTLP spans of the scope
// "dvk-logger" 0.17.0, are batched by one export thread and sent to the
// collector as protobuf bodies over HTTP. A collector that does not answer
// costs the logging threads nothing: the queue is bounded, spans beyond it are
// dropped, and the outage is told once on standard error.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dvk_common/result.hpp"
#include "format.hpp"
#include "layer.hpp"
#include "notice.hpp"

namespace dvk_logger::detail {

inline constexpr std::string_view kScopeName = "dvk-logger";
inline constexpr std::string_view kScopeVersion = "0.17.0";

enum class Sampler : std::uint8_t { AlwaysOn, AlwaysOff, TraceIdRatio };

// What the standard OTEL_* variables configure.
struct OtlpSettings {
    std::string endpoint = "http://localhost:4318/v1/traces";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout{10'000};
    std::chrono::milliseconds schedule_delay{5'000};
    std::size_t max_queue_size = 2048;
    std::size_t max_export_batch_size = 512;
    std::chrono::milliseconds export_timeout{30'000};
    Sampler sampler = Sampler::AlwaysOn;
    double sampler_ratio = 1.0;
    std::size_t attribute_count_limit = 128;
    std::size_t event_count_limit = 128;
    // service.name first.
    std::vector<std::pair<std::string, std::string>> resource;
};

// Fails for a compression request, an endpoint that is no HTTP URL or a
// header that holds a line break.
[[nodiscard]] dvk_common::Result<OtlpSettings, std::string> otlp_settings(
    const Environment& environment);

struct SpanEventRecord {
    std::uint64_t time_unix_nano = 0;
    std::string name;
    std::vector<dvk_tracing::Field> attributes;
};

struct SpanRecord {
    std::array<std::uint8_t, 16> trace_id{};
    std::array<std::uint8_t, 8> span_id{};
    std::optional<std::array<std::uint8_t, 8>> parent_span_id;
    std::string name;
    std::uint64_t start_unix_nano = 0;
    std::uint64_t end_unix_nano = 0;
    std::vector<dvk_tracing::Field> attributes;
    std::uint32_t dropped_attributes = 0;
    std::vector<SpanEventRecord> events;
    std::uint32_t dropped_events = 0;
};

// The body of one OTLP/HTTP trace export request.
[[nodiscard]] std::string encode_export_request(
    const std::vector<std::pair<std::string, std::string>>& resource,
    const std::vector<SpanRecord>& spans);

// Sends one encoded body; an error text when the collector did not take it.
using Transport = std::function<dvk_common::Result<void, std::string>(const std::string& body)>;

[[nodiscard]] dvk_common::Result<Transport, std::string> http_transport(
    const OtlpSettings& settings);

class TracerProvider {
  public:
    TracerProvider(OtlpSettings settings, Transport transport, Notify notify);
    TracerProvider(const TracerProvider&) = delete;
    TracerProvider& operator=(const TracerProvider&) = delete;
    TracerProvider(TracerProvider&&) = delete;
    TracerProvider& operator=(TracerProvider&&) = delete;
    ~TracerProvider();

    [[nodiscard]] const OtlpSettings& settings() const noexcept { return settings_; }

    // Queues an ended span; drops it when the queue is full or after shutdown.
    void end_span(SpanRecord span);
    // Exports what is queued now and waits for it.
    void force_flush();
    // Exports what is queued and ends the export thread.
    dvk_common::Result<void, std::string> shutdown();

    struct Stats {
        std::size_t queued = 0;
        std::uint64_t dropped = 0;
        std::uint64_t exported = 0;
        std::uint64_t failed = 0;  // spans of batches the collector did not take
    };
    [[nodiscard]] Stats stats() const;

  private:
    void run();
    // Whether the collector took the batch.
    bool export_batch(std::vector<SpanRecord>& batch);

    OtlpSettings settings_;
    Transport transport_;
    OutageNotice outage_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable flushed_;
    std::deque<SpanRecord> queue_;
    Stats stats_;
    std::uint64_t flush_requested_ = 0;
    std::uint64_t flush_done_ = 0;
    bool stop_ = false;
    bool shut_down_ = false;
    std::thread thread_;
};

struct OtelOutput {
    std::unique_ptr<Layer> layer;
    std::shared_ptr<TracerProvider> provider;
};

// The layer that turns spans into OTLP spans for `provider`.
[[nodiscard]] std::unique_ptr<Layer> make_otel_layer(std::shared_ptr<TracerProvider> provider);

// The export as the environment configures it; tells on standard error why
// there is none.
[[nodiscard]] std::optional<OtelOutput> otel_layer(const Environment& environment,
                                                   const Notify& notify);

}  // namespace dvk_logger::detail
