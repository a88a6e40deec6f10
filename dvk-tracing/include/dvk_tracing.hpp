#pragma once

// The structured tracing front end: events with a level, a target (the module
// path), a message and named fields, inside spans that follow their task
// across threads.
//
//     DVK_ERROR("dvk_actors::message", "Failed message processing", {"errors", text});
//     dvk_tracing::SpanGuard span(Level::Debug, "vantic_core_job::job_manager", "on_create_job");
//
// A disabled event costs one atomic load and a comparison: its message and
// field expressions are not evaluated. A disabled span evaluates its field
// expressions (they are plain references as a rule) but turns none of them
// into text.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "dvk_tracing/field.hpp"
#include "dvk_tracing/level.hpp"
#include "dvk_tracing/subscriber.hpp"
#include "dvk_tracing/task_context.hpp"

namespace dvk_tracing {

namespace detail {
// The most verbose level the installed subscriber may want (0: none
// installed). Read without ordering: it only lets most events be rejected
// early; the subscriber itself is read under its lock.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): part of the logger
extern constinit std::atomic<std::uint8_t> installed_max_level;

[[nodiscard]] inline bool may_be_enabled(Level level) noexcept {
    return static_cast<std::uint8_t>(level) <= installed_max_level.load(std::memory_order_relaxed);
}

// The installed subscriber if it wants an event of this level and target.
[[nodiscard]] std::shared_ptr<Subscriber> interested_subscriber(Level level,
                                                                std::string_view target) noexcept;
// Whether the installed subscriber wants it; copies nothing.
[[nodiscard]] bool subscriber_wants(Level level, std::string_view target) noexcept;

void emit_to(Subscriber& subscriber, Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields);
}  // namespace detail

// Whether an event of this level and target would reach any output.
[[nodiscard]] inline bool enabled(Level level, std::string_view target) noexcept {
    return detail::may_be_enabled(level) && detail::subscriber_wants(level, target);
}

// Hands an event to the installed subscriber, whatever its level.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Creates a span and enters it in the current task for its lifetime. A span
// whose level and target are disabled costs one check and records nothing.
class SpanGuard {
  public:
    // The level check is inline, so that a span filtered out by its level
    // costs no call.
    SpanGuard(Level level, std::string_view target, std::string_view name,
              std::initializer_list<LazyField> fields = {}) {
        if (detail::may_be_enabled(level)) {
            enter(level, target, name, fields);
        }
    }
    SpanGuard(const SpanGuard&) = delete;
    SpanGuard& operator=(const SpanGuard&) = delete;
    SpanGuard(SpanGuard&&) = delete;
    SpanGuard& operator=(SpanGuard&&) = delete;
    ~SpanGuard() {
        if (span_) {
            leave();
        }
    }

    // Adds a field to the span after its creation.
    void record(LazyField field);

  private:
    void enter(Level level, std::string_view target, std::string_view name,
               std::initializer_list<LazyField> fields);
    void leave() noexcept;

    std::shared_ptr<SpanData> span_;
    TaskContext* context_ = nullptr;
};

}  // namespace dvk_tracing

#define DVK_EVENT(level, target, message, ...)                                                 \
    do {                                                                                       \
        if (::dvk_tracing::detail::may_be_enabled(level)) {                                    \
            if (const auto dvk_subscriber_ =                                                   \
                    ::dvk_tracing::detail::interested_subscriber((level), (target))) {         \
                ::dvk_tracing::detail::emit_to(*dvk_subscriber_, (level), (target), (message), \
                                               {__VA_ARGS__});                                 \
            }                                                                                  \
        }                                                                                      \
    } while (false)

#define DVK_TRACE(target, message, ...) \
    DVK_EVENT(::dvk_tracing::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define DVK_DEBUG(target, message, ...) \
    DVK_EVENT(::dvk_tracing::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define DVK_INFO(target, message, ...) \
    DVK_EVENT(::dvk_tracing::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define DVK_WARN(target, message, ...) \
    DVK_EVENT(::dvk_tracing::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define DVK_ERROR(target, message, ...) \
    DVK_EVENT(::dvk_tracing::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
