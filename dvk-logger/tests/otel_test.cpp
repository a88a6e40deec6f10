/*
 * Tests the export of spans, from the environment variables that configure it to the request that
 * a collector receives. A span that ends goes into a bounded queue in TracerProvider; an export
 * thread takes batches from it and hands them to a transport, and the statistics tell whether
 * spans were exported, failed, dropped or are still queued. The tests swap the transport for one
 * that hangs or fails, or point it at a local collector or a dead port. They control the timing
 * with batch sizes, latches, flushes and shutdowns instead of sleeps. Variables come from maps, so
 * the environment of the test run has no influence.
 */
#include "otel.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <map>

#include "dvk_logger/logger.hpp"
#include "dvk_logger/testing/otlp_collector.hpp"
#include "dvk_tracing.hpp"
#include "test_support.hpp"

namespace dvk_logger::detail {
namespace {

using Variables = std::map<std::string, std::string>;
using nlohmann::json;

// The lambda keeps its own copy of the map, because callers pass temporaries that are gone before
// the lookup is used.
Environment environment_of(const Variables& variables) {
    return [variables](const char* name) -> std::optional<std::string> {
        auto it = variables.find(name);
        return it == variables.end() ? std::nullopt : std::optional(it->second);
    };
}

// Returns the value of the first entry with this key, type included, for example {"string_value":
// "test"}. A comparison with it therefore also fails when a number was sent as text. A missing key
// gives an empty optional, which is unequal to the json value a test compares it with.
std::optional<json> attribute(const json& attributes, std::string_view key) {
    for (const auto& kv : attributes) {
        if (kv["key"] == key) {
            return kv["value"];
        }
    }
    return std::nullopt;
}

TEST(OtelTest, TheCollectorDecodesSpansWithNamesAttributesParentsAndScope) {
    // The collector has to be started first, because its endpoint goes into the variables below.
    auto collector = testing::OtlpCollector::start();
    ASSERT_TRUE(collector) << collector.error();
    Config config;
    config.otel.enabled = true;
    test::Notices notices;
    SetUpContext context;
    context.program_name = "prog";
    context.environment =
        environment_of({{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", collector->endpoint()},
                        {"OTEL_SERVICE_NAME", "mevra-test"},
                        {"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test"}});
    context.notify = notices.sink();
    context.console_is_terminal = false;
    auto set_up = build_subscriber(config, context);
    ASSERT_TRUE(set_up.guard);
    dvk_tracing::set_subscriber(set_up.subscriber);
    {
        // The inner span is declared second and so is destroyed first. It therefore ends first and
        // stands first in the request.
        dvk_tracing::SpanGuard outer(dvk_tracing::Level::Info, "vantic_core_job::job_manager",
                                     "on_create_job", {{"job_id", 7}, {"kind", "sensor"}});
        dvk_tracing::SpanGuard inner(dvk_tracing::Level::Debug, "vantic_core_job::job", "build");
        // The event belongs to the innermost open span, so it is looked for among the events of
        // "build".
        DVK_INFO("vantic_core_job::job", "working", {"step", 1});
    }
    // The subscriber is taken out before the guard is released, so no further event reaches the
    // export while it shuts down.
    dvk_tracing::set_subscriber(nullptr);
    set_up.guard.reset();  // exports what is pending

    auto received = collector->next_request();
    ASSERT_TRUE(received);
    // A request that the collector could not decode arrives as an object with an "error" entry;
    // its dump then explains the failure.
    ASSERT_FALSE(received->contains("error")) << received->dump();
    EXPECT_EQ((*received)["method"], "POST");
    EXPECT_EQ((*received)["path"], "/v1/traces");
    EXPECT_EQ((*received)["content_type"], "application/x-protobuf");
    const auto& resource_spans = (*received)["request"]["resource_spans"];
    // The sizes are asserted before the elements are used, since indexing a missing element of a
    // const json array is not checked.
    ASSERT_EQ(resource_spans.size(), 1U) << received->dump();
    const auto& resource = resource_spans[0]["resource"]["attributes"];
    EXPECT_EQ(attribute(resource, "service.name"), json({{"string_value", "mevra-test"}}));
    EXPECT_EQ(attribute(resource, "deployment.environment"), json({{"string_value", "test"}}));
    const auto& scope_spans = resource_spans[0]["scope_spans"];
    ASSERT_EQ(scope_spans.size(), 1U);
    EXPECT_EQ(scope_spans[0]["scope"], json({{"name", "dvk-logger"}, {"version", "0.17.0"}}));
    const auto& spans = scope_spans[0]["spans"];
    ASSERT_EQ(spans.size(), 2U) << spans.dump();
    const auto& inner = spans[0];  // ends first
    const auto& outer = spans[1];
    EXPECT_EQ(outer["name"], "on_create_job");
    EXPECT_EQ(inner["name"], "build");
    EXPECT_EQ(outer["kind"], "SPAN_KIND_INTERNAL");
    EXPECT_EQ(inner["trace_id"], outer["trace_id"]);
    EXPECT_EQ(inner["parent_span_id"], outer["span_id"]);
    // A root span leaves the parent out altogether instead of sending an empty id.
    EXPECT_FALSE(outer.contains("parent_span_id"));
    // Ids are shown in hexadecimal, two characters a byte: 16 bytes for a trace and 8 for a span.
    EXPECT_EQ(outer["trace_id"].get<std::string>().size(), 32U);
    EXPECT_EQ(outer["span_id"].get<std::string>().size(), 16U);
    EXPECT_NE(inner["span_id"], outer["span_id"]);
    // The JSON form of protobuf writes 64-bit integers as text, hence "7" and not 7. The same goes
    // for the times below, which are converted before they are compared.
    EXPECT_EQ(attribute(outer["attributes"], "job_id"), json({{"int_value", "7"}}));
    EXPECT_EQ(attribute(outer["attributes"], "kind"), json({{"string_value", "sensor"}}));
    EXPECT_EQ(attribute(outer["attributes"], "code.namespace"),
              json({{"string_value", "vantic_core_job::job_manager"}}));
    // The outer span has to enclose the inner one. Equal times are allowed, as the clock may not
    // advance between two calls.
    EXPECT_LE(std::stoull(outer["start_time_unix_nano"].get<std::string>()),
              std::stoull(inner["start_time_unix_nano"].get<std::string>()));
    EXPECT_LE(std::stoull(inner["end_time_unix_nano"].get<std::string>()),
              std::stoull(outer["end_time_unix_nano"].get<std::string>()));
    ASSERT_EQ(inner["events"].size(), 1U);
    EXPECT_EQ(inner["events"][0]["name"], "working");
    EXPECT_EQ(attribute(inner["events"][0]["attributes"], "step"), json({{"int_value", "1"}}));
    EXPECT_TRUE(notices.lines().empty()) << ::testing::PrintToString(notices.lines());
}

// The id takes the low eight bits of n, so span 256 has the same id as span 0, while the name
// keeps the whole number. That is enough here, because the tests that use these spans count them
// and do not tell them apart by id.
SpanRecord some_span(std::uint64_t n) {
    SpanRecord span;
    span.name = "span " + std::to_string(n);
    span.span_id[7] = static_cast<std::uint8_t>(n);
    return span;
}

TEST(OtelTest, ACollectorThatIsDownCostsABoundedQueueAndOneWarning) {
    OtlpSettings settings;
    settings.endpoint = "http://127.0.0.1:1/v1/traces";  // nothing listens there
    settings.max_queue_size = 8;
    settings.max_export_batch_size = 4;
    auto transport = http_transport(settings);
    ASSERT_TRUE(transport) << transport.error();
    test::Notices notices;
    TracerProvider provider(settings, *transport, notices.sink());
    // Far more spans than the queue of 8 can hold. The bound is checked after each one, so it has
    // to hold during the rush and not just at its end.
    for (std::uint64_t i = 0; i < 1000; ++i) {
        provider.end_span(some_span(i));
        EXPECT_LE(provider.stats().queued, 8U);
    }
    provider.force_flush();
    // A second round while the collector is still down, to show that a later failure brings no
    // second warning.
    for (std::uint64_t i = 0; i < 10; ++i) {
        provider.end_span(some_span(i));
    }
    provider.force_flush();
    const auto stats = provider.stats();
    EXPECT_GT(stats.dropped, 0U);
    EXPECT_EQ(stats.exported, 0U);
    // 1000 and 10 spans. Each is either dropped at the full queue or lost in a failed attempt; the
    // share of each depends on the timing, so the sum is checked.
    EXPECT_EQ(stats.dropped + stats.failed, 1010U);
    const auto told = notices.lines();
    ASSERT_EQ(told.size(), 1U) << ::testing::PrintToString(told);
    EXPECT_TRUE(told[0].starts_with("WARN ")) << told[0];
    EXPECT_NE(told[0].find("127.0.0.1:1"), std::string::npos) << told[0];
}

TEST(OtelTest, ASlowCollectorNeverBlocksTheSpansThatEnd) {
    OtlpSettings settings;
    settings.max_queue_size = 16;
    settings.max_export_batch_size = 4;
    // The first latch holds the transport inside its first call, the second tells the test that it
    // has got there. Both are declared ahead of the provider and so outlive it, as the transport
    // refers to them.
    std::latch answer(1);
    std::latch sending(1);
    bool first = true;
    Transport hanging = [&](const std::string&) -> dvk_common::Result<void, std::string> {
        // The exchange gives true once and false from then on, so the first batch hangs and later
        // ones succeed at once. The flag is a plain bool, which relies on calls of the transport
        // not overlapping.
        if (std::exchange(first, false)) {
            sending.count_down();
            answer.wait();
        }
        return {};
    };
    TracerProvider provider(settings, hanging, {});
    for (std::uint64_t i = 0; i < 4; ++i) {
        provider.end_span(some_span(i));  // a full batch wakes the export thread
    }
    // From here on the first batch of 4 has left the queue and hangs in the transport. The counts
    // below rely on this: the queue is empty and nobody takes from it.
    sending.wait();
    for (std::uint64_t i = 0; i < 1000; ++i) {
        provider.end_span(some_span(i));
    }
    EXPECT_EQ(provider.stats().queued, 16U);
    // 16 of the 1000 spans fit into the queue and the other 984 are dropped, while end_span
    // returns each time.
    EXPECT_EQ(provider.stats().dropped, 1000U - 16U);
    // The transport is let go before the shutdown, so that the hanging batch can end and the queue
    // can be sent.
    answer.count_down();
    ASSERT_TRUE(provider.shutdown());
    // The 4 spans of the first batch and the 16 that were queued.
    EXPECT_EQ(provider.stats().exported, 20U);
    auto again = provider.shutdown();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Shutdown already invoked");
}

TEST(OtelTest, ShutdownWithTheCollectorDownWaitsForOneAttemptOnly) {
    OtlpSettings settings;
    settings.max_export_batch_size = 4;
    // The delay is far longer than the test, so the timer does not start an export of its own.
    settings.schedule_delay = std::chrono::hours(1);
    int attempts = 0;
    Transport failing = [&](const std::string&) -> dvk_common::Result<void, std::string> {
        ++attempts;
        return dvk_common::unexpected(std::string("timed out"));
    };
    test::Notices notices;
    {
        TracerProvider provider(settings, failing, notices.sink());
        for (std::uint64_t i = 0; i < 3; ++i) {
            provider.end_span(some_span(i));  // below a batch: nothing is sent before the end
        }
        ASSERT_TRUE(provider.shutdown());
        // The three spans fit into one batch, so the shutdown makes one attempt and counts all
        // three as failed.
        EXPECT_EQ(attempts, 1);
        EXPECT_EQ(provider.stats().failed, 3U);
    }
    {
        // A new provider, since one that has been shut down refuses a second shutdown.
        TracerProvider provider(settings, failing, notices.sink());
        attempts = 0;
        // Twenty spans are five batches. Each full batch may wake the exporter
        // while the spans arrive (how many do depends on the scheduling); the
        // shutdown tries at most once more and drops the rest, so no batch is
        // ever tried twice.
        for (std::uint64_t i = 0; i < 20; ++i) {
            provider.end_span(some_span(i));
        }
        ASSERT_TRUE(provider.shutdown());
        EXPECT_LE(attempts, 5);
        const auto stats = provider.stats();
        // How the twenty split into failed and dropped depends on the scheduling, so the sum is
        // compared.
        EXPECT_EQ(stats.failed + stats.dropped, 20U);
        EXPECT_EQ(stats.queued, 0U);
    }
}

TEST(OtelTest, TheCollectorRefusingABatchIsToldOncePerOutage) {
    auto collector = testing::OtlpCollector::start(503);
    ASSERT_TRUE(collector) << collector.error();
    OtlpSettings settings;
    settings.endpoint = collector->endpoint();
    auto transport = http_transport(settings);
    ASSERT_TRUE(transport);
    test::Notices notices;
    TracerProvider provider(settings, *transport, notices.sink());
    for (int round = 0; round < 3; ++round) {
        provider.end_span(some_span(1));
        // The flush sends the single span without waiting for a full batch or for the timer.
        provider.force_flush();
        // Takes this round's request from the collector, which proves that each flush really made
        // an attempt.
        ASSERT_TRUE(collector->next_request());
    }
    const auto told = notices.lines();
    // Three refusals without a success between them count as one outage, so there is one notice
    // for three failed spans.
    ASSERT_EQ(told.size(), 1U);
    EXPECT_NE(told[0].find("HTTP status 503"), std::string::npos) << told[0];
    EXPECT_EQ(provider.stats().failed, 3U);
}

TEST(OtelTest, SettingsFromTheStandardVariables) {
    struct Case {
        const char* name;
        Variables variables;
        std::string endpoint;
        std::string service;
    };
    // A base endpoint gets /v1/traces appended without doubling its final slash, while an endpoint
    // for traces wins over it and is used as given. Resource values are percent-decoded, so
    // from%20resource becomes "from resource".
    const Case cases[] = {
        {"defaults", {}, "http://localhost:4318/v1/traces", "unknown_service"},
        {"base endpoint",
         {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318/"}},
         "http://collector:4318/v1/traces",
         "unknown_service"},
        {"traces endpoint as given",
         {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://a:1"},
          {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "https://b:2/custom"}},
         "https://b:2/custom",
         "unknown_service"},
        {"service from the resource",
         {{"OTEL_RESOURCE_ATTRIBUTES", "service.name=from%20resource,x=y"}},
         "http://localhost:4318/v1/traces",
         "from resource"},
        {"service name wins",
         {{"OTEL_RESOURCE_ATTRIBUTES", "service.name=a"}, {"OTEL_SERVICE_NAME", "b"}},
         "http://localhost:4318/v1/traces",
         "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = otlp_settings(environment_of(c.variables));
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(settings->endpoint, c.endpoint);
        ASSERT_FALSE(settings->resource.empty());
        // service.name has to be the first entry even when the variable lists further attributes,
        // as in the row with x=y.
        EXPECT_EQ(settings->resource.front(),
                  (std::pair<std::string, std::string>("service.name", c.service)));
    }
    // Header names and values lose the spaces around them: ", b = two " becomes b and two.
    auto tuned = otlp_settings(environment_of({{"OTEL_EXPORTER_OTLP_HEADERS", "a=1, b = two "},
                                               {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
                                               {"OTEL_BSP_SCHEDULE_DELAY", "100"},
                                               {"OTEL_BSP_MAX_QUEUE_SIZE", "64"},
                                               {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "1000"},
                                               {"OTEL_TRACES_SAMPLER", "traceidratio"},
                                               {"OTEL_TRACES_SAMPLER_ARG", "0.25"}}));
    ASSERT_TRUE(tuned);
    EXPECT_EQ(tuned->headers,
              (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "two"}}));
    EXPECT_EQ(tuned->timeout, std::chrono::milliseconds(2500));
    EXPECT_EQ(tuned->schedule_delay, std::chrono::milliseconds(100));
    EXPECT_EQ(tuned->max_queue_size, 64U);
    // The batch of 1000 is cut to the queue size of 64.
    EXPECT_EQ(tuned->max_export_batch_size, 64U);  // never above the queue
    EXPECT_EQ(tuned->sampler, Sampler::TraceIdRatio);
    EXPECT_DOUBLE_EQ(tuned->sampler_ratio, 0.25);
}

TEST(OtelTest, MillisecondsOutsideAUsableRangeKeepTheDefaults) {
    // A delay of 0 would turn the export thread's wait into a spin, and a
    // time-out of 0 means no time-out to the HTTP client; values beyond the
    // range overflow the clock.
    struct Case {
        // The same text is put into all three variables, so a row shows each setting keeping its
        // own default: 5, 10 and 30 seconds.
        const char* text;
        std::chrono::milliseconds schedule_delay;
        std::chrono::milliseconds timeout;
        std::chrono::milliseconds export_timeout;
    };
    using std::chrono::milliseconds;
    // The usable range goes from 1 to 2147483647, the largest signed 32-bit number. One more,
    // 2147483648, already keeps the defaults, as do a negative number and a word.
    const Case cases[] = {
        {"0", milliseconds(5'000), milliseconds(10'000), milliseconds(30'000)},
        {"1", milliseconds(1), milliseconds(1), milliseconds(1)},
        {"2147483647", milliseconds(2'147'483'647), milliseconds(2'147'483'647),
         milliseconds(2'147'483'647)},
        {"2147483648", milliseconds(5'000), milliseconds(10'000), milliseconds(30'000)},
        {"18446744073709551615", milliseconds(5'000), milliseconds(10'000), milliseconds(30'000)},
        {"-5", milliseconds(5'000), milliseconds(10'000), milliseconds(30'000)},
        {"soon", milliseconds(5'000), milliseconds(10'000), milliseconds(30'000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto settings = otlp_settings(environment_of({{"OTEL_BSP_SCHEDULE_DELAY", c.text},
                                                      {"OTEL_EXPORTER_OTLP_TIMEOUT", c.text},
                                                      {"OTEL_BSP_EXPORT_TIMEOUT", c.text}}));
        // A value that cannot be used is not an error: the settings are still given.
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(settings->schedule_delay, c.schedule_delay);
        EXPECT_EQ(settings->timeout, c.timeout);
        EXPECT_EQ(settings->export_timeout, c.export_timeout);
    }
}

TEST(OtelTest, HeadersWithALineBreakAreRefused) {
    struct Case {
        const char* name;
        Variables variables;
        std::string error;
    };
    // The check comes after percent-decoding, so %0D%0A is found just like a line break written
    // directly. In an HTTP request such a break would end the header and begin a new one. The
    // message names the header but not its value, and a name with a break in it is not repeated
    // either.
    const Case cases[] = {
        {"encoded in a value",
         {{"OTEL_EXPORTER_OTLP_HEADERS", "a=1,authorization=x%0D%0AX-Injected: yes"}},
         "invalid header in OTEL_EXPORTER_OTLP_HEADERS, CR and LF are not allowed: the value of "
         "authorization"},
        {"as written in a value",
         {{"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "a=1\nX-Injected: yes"}},
         "invalid header in OTEL_EXPORTER_OTLP_TRACES_HEADERS, CR and LF are not allowed: the "
         "value of a"},
        {"a lone carriage return",
         {{"OTEL_EXPORTER_OTLP_HEADERS", "a=1%0D"}},
         "invalid header in OTEL_EXPORTER_OTLP_HEADERS, CR and LF are not allowed: the value of a"},
        {"in a name",
         {{"OTEL_EXPORTER_OTLP_HEADERS", "X-Injected: yes%0D%0Aa=1"}},
         "invalid header in OTEL_EXPORTER_OTLP_HEADERS, CR and LF are not allowed: a name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = otlp_settings(environment_of(c.variables));
        // The headers are printed when the settings are accepted by mistake, since there is no
        // error text to show then.
        ASSERT_FALSE(settings) << ::testing::PrintToString(settings->headers);
        EXPECT_EQ(settings.error(), c.error);
    }
    test::Notices notices;
    auto variables = cases[0].variables;
    // The layer turns the settings error into a notice with a prefix and gives no layer, so the
    // caller can go on without the export.
    EXPECT_FALSE(otel_layer(environment_of(variables), notices.sink()));
    EXPECT_EQ(notices.lines(),
              std::vector<std::string>{"Failed to create otel exporter: " + cases[0].error});
}

}  // namespace
}  // namespace dvk_logger::detail
