#pragma once

// A peer can have the server write the same line as often as it likes: each
// connection a stranger opens in a loop, each session it never activates or
// that is refused, each request it should not have sent. Such a line is told
// once per episode: the first at once, the same line again (by its key) is
// counted until a quiet time passes without it, and then one line tells how
// many there were. A stranger so writes a line per quiet time and kind, not
// one per connection, and cannot push what the operator needs out of the
// rotated log files; a client of another remote address, whose lines have
// keys of their own, still has its first line told at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace opcua_binding::detail {

class LineEpisodes {
  public:
    using Clock = std::chrono::steady_clock;
    // Tells the end of an episode, given the number of its lines (the one
    // told at its start included).
    using TellEnd = std::function<void(std::uint64_t count)>;

    // An episode ends once `quiet` has passed without its line. At most
    // `most_open` are counted apart; the lines of any more are counted
    // together in one, which is told with the target `target`.
    LineEpisodes(std::chrono::milliseconds quiet, std::size_t most_open, std::string_view target);
    LineEpisodes(const LineEpisodes&) = delete;
    LineEpisodes& operator=(const LineEpisodes&) = delete;
    LineEpisodes(LineEpisodes&&) = delete;
    LineEpisodes& operator=(LineEpisodes&&) = delete;
    ~LineEpisodes() = default;

    // Counts a line of `key`: true when it opens an episode and is to be told
    // now. `make_end` gives what tells that episode's end; it is called only
    // then, so that a line counted in an open episode copies nothing.
    template <class MakeEnd>
    [[nodiscard]] bool opens(std::string_view key, Clock::time_point now, MakeEnd&& make_end) {
        std::unique_lock held(mutex_);
        switch (count(key, now)) {
            case Counted::InOpen:
                return false;
            case Counted::Opens:
                open_.emplace(std::string(key), Episode{1, now, std::forward<MakeEnd>(make_end)()});
                return true;
            case Counted::OpensTogether:
                held.unlock();
                tell_counted_together();
                return true;
        }
        return true;
    }

    // Ends the episodes whose line has not come for the quiet time; those of
    // more than one line tell their end. Nothing escapes: the library's
    // timer calls it.
    void end_quiet(Clock::time_point now) noexcept;
    // Ends every episode, quiet or not, as when the server stops.
    void end_all() noexcept;

    [[nodiscard]] std::chrono::milliseconds quiet() const noexcept { return quiet_; }

  private:
    struct Episode {
        std::uint64_t count = 0;
        Clock::time_point last;
        TellEnd tell_end;
    };
    enum class Counted : std::uint8_t { InOpen, Opens, OpensTogether };

    // Under the lock: where a line of `key` goes.
    Counted count(std::string_view key, Clock::time_point now) noexcept;
    void tell_counted_together() const;
    // Ends the episodes whose last line came at `last_before` or earlier.
    void end(Clock::time_point last_before) noexcept;

    const std::chrono::milliseconds quiet_;
    const std::size_t most_open_;
    const std::string_view target_;
    std::mutex mutex_;
    std::map<std::string, Episode, std::less<>> open_;
    // The lines of keys past `most_open_`, whatever their key.
    Episode together_;
};

}  // namespace opcua_binding::detail
