// The OTLP trace messages, written field by field: the few messages of the
// export request need no protobuf library.

#include <charconv>
#include <cstring>

#include "otel.hpp"

namespace dvk_logger::detail {
namespace {

// The wire type fills the low three bits of a tag and tells a reader how long the value is, so
// that it can skip fields it does not know.
enum class Wire : std::uint8_t { Varint = 0, Fixed64 = 1, Length = 2, Fixed32 = 5 };

// Appends fields to one buffer in the order of the calls. A nested message has to be complete
// before it is added, because its length is written in front of it.
class Proto {
  public:
    void varint(std::uint64_t value) {
        // Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC
        // 02. The largest value takes ten bytes.
        while (value >= 0x80) {
            out_ += static_cast<char>((value & 0x7F) | 0x80);
            value >>= 7;
        }
        out_ += static_cast<char>(value);
    }
    void tag(std::uint32_t field, Wire wire) {
        // Field 1 with a length becomes (1 << 3) | 2, the byte 0A. From field 16 on the tag takes
        // two bytes.
        varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(wire));
    }
    void bytes(std::uint32_t field, std::string_view data) {
        tag(field, Wire::Length);
        varint(data.size());
        out_ += data;
    }
    // An empty inner message is still written, as a tag and a length of 0, so the field counts as
    // present.
    void message(std::uint32_t field, const Proto& inner) { bytes(field, inner.out_); }
    void uint(std::uint32_t field, std::uint64_t value) {
        tag(field, Wire::Varint);
        varint(value);
    }
    void fixed64(std::uint32_t field, std::uint64_t value) {
        tag(field, Wire::Fixed64);
        // Writes the lowest byte first by shifting, so the result does not depend on the byte
        // order of the machine.
        for (int i = 0; i < 8; ++i) {
            out_ += static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    }
    void real(std::uint32_t field, double value) {
        std::uint64_t bits = 0;
        // Copies the bits of the double; reading them through a pointer to an integer would be
        // undefined behaviour.
        std::memcpy(&bits, &value, sizeof(bits));
        fixed64(field, bits);
    }
    [[nodiscard]] const std::string& text() const noexcept { return out_; }

  private:
    std::string out_;
};

template <std::size_t N>
std::string_view id_bytes(const std::array<std::uint8_t, N>& id) {
    // The view points into the array, so the id must outlive it. The callers here append it to the
    // buffer at once.
    return {reinterpret_cast<const char*>(id.data()), N};  // NOLINT: bytes seen as chars
}

// The field number tells the collector the kind of value: 1 text, 2 boolean, 3 signed integer, 4
// floating point. Exactly one is written per value.
Proto any_value(const dvk_tracing::Value& value) {
    Proto any;
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) {
                any.bytes(1, v);
            } else if constexpr (std::is_same_v<V, bool>) {
                // False is written too; leaving it out, as is usual for default values, would turn
                // it into a value of no kind.
                any.uint(2, v ? 1 : 0);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                // A negative number is sent as its 64-bit two's complement, so -1 takes the full
                // ten bytes.
                any.uint(3, static_cast<std::uint64_t>(v));
            } else if constexpr (std::is_same_v<V, std::uint64_t>) {
                // The integer field is signed. A value above INT64_MAX would arrive as a negative
                // number, so it is sent as decimal text: 9223372036854775808 becomes a string.
                if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
                    any.uint(3, v);
                } else {
                    any.bytes(1, std::to_string(v));
                }
            } else {
                // Takes whatever alternative is left, so a new kind of value that converts to
                // double would silently end up here.
                any.real(4, v);
            }
        },
        value);
    return any;
}

Proto key_value(std::string_view key, const dvk_tracing::Value& value) {
    Proto kv;
    kv.bytes(1, key);
    kv.message(2, any_value(value));
    return kv;
}

