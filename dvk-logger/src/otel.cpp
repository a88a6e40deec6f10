/*
 * Records spans with the events inside them and exports them in batches over HTTP. OtelLayer keeps
 * an entry for each open span in a map under its own mutex, and on close turns it into a
 * SpanRecord for TracerProvider::end_span. The provider queues records under a second mutex; its
 * thread takes them out in batches, then encodes and sends them without holding that lock, so
 * logging threads do not wait for the network. otel_layer reads the settings and builds transport,
 * provider and layer in that order. Records still queued go out at shutdown, and spans that end
 * later are counted as dropped.
 */
#include "otel.hpp"

#include <curl/curl.h>

#include <random>
#include <unordered_map>

#include "dvk_common/text.hpp"

namespace dvk_logger::detail {
namespace {

// The cast to unsigned expects a time from 1970 on; an earlier one would wrap to a huge number.
std::uint64_t unix_nanos(std::chrono::system_clock::time_point time) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

template <std::size_t N>
void put_big_endian(std::array<std::uint8_t, N>& out, std::size_t offset, std::uint64_t value) {
    // Writes the highest byte first: for 0x0102 the last two bytes become 01 and 02, the six
    // before them 0. There is no bounds check, so offset + 8 must not exceed N.
    for (std::size_t i = 0; i < 8; ++i) {
        out[offset + i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
    }
}

// One curl handle, used only by the export thread, so connections are reused.
class CurlPost {
  public:
    explicit CurlPost(const OtlpSettings& settings)
        : handle_(curl_easy_init()), url_(settings.endpoint) {
        if (handle_ == nullptr) {
            return;
        }
        headers_ = curl_slist_append(headers_, "Content-Type: application/x-protobuf");
        for (const auto& [key, value] : settings.headers) {
            std::string header = key;
            header += ": ";
            header += value;
            headers_ = curl_slist_append(headers_, header.c_str());
        }
        // The shorter limit wins and covers the whole transfer; with the defaults of 10 s and 30 s
        // it is 10 s.
        const auto timeout = std::min(settings.timeout, settings.export_timeout);
        curl_easy_setopt(handle_, CURLOPT_URL, url_.c_str());
        // curl keeps the pointer to this list and makes no copy, so the list stays allocated until
        // the destructor.
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
        // Keeps curl from using signals for its time-outs, which would disturb a program with
        // several threads.
        curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        // Without a write function curl would print the body of the answer to standard output,
        // among the log lines.
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &CurlPost::discard);
        curl_easy_setopt(handle_, CURLOPT_POST, 1L);
    }
    CurlPost(const CurlPost&) = delete;
    CurlPost& operator=(const CurlPost&) = delete;
    CurlPost(CurlPost&&) = delete;
    CurlPost& operator=(CurlPost&&) = delete;
    ~CurlPost() {
        curl_slist_free_all(headers_);
        if (handle_ != nullptr) {
            curl_easy_cleanup(handle_);
        }
    }

    // Has to be checked before the first post: without a handle the constructor stops early, and
    // the list is null if its last append failed.
    [[nodiscard]] bool valid() const noexcept { return handle_ != nullptr && headers_ != nullptr; }

    dvk_common::Result<void, std::string> post(const std::string& body) {
        // curl does not copy the body, so it must stay alive until curl_easy_perform returns. The
        // size is given because the body is binary and can contain zero bytes, at which curl would
        // otherwise stop.
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body.size()));
        const CURLcode code = curl_easy_perform(handle_);
        if (code != CURLE_OK) {
            return dvk_common::unexpected(std::string(curl_easy_strerror(code)));
        }
        long status = 0;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
        // A transfer that went through can still be a refusal, so only the 2xx range counts as
        // taken. Redirects end up here as well, since curl does not follow them unless told to.
        if (status < 200 || status >= 300) {
            return dvk_common::unexpected("the collector answered with HTTP status " +
                                          std::to_string(status));
        }
        return {};
    }

  private:
    static std::size_t discard(char* /*data*/, std::size_t size, std::size_t count,
                               void* /*user*/) {
        // A number smaller than what was offered would make curl abort the transfer as a write
        // error.
        return size * count;
    }

    CURL* handle_;
    curl_slist* headers_ = nullptr;
    std::string url_;
};

