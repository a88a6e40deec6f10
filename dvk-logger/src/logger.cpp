/*
 * Turns a configuration into a subscriber and the guard that ends its outputs. build_subscriber
 * makes one layer per usable output, and init installs the result for the process. A record passes
 * the shared filter first and then the level of each layer; a text layer formats it into one line
 * and hands that to its sink. The file writer and the tracer provider are shared between their
 * layer and the guard, so releasing the guard shuts them down while the subscriber may still hold
 * them.
 */
#include "dvk_logger/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "file_writer.hpp"
#include "format.hpp"
#include "layer.hpp"
#include "notice.hpp"
#include "otel.hpp"
#include "process.hpp"

namespace dvk_logger {
namespace detail {
namespace {

using dvk_tracing::Level;
using dvk_tracing::LevelFilter;

// Takes one finished line at a time. FormatLayer calls write without holding a lock, so keeping
// the lines of different threads apart is left to the sink.
class LineSink {
  public:
    LineSink() = default;
    LineSink(const LineSink&) = delete;
    LineSink& operator=(const LineSink&) = delete;
    LineSink(LineSink&&) = delete;
    LineSink& operator=(LineSink&&) = delete;
    virtual ~LineSink() = default;
    virtual void write(std::string_view line) = 0;
};

// Standard output, one write per line; a failing write loses its line.
class ConsoleSink final : public LineSink {
  public:
    ConsoleSink(int fd, Notify notify) : fd_(fd), failure_(std::move(notify)) {}

    // The mutex is held until the whole line is out, so a line the system takes in pieces is not
    // mixed with one from another thread. The outage notice goes out under the same mutex, so the
    // notify function must not log back into this sink.
    void write(std::string_view line) override {
        std::lock_guard lock(mutex_);
        while (!line.empty()) {
            const ssize_t n = ::write(fd_, line.data(), line.size());
            // A signal came in before a byte was written, so the same piece is tried again and no
            // outage is told.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A return of 0 sets no errno, so EIO stands in for it in the message. Giving up here
            // also keeps a write that makes no progress from looping forever.
            if (n <= 0) {
                failure_.failed(
                    "Failed to write a log line to the console: " +
                    std::error_code(n < 0 ? errno : EIO, std::generic_category()).message());
                return;
            }
            // A write may take only part of the line: of 100 bytes with 60 taken, the next round
            // sends the other 40.
            line.remove_prefix(static_cast<std::size_t>(n));
        }
        failure_.recovered();
    }

  private:
    int fd_;
    std::mutex mutex_;
    OutageNotice failure_;
};

// Shares the writer with the LoggerGuard, which can shut it down while this sink lives on. The
// shared pointer keeps the object valid for later calls.
class FileSink final : public LineSink {
  public:
    explicit FileSink(std::shared_ptr<RotatingFileWriter> writer) : writer_(std::move(writer)) {}
    void write(std::string_view line) override { writer_->write(line); }

  private:
    std::shared_ptr<RotatingFileWriter> writer_;
};

// Console and file output: one formatted line per event, and a line for
// entering and leaving a span.
class FormatLayer final : public Layer {
  public:
    FormatLayer(LineOptions options, LevelFilter level, std::unique_ptr<LineSink> sink)
        : options_(options), level_(level), sink_(std::move(sink)) {}

    [[nodiscard]] LevelFilter level() const noexcept override { return level_; }

    void on_event(const dvk_tracing::Event& event, const Filter& filter) override {
        // The thread number is asked for only if the line shows it; 0 fills the place otherwise.
        write({event.level, event.target, event.message, event.fields, event.spans, event.time,
               options_.thread_id ? current_thread_number() : 0},
              filter);
    }
    void on_enter(const dvk_tracing::SpanData& span, SpanScope stack,
                  const Filter& filter) override {
        span_line(span, stack, filter, "enter");
    }
    void on_exit(const dvk_tracing::SpanData& span, SpanScope stack,
                 const Filter& filter) override {
        span_line(span, stack, filter, "exit");
    }

  private:
    void span_line(const dvk_tracing::SpanData& span, SpanScope stack, const Filter& filter,
                   std::string_view message) {
        // Entering and leaving have no time of their own in the span data, so the clock is read
        // here. The field list stays empty and the message is just the word for the change.
        write({span.level,
               span.target,
               message,
               {},
               stack,
               std::chrono::system_clock::now(),
               options_.thread_id ? current_thread_number() : 0},
              filter);
    }

