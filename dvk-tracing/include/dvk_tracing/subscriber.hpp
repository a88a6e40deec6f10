#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dvk_tracing/field.hpp"
#include "dvk_tracing/level.hpp"

namespace dvk_tracing {

// A span: a named stretch of work (usually one message handler) that the
// events inside it are attributed to.
struct SpanData {
    std::uint64_t id = 0;
    std::uint64_t parent_id = 0;  // 0: a root span
    Level level = Level::Info;
    std::string target;
    std::string name;
    std::vector<Field> fields;
    std::chrono::system_clock::time_point start;
};

using SpanStack = std::vector<std::shared_ptr<SpanData>>;

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    // The spans the event lies in, from the outermost to the innermost.
    std::span<const std::shared_ptr<SpanData>> spans;
    std::chrono::system_clock::time_point time;
    std::thread::id thread;
};

// Where events and spans go. Installed once per process; called from every
// thread, so implementations synchronise themselves.
class Subscriber {
  public:
    Subscriber() = default;
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;
    Subscriber(Subscriber&&) = delete;
    Subscriber& operator=(Subscriber&&) = delete;
    virtual ~Subscriber() = default;

    // The most verbose level any output of this subscriber may want; lets
    // `enabled` reject most events with one atomic load.
    [[nodiscard]] virtual LevelFilter max_level() const noexcept = 0;
    // Called under the lock that guards the installed subscriber: it must not
    // log nor install a subscriber.
    [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
    virtual void on_event(const Event& event) = 0;
    // `stack` holds the entered span as its last element.
    virtual void on_enter(const SpanData& /*span*/,
                          std::span<const std::shared_ptr<SpanData>> /*stack*/) {}
    virtual void on_exit(const SpanData& /*span*/,
                         std::span<const std::shared_ptr<SpanData>> /*stack*/) {}
    virtual void on_close(const SpanData& /*span*/) {}
};

// Installs the process-wide subscriber (replacing any earlier one); nullptr
// removes it, after which events are dropped.
void set_subscriber(std::shared_ptr<Subscriber> subscriber);
[[nodiscard]] std::shared_ptr<Subscriber> subscriber();

}  // namespace dvk_tracing
