/*
 * Counts repeated log lines per key and reports the number when an episode ends. count() only
 * classifies a line; opens() calls it under the lock and inserts the new entry itself. Both ending
 * calls go through end(), which collects under the lock and logs after releasing it.
 */
#include "line_episodes.hpp"

#include "dvk_tracing.hpp"

namespace opcua_binding::detail {

LineEpisodes::LineEpisodes(std::chrono::milliseconds quiet, std::size_t most_open,
                           std::string_view target)
    : quiet_(quiet), most_open_(most_open), target_(target) {}

LineEpisodes::Counted LineEpisodes::count(std::string_view key, Clock::time_point now) noexcept {
    if (const auto open = open_.find(key); open != open_.end()) {
        ++open->second.count;
        open->second.last = now;
        return Counted::InOpen;
    }
    // With a limit of 2 and two keys open, a third key is not stored but joins together_ until an
    // ending frees a place.
    if (open_.size() < most_open_) {
        return Counted::Opens;
    }
    together_.last = now;
    // The first line sees 0 and opens the shared episode; later ones see 1 or more.
    return together_.count++ == 0 ? Counted::OpensTogether : Counted::InOpen;
}

void LineEpisodes::tell_counted_together() const {
    DVK_WARN(target_,
             "More kinds of repeated lines than are counted apart; counting the others together",
             {"counted_apart", most_open_});
}

void LineEpisodes::end_quiet(Clock::time_point now) noexcept {
    end(now - quiet_);
}

void LineEpisodes::end_all() noexcept {
    // No time point is later than max(), so no entry is kept.
    end(Clock::time_point::max());
}

void LineEpisodes::end(Clock::time_point last_before) noexcept {
    std::vector<std::pair<TellEnd, std::uint64_t>> ended;
    std::uint64_t together = 0;
    try {
        const std::lock_guard held(mutex_);
        for (auto open = open_.begin(); open != open_.end();) {
            if (open->second.last > last_before) {
                ++open;
                continue;
            }
            // A count of 1 was already told by its first line, so it ends silently.
            if (open->second.count > 1) {
                ended.emplace_back(std::move(open->second.tell_end), open->second.count);
            }
            open = open_.erase(open);
        }
        if (together_.count != 0 && together_.last <= last_before) {
            // Back to 0, so the next line past the limit opens a new shared episode.
            together = std::exchange(together_.count, 0);
        }
    } catch (...) {
        // Out of memory for the list: the episodes taken so far are told,
        // the rest end on a later call.
    }
    for (const auto& [tell_end, count] : ended) {
        try {
            tell_end(count);
        } catch (...) {
            // A line that cannot be written is lost, not the server.
        }
    }
    if (together != 0) {
        try {
            DVK_INFO(target_, "Episode of repeated lines counted together ended",
                     {"count", together});
        } catch (...) {
            // As above.
        }
    }
}

}  // namespace opcua_binding::detail