// The numbers are the field numbers of the OTLP span message and must not be changed. Fields with
// nothing to tell are left out: the parent of a root span and counts of zero, which a reader takes
// as absent or 0 anyway.
Proto span_message(const SpanRecord& span) {
    constexpr std::uint64_t kInternal = 1;
    Proto out;
    out.bytes(1, id_bytes(span.trace_id));
    out.bytes(2, id_bytes(span.span_id));
    if (span.parent_span_id) {
        out.bytes(4, id_bytes(*span.parent_span_id));
    }
    out.bytes(5, span.name);
    out.uint(6, kInternal);
    out.fixed64(7, span.start_unix_nano);
    out.fixed64(8, span.end_unix_nano);
    for (const auto& attribute : span.attributes) {
        out.message(9, key_value(attribute.name, attribute.value));
    }
    if (span.dropped_attributes > 0) {
        out.uint(10, span.dropped_attributes);
    }
    // An event is a message of its own within the span, with its own field numbers, so it is
    // finished before it is appended.
    for (const auto& event : span.events) {
        Proto e;
        e.fixed64(1, event.time_unix_nano);
        e.bytes(2, event.name);
        for (const auto& attribute : event.attributes) {
            e.message(3, key_value(attribute.name, attribute.value));
        }
        out.message(11, e);
    }
    if (span.dropped_events > 0) {
        out.uint(12, span.dropped_events);
    }
    return out;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // Decodes only a % followed by two hexadecimal digits and copies anything else as it is:
        // "%41%4g" becomes "A%4g". The size test keeps both digits inside the text, and comparing
        // the end pointer rejects a single digit.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr ==
                text.data() + i + 3) {
            out += static_cast<char>(value);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Removes plain spaces only. It runs before the decoding, so a space written as %20 at either end
// is kept.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// "k1=v1,k2=v2" with percent-encoded parts; pairs without "=" are skipped.
std::vector<std::pair<std::string, std::string>> key_value_list(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        const auto comma = text.find(',');
        // Without a comma the length is npos and the item is the whole rest; the next line then
        // empties the text and ends the loop.
        const auto item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        // Splits at the first "=", so "a=b=c" gives the name a and the value "b=c". Commas and
        // equals signs written with % do not split anything, because decoding comes afterwards.
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        auto key = percent_decoded(trimmed(item.substr(0, equals)));
        // A pair without a name is dropped, one with an empty value is kept. Repeated names stay
        // in the list in their order.
        if (!key.empty()) {
            pairs.emplace_back(std::move(key), percent_decoded(trimmed(item.substr(equals + 1))));
        }
    }
    return pairs;
}

// A line break would end the header and begin another one of the text's
// choosing.
dvk_common::Result<void, std::string> check_headers(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view variable) {
    // Works on decoded text, so a line break written as %0D or %0A is found as well.
    const auto breaks = [](std::string_view text) {
        return text.find_first_of("\r\n") != std::string_view::npos;
    };
    for (const auto& [key, value] : headers) {
        if (breaks(key) || breaks(value)) {
            // The message names the header but leaves out its value, and a name that itself
            // contains a break is not repeated either.
            return dvk_common::unexpected(
                "invalid header in " + std::string(variable) +
                ", CR and LF are not allowed: " + (breaks(key) ? "a name" : "the value of " + key));
        }
    }
    return {};
}

// A variable that holds no whole number is left to the default.
std::optional<std::uint64_t> number(const Environment& environment, const char* name) {
    auto text = environment(name);
    if (!text) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto end = text->data() + text->size();
    // The whole text has to be digits. "5s", " 5", "-1", an empty text and a number beyond 64 bits
    // all give no value.
    if (auto [ptr, ec] = std::from_chars(text->data(), end, value);
        ec == std::errc() && ptr == end) {
        return value;
    }
    return std::nullopt;
}

// Leaves the target alone if there is no usable number, so it must already hold its default. Zero
// gets through; a caller that cannot use it has to raise it afterwards.
template <class T>
void read_number(const Environment& environment, const char* name, T& target) {
    if (auto value = number(environment, name)) {
        target = static_cast<T>(*value);
    }
}

// The longest timer of the common timer interfaces, 24.8 days; beyond it a
// deadline can overflow the clock.
constexpr std::uint64_t kMaxMillis = 2'147'483'647;

// A time from 1 ms to kMaxMillis; any other value is left to the default like
// a value that is no number: a delay of 0 would make the export thread spin,
// and a time-out of 0 means none to the HTTP client.
void read_millis(const Environment& environment, const char* name,
                 std::chrono::milliseconds& target) {
    if (auto value = number(environment, name); value && *value >= 1 && *value <= kMaxMillis) {
        target = std::chrono::milliseconds(*value);
    }
}

}  // namespace

// Builds the messages from the inside out, since each needs the finished bytes of the one it
// contains: spans go into the scope, the scope into the resource and that into the request. The
// spans share one resource and one scope, so those are written once per batch.
std::string encode_export_request(const std::vector<std::pair<std::string, std::string>>& resource,
                                  const std::vector<SpanRecord>& spans) {
    Proto resource_message;
    for (const auto& [key, value] : resource) {
        resource_message.message(1, key_value(key, dvk_tracing::Value(value)));
    }
    Proto scope;
    scope.bytes(1, kScopeName);
    scope.bytes(2, kScopeVersion);
    Proto scope_spans;
    scope_spans.message(1, scope);
    for (const auto& span : spans) {
        scope_spans.message(2, span_message(span));
    }
    Proto resource_spans;
    resource_spans.message(1, resource_message);
    resource_spans.message(2, scope_spans);
    Proto request;
    request.message(1, resource_spans);
    return request.text();
}

