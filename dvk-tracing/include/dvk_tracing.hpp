#pragma once

// The structured tracing front end: events with a level, a target (the module
// path), a message and named fields, inside spans that follow their task
// across threads.
//
//     DVK_ERROR("dvk_actors::message", "Failed message processing", {"errors", text});
//     dvk_tracing::SpanGuard span(Level::Debug, "vantic_core_job::job_manager", "on_create_job");
//
// The field expressions are evaluated only when the event is enabled.

#include <initializer_list>
#include <string_view>

#include "dvk_tracing/field.hpp"
#include "dvk_tracing/level.hpp"
#include "dvk_tracing/subscriber.hpp"
#include "dvk_tracing/task_context.hpp"

namespace dvk_tracing {

// Whether an event of this level and target would reach any output.
[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Creates a span and enters it in the current task for its lifetime. A span
// whose level and target are disabled costs one check and records nothing.
class SpanGuard {
  public:
    SpanGuard(Level level, std::string_view target, std::string_view name,
              std::initializer_list<Field> fields = {});
    SpanGuard(const SpanGuard&) = delete;
    SpanGuard& operator=(const SpanGuard&) = delete;
    SpanGuard(SpanGuard&&) = delete;
    SpanGuard& operator=(SpanGuard&&) = delete;
    ~SpanGuard();

    // Adds a field to the span after its creation.
    void record(Field field);

  private:
    std::shared_ptr<SpanData> span_;
    TaskContext* context_ = nullptr;
};

}  // namespace dvk_tracing

#define DVK_EVENT(level, target, message, ...)                                \
    do {                                                                      \
        if (::dvk_tracing::enabled((level), (target))) {                      \
            ::dvk_tracing::emit((level), (target), (message), {__VA_ARGS__}); \
        }                                                                     \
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
