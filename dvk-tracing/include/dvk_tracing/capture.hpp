#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dvk_tracing/filter.hpp"
#include "dvk_tracing/subscriber.hpp"

namespace dvk_tracing {

// An event as a test looks at it.
struct CapturedEvent {
    Level level;
    std::string target;
    std::string message;
    std::map<std::string, std::string> fields;  // values as their text
    std::vector<std::string> spans;             // outermost first
};

// Keeps every event in memory so that tests can look for them and wait for
// them without sleeping.
class CaptureSubscriber final : public Subscriber {
  public:
    explicit CaptureSubscriber(TargetFilter filter = {});

    [[nodiscard]] LevelFilter max_level() const noexcept override;
    [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept override;
    void on_event(const Event& event) override;

    [[nodiscard]] std::vector<CapturedEvent> events() const;
    [[nodiscard]] std::vector<CapturedEvent> find(std::string_view message) const;
    [[nodiscard]] std::size_t count(std::string_view message) const;

    // Waits until an event matches; gives it, or nothing after `timeout`.
    std::optional<CapturedEvent> wait_for(
        const std::function<bool(const CapturedEvent&)>& match,
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::optional<CapturedEvent> wait_for_message(
        std::string_view message, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void clear();

  private:
    TargetFilter filter_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CapturedEvent> events_;
};

// Installs a CaptureSubscriber for the scope and restores the previous one.
class ScopedCapture {
  public:
    explicit ScopedCapture(TargetFilter filter = {});
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    ScopedCapture(ScopedCapture&&) = delete;
    ScopedCapture& operator=(ScopedCapture&&) = delete;
    ~ScopedCapture();

    CaptureSubscriber& operator*() const noexcept { return *capture_; }
    CaptureSubscriber* operator->() const noexcept { return capture_.get(); }

  private:
    std::shared_ptr<CaptureSubscriber> capture_;
    std::shared_ptr<Subscriber> previous_;
};

}  // namespace dvk_tracing