// Per open span: the identifiers and the events recorded inside it.
struct OpenSpan {
    std::array<std::uint8_t, 16> trace_id{};
    bool sampled = true;
    std::vector<SpanEventRecord> events;
    std::uint32_t dropped_events = 0;
};

// Keeps an entry in open_ from the first enter of a span until its close. Trace and span
// identifiers are computed from the tracing ids and three random salts drawn once per layer, so
// the same ids lead to other identifiers in another process.
class OtelLayer final : public Layer {
  public:
    explicit OtelLayer(std::shared_ptr<TracerProvider> provider) : provider_(std::move(provider)) {
        std::random_device random;
        // random_device gives 32 bits a call, so two calls fill the upper and the lower half of
        // the word.
        const auto word = [&] { return (static_cast<std::uint64_t>(random()) << 32) ^ random(); };
        trace_salt_high_ = word();
        trace_salt_low_ = word();
        span_salt_ = word();
    }

    [[nodiscard]] dvk_tracing::LevelFilter level() const noexcept override {
        // Sets no limit of its own, so what the subscriber's filter lets through reaches this
        // layer.
        return dvk_tracing::LevelFilter::Trace;
    }

    void on_event(const dvk_tracing::Event& event, const Filter& /*filter*/) override {
        // Events are exported only as part of a span, so one outside any span has nothing to be
        // attached to. Inside nested spans it goes to the innermost one.
        if (event.spans.empty()) {
            return;
        }
        const auto limit = provider_->settings().event_count_limit;
        std::lock_guard lock(mutex_);
        auto it = open_.find(event.spans.back()->id);
        if (it == open_.end() || !it->second.sampled) {
            return;
        }
        // Once the limit is reached further events are only counted: with 128, the 129th raises
        // dropped_events to 1. The count is exported with the span.
        if (it->second.events.size() >= limit) {
            ++it->second.dropped_events;
            return;
        }
        SpanEventRecord record{unix_nanos(event.time), std::string(event.message), {}};
        record.attributes.reserve(event.fields.size() + 2);
        record.attributes.emplace_back("level", std::string(dvk_tracing::to_string(event.level)));
        record.attributes.emplace_back("target", std::string(event.target));
        record.attributes.insert(record.attributes.end(), event.fields.begin(), event.fields.end());
        it->second.events.push_back(std::move(record));
    }

    void on_enter(const dvk_tracing::SpanData& span, SpanScope stack,
                  const Filter& /*filter*/) override {
        OpenSpan open;
        // The first span of the stack is the root, and a span without a stack is its own root.
        // Both the trace id and the sampling decision come from the root, so the spans of one
        // trace agree on them without looking each other up.
        const std::uint64_t root = stack.empty() ? span.id : stack.front()->id;
        put_big_endian(open.trace_id, 0, trace_salt_high_);
        put_big_endian(open.trace_id, 8, root ^ trace_salt_low_);
        open.sampled = sampled(root ^ trace_salt_low_);
        std::lock_guard lock(mutex_);
        // A span can be entered several times before it closes. try_emplace then leaves the first
        // entry alone, with the events recorded so far; an assignment would lose them.
        open_.try_emplace(span.id, std::move(open));
    }

    void on_close(const dvk_tracing::SpanData& span) override {
        OpenSpan open;
        {
            std::lock_guard lock(mutex_);
            auto it = open_.find(span.id);
            if (it == open_.end()) {
                return;  // never entered through the filters
            }
            // The entry is moved out under the lock, and the record is built and queued after the
            // lock is gone. That keeps the locked part short and means the provider's mutex is not
            // taken inside this one.
            open = std::move(it->second);
            open_.erase(it);
        }
        if (!open.sampled) {
            return;
        }
        SpanRecord record;
        record.trace_id = open.trace_id;
        record.span_id = span_id(span.id);
        // A parent id of 0 means a root span, whose record then carries no parent at all.
        if (span.parent_id != 0) {
            record.parent_span_id = span_id(span.parent_id);
        }
        record.name = span.name;
        record.start_unix_nano = unix_nanos(span.start);
        record.end_unix_nano = unix_nanos(std::chrono::system_clock::now());
        const auto limit = provider_->settings().attribute_count_limit;
        record.attributes.emplace_back("code.namespace", span.target);
        record.attributes.emplace_back("level", std::string(dvk_tracing::to_string(span.level)));
        // The two attributes added above count towards the limit. With a limit of 128 there is
        // room for 126 fields, so a span with 130 fields reports 4 dropped.
        for (const auto& field : span.fields) {
            if (record.attributes.size() < limit) {
                record.attributes.push_back(field);
            } else {
                ++record.dropped_attributes;
            }
        }
        record.events = std::move(open.events);
        record.dropped_events = open.dropped_events;
        provider_->end_span(std::move(record));
    }