    void write(const LineEvent& event, const Filter& filter) {
        // Formatted into the thread's own buffer and handed over in one write.
        thread_local std::string line;
        // clear keeps the capacity, so once the buffer has grown, later lines on this thread
        // seldom allocate. The text layers of one thread share this buffer and use it one after
        // the other, so a sink must be done with the view when its write returns.
        line.clear();
        // The filter is passed on only if it has directives that name spans; a null pointer tells
        // the formatter that there are none to consider.
        format_line(line, options_, event, level_,
                    filter.has_span_directives() ? &filter : nullptr);
        sink_->write(line);
    }

    LineOptions options_;
    LevelFilter level_;
    std::unique_ptr<LineSink> sink_;
};

// Decides in two steps: `enabled` looks at level and target alone, and the callbacks then apply
// the directives that depend on spans. The filter and the list of layers stay unchanged after
// construction, so the callbacks read them without a lock.
class LoggerSubscriber final : public dvk_tracing::Subscriber {
  public:
    LoggerSubscriber(Filter filter, std::vector<std::unique_ptr<Layer>> layers)
        : filter_(std::move(filter)), layers_(std::move(layers)) {
        // The limit is the most verbose layer, cut down by the filter. With a console at Info, a
        // file at Debug and a filter that allows Trace, it is Debug; with a filter that stops at
        // Warn, it is Warn. Without layers it stays Off. The loop reads the member because the
        // parameter has been moved from.
        LevelFilter outputs = LevelFilter::Off;
        for (const auto& layer : layers_) {
            outputs = std::max(outputs, layer->level());
        }
        max_level_ = std::min(outputs, filter_.max_level());
    }

    [[nodiscard]] LevelFilter max_level() const noexcept override { return max_level_; }