// Starts from the defaults and overrides them with what is set. Where a variable for traces and a
// general one exist, the one for traces is asked first. Unusable numbers are passed over, while
// compression, endpoint and headers can make the whole call fail.
dvk_common::Result<OtlpSettings, std::string> otlp_settings(const Environment& environment) {
    OtlpSettings settings;
    for (const char* name :
         {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION"}) {
        if (auto compression = environment(name); compression && !compression->empty()) {
            // The first variable that is not empty decides. "none" for traces therefore ends the
            // loop, and a general setting of another kind is not looked at.
            if (*compression != "none") {
                return dvk_common::unexpected("compression is not supported: " + *compression);
            }
            break;
        }
    }
    if (auto endpoint = environment("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT");
        endpoint && !endpoint->empty()) {
        // The endpoint for traces is used exactly as given. The general one is a base to which the
        // path is added, after its trailing slashes are removed so that none is doubled.
        settings.endpoint = *endpoint;
    } else if (auto base = environment("OTEL_EXPORTER_OTLP_ENDPOINT"); base && !base->empty()) {
        std::string_view root = *base;
        while (root.ends_with('/')) {
            root.remove_suffix(1);
        }
        settings.endpoint = std::string(root) + "/v1/traces";
    }
    if (!settings.endpoint.starts_with("http://") && !settings.endpoint.starts_with("https://")) {
        return dvk_common::unexpected("invalid endpoint, an http or https URL is expected: " +
                                      settings.endpoint);
    }
    for (const char* name : {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS"}) {
        if (auto headers = environment(name)) {
            // The first variable that is set replaces the list, even with an empty text; the two
            // are not merged.
            settings.headers = key_value_list(*headers);
            if (auto checked = check_headers(settings.headers, name); !checked) {
                return dvk_common::unexpected(std::move(checked).error());
            }
            break;
        }
    }
    // Being set is enough to shut out the general variable: with an unusable value here the
    // time-out stays at its default.
    if (environment("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT")) {
        read_millis(environment, "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", settings.timeout);
    } else {
        read_millis(environment, "OTEL_EXPORTER_OTLP_TIMEOUT", settings.timeout);
    }
    read_millis(environment, "OTEL_BSP_SCHEDULE_DELAY", settings.schedule_delay);
    read_millis(environment, "OTEL_BSP_EXPORT_TIMEOUT", settings.export_timeout);
    read_number(environment, "OTEL_BSP_MAX_QUEUE_SIZE", settings.max_queue_size);
    read_number(environment, "OTEL_BSP_MAX_EXPORT_BATCH_SIZE", settings.max_export_batch_size);
    // The queue size is raised to at least 1 first, because std::clamp needs a lower bound that
    // does not exceed the upper one. A batch of 512 with a queue of 100 becomes 100; otherwise the
    // queue could never fill a batch. A batch of 0 becomes 1, as the export thread would otherwise
    // spin without taking a span.
    settings.max_queue_size = std::max<std::size_t>(settings.max_queue_size, 1);
    settings.max_export_batch_size =
        std::clamp<std::size_t>(settings.max_export_batch_size, 1, settings.max_queue_size);
    read_number(environment, "OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", settings.attribute_count_limit);
    read_number(environment, "OTEL_SPAN_EVENT_COUNT_LIMIT", settings.event_count_limit);

    // The parent-based names are treated like the plain ones, since OtelLayer applies the decision
    // of the root to the whole trace. A name not listed here leaves the sampler at AlwaysOn.
    auto sampler = environment("OTEL_TRACES_SAMPLER").value_or("parentbased_always_on");
    if (sampler == "always_off" || sampler == "parentbased_always_off") {
        settings.sampler = Sampler::AlwaysOff;
    } else if (sampler == "traceidratio" || sampler == "parentbased_traceidratio") {
        settings.sampler = Sampler::TraceIdRatio;
        if (auto arg = environment("OTEL_TRACES_SAMPLER_ARG")) {
            char* end = nullptr;
            const double ratio = std::strtod(arg->c_str(), &end);
            // The whole text must be a number from 0 to 1; NaN fails the comparisons. Anything
            // else leaves the ratio at 1.0.
            if (end != arg->c_str() && *end == '\0' && ratio >= 0.0 && ratio <= 1.0) {
                settings.sampler_ratio = ratio;
            }
        }
    }

    auto attributes = key_value_list(environment("OTEL_RESOURCE_ATTRIBUTES").value_or(""));
    std::string service = "unknown_service";
    for (auto it = attributes.begin(); it != attributes.end();) {
        // Takes service.name out of the list, so that it appears once, at the front. If it is
        // given several times, the last one counts. erase returns the next element, which is why
        // only the other branch moves on.
        if (it->first == "service.name") {
            service = it->second;
            it = attributes.erase(it);
        } else {
            ++it;
        }
    }
    // Asked after the resource attributes, so this name wins over a service.name among them; an
    // empty one is ignored.
    if (auto name = environment("OTEL_SERVICE_NAME"); name && !name->empty()) {
        service = *name;
    }
    settings.resource.emplace_back("service.name", service);
    settings.resource.emplace_back("telemetry.sdk.language", "cpp");
    settings.resource.emplace_back("telemetry.sdk.name", std::string(kScopeName));
    settings.resource.emplace_back("telemetry.sdk.version", std::string(kScopeVersion));
    for (auto& attribute : attributes) {
        settings.resource.push_back(std::move(attribute));
    }
    return settings;
}

}  // namespace dvk_logger::detail