  private:
    [[nodiscard]] std::array<std::uint8_t, 8> span_id(std::uint64_t id) const {
        std::array<std::uint8_t, 8> bytes{};
        const std::uint64_t value = id ^ span_salt_;
        // The XOR gives different ids different results, and the same id the same one, so a child
        // names its parent correctly without a lookup. An id equal to the salt would give all
        // zeros, which OpenTelemetry treats as invalid; the salt itself takes its place. That is
        // the value of id 0, which no parent link uses.
        put_big_endian(bytes, 0, value != 0 ? value : span_salt_);
        return bytes;
    }

    // Every span of a trace gets the decision of its root, as a parent-based
    // sampler gives.
    [[nodiscard]] bool sampled(std::uint64_t trace_low) const noexcept {
        const auto& settings = provider_->settings();
        switch (settings.sampler) {
            case Sampler::AlwaysOn:
                return true;
            case Sampler::AlwaysOff:
                return false;
            case Sampler::TraceIdRatio:
                // The shift leaves 53 bits, which a double holds exactly. With ratio 1.0 the
                // largest value, 2^53 - 1, is still below the limit of 2^53, so all pass; with 0.0
                // none does.
                return static_cast<double>(trace_low >> 11) <
                       settings.sampler_ratio * static_cast<double>(1ULL << 53);
        }
        return true;
    }

    std::shared_ptr<TracerProvider> provider_;
    std::uint64_t trace_salt_high_ = 0;
    std::uint64_t trace_salt_low_ = 0;
    std::uint64_t span_salt_ = 0;
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, OpenSpan> open_;
};

}  // namespace

dvk_common::Result<Transport, std::string> http_transport(const OtlpSettings& settings) {
    // Done before the first handle is made, since curl_easy_init would otherwise do the global
    // set-up on its own.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto post = std::make_shared<CurlPost>(settings);
    if (!post->valid()) {
        return dvk_common::unexpected(std::string("the HTTP client cannot be created"));
    }
    // std::function needs a callable it can copy, and CurlPost cannot be copied, so the copies
    // share one through the pointer. It is freed with the last of them.
    return Transport([post](const std::string& body) { return post->post(body); });
}

TracerProvider::TracerProvider(OtlpSettings settings, Transport transport, Notify notify)
    : settings_(std::move(settings)), transport_(std::move(transport)), outage_(std::move(notify)) {
    // Started in the body, when the other members are built, because run() uses them at once.
    thread_ = std::thread([this] { run(); });
}

// Destroying a thread that was not joined would terminate the program. After an earlier shutdown
// this call only returns an error, which is of no interest here.
TracerProvider::~TracerProvider() {
    (void)shutdown();
}

// Does not wait for the collector: with a full queue, or once stopping has begun, the new span is
// counted as dropped and those already queued stay.
void TracerProvider::end_span(SpanRecord span) {
    std::unique_lock lock(mutex_);
    if (stop_ || queue_.size() >= settings_.max_queue_size) {
        ++stats_.dropped;
        return;
    }
    queue_.push_back(std::move(span));
    // Equality wakes the thread once, as the queue reaches a batch, and not for each span after
    // that. No batch is missed, because run() tests the size with >= before it sleeps again.
    const bool full_batch = queue_.size() == settings_.max_export_batch_size;
    lock.unlock();
    if (full_batch) {
        wake_.notify_one();
    }
}

void TracerProvider::force_flush() {
    std::unique_lock lock(mutex_);
    if (stop_) {
        return;
    }
    // Each request takes the next number and waits until flush_done_ reaches it, so one round of
    // the export thread can answer several callers. The wait also ends on stop_, since the thread
    // may leave without handling a late request.
    const auto ticket = ++flush_requested_;
    wake_.notify_one();
    flushed_.wait(lock, [&] { return flush_done_ >= ticket || stop_; });
}