    [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept override {
        return admits(max_level_, level) && filter_.may_enable(level, target);
    }

    void on_event(const dvk_tracing::Event& event) override {
        // Without span directives nothing is checked again, so the answer `enabled` gave for this
        // level and target is taken as final. With them, the spans around the event can still turn
        // it away.
        if (filter_.has_span_directives() &&
            !filter_.enabled(event.level, event.target, event.spans)) {
            return;
        }
        for (const auto& layer : layers_) {
            if (admits(layer->level(), event.level)) {
                layer->on_event(event, filter_);
            }
        }
    }

    void on_enter(const dvk_tracing::SpanData& span, SpanScope stack) override {
        if (passes(span, stack)) {
            for (const auto& layer : layers_) {
                if (admits(layer->level(), span.level)) {
                    layer->on_enter(span, stack, filter_);
                }
            }
        }
    }

    void on_exit(const dvk_tracing::SpanData& span, SpanScope stack) override {
        if (passes(span, stack)) {
            for (const auto& layer : layers_) {
                if (admits(layer->level(), span.level)) {
                    layer->on_exit(span, stack, filter_);
                }
            }
        }
    }

    // Sent on without any filter, so a layer that keeps state per span can let go of it. A layer
    // must therefore accept the close of a span whose enter it was not given.
    void on_close(const dvk_tracing::SpanData& span) override {
        for (const auto& layer : layers_) {
            layer->on_close(span);
        }
    }

  private:
    // Spans get through `enabled` before their names are known; the
    // directives that name spans decide here.
    [[nodiscard]] bool passes(const dvk_tracing::SpanData& span, SpanScope stack) const noexcept {
        // The last entry of the stack is taken as the span itself and cut off, so the filter sees
        // only the spans around it: for root, request, query it gets root, request. An empty stack
        // is passed as it is, since size() - 1 would wrap around.
        return !filter_.has_span_directives() ||
               filter_.span_enabled(span, stack.empty() ? stack : stack.first(stack.size() - 1));
    }

    Filter filter_;
    std::vector<std::unique_ptr<Layer>> layers_;
    LevelFilter max_level_ = LevelFilter::Off;
};

// Gives the fallback filter both when no text is configured and when parse_filter rejects the
// text, so a bad filter does not stop the set-up.
Filter build_filter(const std::optional<std::string>& global_filter) {
    if (global_filter) {
        if (auto parsed = parse_filter(*global_filter)) {
            return std::move(*parsed);
        }
    }
    return fallback_filter();
}

}  // namespace
}  // namespace detail

LoggerGuard::LoggerGuard(std::shared_ptr<detail::RotatingFileWriter> file,
                         std::shared_ptr<detail::TracerProvider> tracer_provider)
    : file_(std::move(file)), tracer_provider_(std::move(tracer_provider)) {}

LoggerGuard& LoggerGuard::operator=(LoggerGuard&& other) noexcept {
    // Without this check, assigning a guard to itself would shut its outputs down. The outputs
    // held so far are released first, since replacing the pointers alone would skip their explicit
    // shutdown.
    if (this != &other) {
        release();
        file_ = std::move(other.file_);
        tracer_provider_ = std::move(other.tracer_provider_);
    }
    return *this;
}

LoggerGuard::~LoggerGuard() {
    release();
}

// Shuts down explicitly instead of relying on the last reference, because the layers hold
// references too. The pointers are reset afterwards, so a second release does nothing, and neither
// does the destructor of a guard that was moved from. The provider's shutdown joins its export
// thread and can take as long as a running request.
void LoggerGuard::release() noexcept {
    if (file_) {
        file_->shutdown();
        file_.reset();
    }
    if (tracer_provider_) {
        if (auto done = tracer_provider_->shutdown(); !done) {
            detail::write_to_stderr("Failed shutting down tracer provider: " + done.error());
        }
        tracer_provider_.reset();
    }
}

// Ends the guard on a thread of its own and waits for it no longer than `bound`. False means
// either that the time ran out, with the guard already taken and its release still going on, or
// that an exception came up, such as when no thread could be started.
bool release_within(LoggerGuard& guard, std::chrono::milliseconds bound) noexcept {
    try {
        // Handed over once the thread runs, so that a thread that cannot be
        // started leaves the guard where it was.
        std::promise<LoggerGuard> handed;
        std::promise<void> released;
        auto done = released.get_future();
        std::thread([taken = handed.get_future(), released = std::move(released)]() mutable {
            { const LoggerGuard ending = taken.get(); }
            // Set only after the block above has destroyed the guard, so a ready future means that
            // the outputs are shut down. The thread is detached because joining it would wait past
            // the bound.
            released.set_value();
        }).detach();
        handed.set_value(std::move(guard));
        return done.wait_for(bound) == std::future_status::ready;
    } catch (const std::exception&) {
        return false;
    }
}

SetUpContext process_context() {
    return {detail::program_name(), detail::process_environment(), detail::write_to_stderr, 1,
            std::nullopt};
}

// An output that is off or cannot be set up is left out and the others are still built, so a
// failure here costs one output and not the logging.
SetUp build_subscriber(Config config, const SetUpContext& context) {
    using dvk_tracing::LevelFilter;
    std::vector<std::unique_ptr<detail::Layer>> layers;
    if (config.console.level != LevelFilter::Off) {
        const bool terminal = context.console_is_terminal.value_or(::isatty(2) == 1);
        const bool colour =
            detail::colour_depth(terminal, context.environment) >= detail::ColourDepth::Ansi256;
        layers.push_back(std::make_unique<detail::FormatLayer>(
            detail::LineOptions{!config.console.without_time, true, colour}, config.console.level,
            std::make_unique<detail::ConsoleSink>(context.console_fd, context.notify)));
    }
    std::shared_ptr<detail::RotatingFileWriter> writer;
    if (config.file && config.file->level != LevelFilter::Off) {
        auto opened = detail::RotatingFileWriter::open(
            {config.file->directory, context.program_name, config.file->max_size,
             config.file->max_files_kept, context.notify});
        if (opened) {
            // The sink gets a copy of this pointer and the guard takes the original below, so both
            // refer to the same writer.
            writer = std::move(*opened);
            layers.push_back(std::make_unique<detail::FormatLayer>(
                detail::LineOptions{true, false, false}, config.file->level,
                std::make_unique<detail::FileSink>(writer)));
        } else {
            context.notify("Failed to create log files: " + to_string(opened.error()));
            context.notify("Log-to-file is turned off");
        }
    }
    std::shared_ptr<detail::TracerProvider> provider;
    if (config.otel.enabled) {
        if (auto otel = detail::otel_layer(context.environment, context.notify)) {
            provider = otel->provider;
            layers.push_back(std::move(otel->layer));
        }
    }
    SetUp set_up;
    set_up.subscriber = std::make_shared<detail::LoggerSubscriber>(
        detail::build_filter(config.global_filter), std::move(layers));
    // Only the file and the export need an orderly end. The console writes each line directly, so
    // a set-up with the console alone returns no guard.
    if (writer || provider) {
        set_up.guard.emplace(std::move(writer), std::move(provider));
    }
    return set_up;
}

// The caller has to keep the returned guard for as long as it logs: dropping the result destroys
// the guard and shuts down the file and the export at once.
std::optional<LoggerGuard> init(Config config) {
    static std::atomic<bool> called{false};
    // The exchange lets one caller through even if two threads arrive together. A second call, or
    // a subscriber set by other means, ends the process with status 101; _Exit runs no destructors
    // and no exit handlers.
    if (called.exchange(true) || dvk_tracing::subscriber()) {
        detail::write_to_stderr("setting default subscriber failed");
        std::_Exit(101);
    }
    auto set_up = build_subscriber(std::move(config), process_context());
    dvk_tracing::set_subscriber(std::move(set_up.subscriber));
    return std::move(set_up.guard);
}

}  // namespace dvk_logger
