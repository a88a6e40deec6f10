/*
 * Stores copies of events in memory and lets tests query them or block until one arrives. Logging
 * threads append through on_event and signal a condition variable; queries and waiters read the
 * same vector under the same mutex. Results are returned by value, so they stay valid after later
 * events or a clear.
 */
#include "dvk_tracing/capture.hpp"

#include <algorithm>

#include "dvk_tracing.hpp"

namespace dvk_tracing {

CaptureSubscriber::CaptureSubscriber(TargetFilter filter) : filter_(std::move(filter)) {}

LevelFilter CaptureSubscriber::max_level() const noexcept {
    return filter_.max_level();
}

bool CaptureSubscriber::enabled(Level level, std::string_view target) const noexcept {
    return filter_.enabled(level, target);
}

void CaptureSubscriber::on_event(const Event& event) {
    // The event holds only views of the caller's data, so what is kept is copied here, before the
    // lock is taken.
    CapturedEvent captured{
        event.level, std::string(event.target), std::string(event.message), {}, {}};
    for (const auto& field : event.fields) {
        // When a field name occurs twice, the later value wins.
        captured.fields.insert_or_assign(field.name, to_string(field.value));
    }
    for (const auto& span : event.spans) {
        captured.spans.push_back(span->name);
    }
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(captured));
    }
    changed_.notify_all();
}

std::vector<CapturedEvent> CaptureSubscriber::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<CapturedEvent> CaptureSubscriber::find(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<CapturedEvent> found;
    std::copy_if(events_.begin(), events_.end(), std::back_inserter(found),
                 [&](const CapturedEvent& e) { return e.message == message; });
    return found;
}

std::size_t CaptureSubscriber::count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(),
                      [&](const CapturedEvent& e) { return e.message == message; }));
}

std::optional<CapturedEvent> CaptureSubscriber::wait_for(
    const std::function<bool(const CapturedEvent&)>& match, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<CapturedEvent> found;
    // The predicate runs before the first wait, so an event captured earlier matches at once.
    // `match` is called with the mutex held and must not call back into this subscriber.
    changed_.wait_for(lock, timeout, [&] {
        auto it = std::find_if(events_.begin(), events_.end(), match);
        if (it != events_.end()) {
            found = *it;
            return true;
        }
        return false;
    });
    return found;
}

std::optional<CapturedEvent> CaptureSubscriber::wait_for_message(
    std::string_view message, std::chrono::milliseconds timeout) {
    return wait_for([&](const CapturedEvent& e) { return e.message == message; }, timeout);
}

void CaptureSubscriber::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

ScopedCapture::ScopedCapture(TargetFilter filter)
    : capture_(std::make_shared<CaptureSubscriber>(std::move(filter))), previous_(subscriber()) {
    set_subscriber(capture_);
}

ScopedCapture::~ScopedCapture() {
    // A thread that copied the subscriber pointer earlier may still deliver to the capture after
    // this swap; its shared ownership keeps the object alive.
    set_subscriber(previous_);
}

}  // namespace dvk_tracing