dvk_common::Result<void, std::string> TracerProvider::shutdown() {
    {
        std::lock_guard lock(mutex_);
        // A second call gets the error at once and does not wait for the first to finish.
        if (shut_down_) {
            return dvk_common::unexpected(std::string("Shutdown already invoked"));
        }
        shut_down_ = true;
        stop_ = true;
    }
    // The lock is released by now; run() needs it to empty the queue, so joining while holding it
    // would never end.
    wake_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
    // Frees callers of force_flush whose request came too late for the last round; they wake and
    // see stop_.
    flushed_.notify_all();
    return {};
}

TracerProvider::Stats TracerProvider::stats() const {
    std::lock_guard lock(mutex_);
    Stats stats = stats_;
    stats.queued = queue_.size();
    return stats;
}

void TracerProvider::run() {
    std::vector<SpanRecord> batch;
    std::unique_lock lock(mutex_);
    auto next_export = std::chrono::steady_clock::now() + settings_.schedule_delay;
    while (true) {
        // Ends after the schedule delay, or earlier for a full batch, a flush or the shutdown. The
        // mutex is given up while waiting and taken again before the predicate is tested.
        wake_.wait_until(lock, next_export, [&] {
            return stop_ || flush_done_ < flush_requested_ ||
                   queue_.size() >= settings_.max_export_batch_size;
        });
        const bool flushing = stop_ || flush_done_ < flush_requested_;
        // Read before the queue is emptied. A flush requested during the export gets a higher
        // number and so a round of its own, which also covers spans queued in the meantime.
        const auto ticket = flush_requested_;
        // A flush and the shutdown empty the queue; otherwise one batch goes
        // out. Once the collector failed a batch, a flush or the shutdown
        // drops the rest rather than waiting for it batch after batch.
        bool sent = true;
        do {
            const auto count = std::min(queue_.size(), settings_.max_export_batch_size);
            batch.clear();
            for (std::size_t i = 0; i < count; ++i) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            // A timer that runs out on an empty queue sends nothing. The lock is dropped for the
            // export, so spans can be queued while the request runs.
            if (!batch.empty()) {
                lock.unlock();
                sent = export_batch(batch);
                lock.lock();
            }
        } while (flushing && sent && !queue_.empty());
        if (flushing && !sent) {
            stats_.dropped += queue_.size();
            queue_.clear();
        }
        if (flushing) {
            flush_done_ = std::max(flush_done_, ticket);
            flushed_.notify_all();
        }
        // Stopping can begin during an ordinary export. If spans are left then, the loop goes
        // round once more, now as a flush, and leaves after that.
        if (stop_ && queue_.empty()) {
            return;
        }
        next_export = std::chrono::steady_clock::now() + settings_.schedule_delay;
    }
}

// Must be called without mutex_, which it takes itself for the counters once the transport is
// done. The notice is told under that mutex, so the notify function must not call back into the
// provider.
bool TracerProvider::export_batch(std::vector<SpanRecord>& batch) {
    const auto body = encode_export_request(settings_.resource, batch);
    auto sent = transport_(body);
    std::lock_guard lock(mutex_);
    if (sent) {
        stats_.exported += batch.size();
        outage_.recovered();
        return true;
    }
    stats_.failed += batch.size();
    outage_.failed("WARN The OpenTelemetry collector at " + settings_.endpoint +
                   " did not take the spans, they are dropped until it does: " + sent.error());
    return false;
}

std::unique_ptr<Layer> make_otel_layer(std::shared_ptr<TracerProvider> provider) {
    return std::make_unique<OtelLayer>(std::move(provider));
}

std::optional<OtelOutput> otel_layer(const Environment& environment, const Notify& notify) {
    // A value that is not text at all is left to the defaults, as if unset.
    if (auto protocol = environment("OTEL_EXPORTER_OTLP_PROTOCOL");
        protocol && *protocol != "http" && !dvk_common::find_utf8_defect(*protocol)) {
        notify("Only HTTP is supported for otel");
        return std::nullopt;
    }
    auto settings = otlp_settings(environment);
    if (!settings) {
        notify("Failed to create otel exporter: " + settings.error());
        return std::nullopt;
    }
    auto transport = http_transport(*settings);
    if (!transport) {
        notify("Failed to create otel exporter: " + transport.error());
        return std::nullopt;
    }
    // The transport is built first because the settings are moved away here; it has taken its own
    // copy of the endpoint and the headers.
    auto provider =
        std::make_shared<TracerProvider>(std::move(*settings), std::move(*transport), notify);
    return OtelOutput{make_otel_layer(provider), provider};
}

}  // namespace dvk_logger::detail
