#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "dvk_tracing.hpp"

namespace dvk_tracing {

namespace detail {
constinit std::atomic<std::uint8_t> installed_max_level{0};
}  // namespace detail

namespace {

// The logger is the one piece of process-wide mutable state. The subscriber
// is read under a shared lock and copied out, so that a replacement never
// races with a thread that is logging (std::atomic<std::shared_ptr> does not
// order its load before a later store in libstdc++ 12), and readers do not
// wait for each other.
struct Global {
    std::shared_mutex mutex;
    std::shared_ptr<Subscriber> subscriber;  // guarded by mutex
    std::atomic<std::uint64_t> next_span_id{1};
};

Global& global() noexcept {
    static Global instance;
    return instance;
}

thread_local TaskContext thread_context;
thread_local TaskContext* current_context = nullptr;

}  // namespace

void set_subscriber(std::shared_ptr<Subscriber> subscriber) {
    const auto level =
        subscriber ? static_cast<std::uint8_t>(subscriber->max_level()) : std::uint8_t{0};
    auto& g = global();
    {
        const std::unique_lock lock(g.mutex);
        g.subscriber.swap(subscriber);
        detail::installed_max_level.store(level, std::memory_order_relaxed);
    }
    // `subscriber` holds the previous one now; it is released outside the
    // lock, since its destructor may log.
}

std::shared_ptr<Subscriber> subscriber() {
    auto& g = global();
    const std::shared_lock lock(g.mutex);
    return g.subscriber;
}

TaskContext& current_task_context() noexcept {
    return current_context != nullptr ? *current_context : thread_context;
}

ScopedTaskContext::ScopedTaskContext(TaskContext* context) noexcept : previous_(current_context) {
    current_context = context;
}

ScopedTaskContext::~ScopedTaskContext() {
    current_context = previous_;
}

namespace detail {

std::shared_ptr<Subscriber> interested_subscriber(Level level, std::string_view target) noexcept {
    auto& g = global();
    const std::shared_lock lock(g.mutex);
    if (g.subscriber && g.subscriber->enabled(level, target)) {
        return g.subscriber;
    }
    return nullptr;
}

bool subscriber_wants(Level level, std::string_view target) noexcept {
    auto& g = global();
    const std::shared_lock lock(g.mutex);
    return g.subscriber && g.subscriber->enabled(level, target);
}

void emit_to(Subscriber& subscriber, Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields) {
    const auto& spans = current_task_context().spans;
    const Event event{level,
                      target,
                      message,
                      std::span<const Field>(fields.begin(), fields.size()),
                      std::span<const std::shared_ptr<SpanData>>(spans.data(), spans.size()),
                      std::chrono::system_clock::now(),
                      std::this_thread::get_id()};
    subscriber.on_event(event);
}

}  // namespace detail

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    if (const auto current = subscriber()) {
        detail::emit_to(*current, level, target, message, fields);
    }
}

void SpanGuard::enter(Level level, std::string_view target, std::string_view name,
                      std::initializer_list<LazyField> fields) {
    const auto current = detail::interested_subscriber(level, target);
    if (!current) {
        return;
    }
    context_ = &current_task_context();
    span_ = std::make_shared<SpanData>();
    span_->id = global().next_span_id.fetch_add(1, std::memory_order_relaxed);
    span_->parent_id = context_->spans.empty() ? 0 : context_->spans.back()->id;
    span_->level = level;
    span_->target = target;
    span_->name = name;
    span_->fields.reserve(fields.size());
    for (const auto& field : fields) {
        span_->fields.push_back(field.build());
    }
    span_->start = std::chrono::system_clock::now();
    context_->spans.push_back(span_);
    current->on_enter(*span_, context_->spans);
}

void SpanGuard::leave() noexcept {
    // The guard lives in the task's frame, so the task's context is the one
    // current here even if the task has moved to another thread meanwhile.
    auto& spans = context_->spans;
    const auto current = subscriber();
    if (current) {
        current->on_exit(*span_, spans);
    }
    for (auto it = spans.end(); it != spans.begin();) {
        --it;
        if (*it == span_) {
            spans.erase(it);
            break;
        }
    }
    if (current) {
        current->on_close(*span_);
    }
}

void SpanGuard::record(LazyField field) {
    if (span_) {
        span_->fields.push_back(field.build());
    }
}

}  // namespace dvk_tracing
