#include <atomic>
#include <vector>

#include "dvk_tracing.hpp"

namespace dvk_tracing {
namespace {

// The logger is the one piece of process-wide mutable state.
struct Global {
    std::atomic<std::shared_ptr<Subscriber>> subscriber;
    std::atomic<std::uint8_t> max_level{0};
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
    auto level = subscriber ? static_cast<std::uint8_t>(subscriber->max_level()) : std::uint8_t{0};
    global().subscriber.store(std::move(subscriber));
    global().max_level.store(level, std::memory_order_release);
}

std::shared_ptr<Subscriber> subscriber() {
    return global().subscriber.load();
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

bool enabled(Level level, std::string_view target) noexcept {
    if (static_cast<std::uint8_t>(level) > global().max_level.load(std::memory_order_acquire)) {
        return false;
    }
    auto current = global().subscriber.load();
    return current && current->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    auto current = global().subscriber.load();
    if (!current) {
        return;
    }
    const auto& spans = current_task_context().spans;
    Event event{level,
                target,
                message,
                std::span<const Field>(fields.begin(), fields.size()),
                std::span<const std::shared_ptr<SpanData>>(spans.data(), spans.size()),
                std::chrono::system_clock::now(),
                std::this_thread::get_id()};
    current->on_event(event);
}

SpanGuard::SpanGuard(Level level, std::string_view target, std::string_view name,
                     std::initializer_list<Field> fields) {
    if (!enabled(level, target)) {
        return;
    }
    context_ = &current_task_context();
    span_ = std::make_shared<SpanData>();
    span_->id = global().next_span_id.fetch_add(1, std::memory_order_relaxed);
    span_->parent_id = context_->spans.empty() ? 0 : context_->spans.back()->id;
    span_->level = level;
    span_->target = target;
    span_->name = name;
    span_->fields.assign(fields.begin(), fields.end());
    span_->start = std::chrono::system_clock::now();
    context_->spans.push_back(span_);
    if (auto current = global().subscriber.load()) {
        current->on_enter(*span_, context_->spans);
    }
}

SpanGuard::~SpanGuard() {
    if (!span_) {
        return;
    }
    // The guard lives in the task's frame, so the task's context is the one
    // current here even if the task has moved to another thread meanwhile.
    auto& spans = context_->spans;
    auto current = global().subscriber.load();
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

void SpanGuard::record(Field field) {
    if (span_) {
        span_->fields.push_back(std::move(field));
    }
}

}  // namespace dvk_tracing
