#pragma once

// Messages of the logging outputs about themselves. No logger can report
// them, so they go to standard error as single lines; an output that keeps
// failing says so once per outage, not once per line.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace dvk_logger::detail {

using Notify = std::function<void(std::string_view line)>;

// Writes the line and a line end to standard error in one call.
void write_to_stderr(std::string_view line) noexcept;

class OutageNotice {
  public:
    explicit OutageNotice(Notify notify) : notify_(std::move(notify)) {}

    // Tells `text` unless this outage was told already.
    void failed(std::string_view text) {
        if (!down_.exchange(true, std::memory_order_relaxed) && notify_) {
            notify_(text);
        }
    }
    void recovered() noexcept {
        if (down_.load(std::memory_order_relaxed)) {
            down_.store(false, std::memory_order_relaxed);
        }
    }
    // The same, and tells the end of an outage that was told with the text
    // `over()` makes, which costs nothing while there is none.
    template <class Text>
    void recovered(const Text& over) {
        if (down_.load(std::memory_order_relaxed)) {
            down_.store(false, std::memory_order_relaxed);
            if (notify_) {
                notify_(over());
            }
        }
    }

  private:
    Notify notify_;
    std::atomic<bool> down_{false};
};

}  // namespace dvk_logger::detail
