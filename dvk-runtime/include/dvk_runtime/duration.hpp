/*
 * Stores a length of time that is never negative as a pair of integers, and converts it to and
 * from plain unit counts and std::chrono durations. Factories split their input into seconds and a
 * remainder, and the two-argument constructor brings each pair into one normal form, on which
 * comparison and arithmetic depend. The objects are small values with no shared state, so calls
 * need no particular order.
 */
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace dvk_runtime {

// A span of time as whole seconds and the nanoseconds below one second, wide
// enough for any period given in 64-bit milliseconds (std::chrono's signed
// nanoseconds end after 292 years). Arithmetic saturates instead of wrapping.
class Duration {
  public:
    static constexpr std::uint32_t nanos_per_second = 1'000'000'000;

    constexpr Duration() = default;
    // Carries whole seconds out of `nanos`, so that `nanos_` stays below one second: (1,
    // 2'500'000'000) becomes 3 s and 500'000'000 ns.
    constexpr Duration(std::uint64_t seconds, std::uint32_t nanos)
        : seconds_(seconds + nanos / nanos_per_second), nanos_(nanos % nanos_per_second) {}

    static constexpr Duration zero() { return {}; }
    static constexpr Duration max() {
        return Duration(std::numeric_limits<std::uint64_t>::max(), nanos_per_second - 1);
    }
    static constexpr Duration from_secs(std::uint64_t seconds) { return {seconds, 0}; }
    static constexpr Duration from_millis(std::uint64_t millis) {
        return {millis / 1000, static_cast<std::uint32_t>(millis % 1000) * 1'000'000U};
    }
    static constexpr Duration from_micros(std::uint64_t micros) {
        return {micros / 1'000'000, static_cast<std::uint32_t>(micros % 1'000'000) * 1000U};
    }
    static constexpr Duration from_nanos(std::uint64_t nanos) {
        return {nanos / nanos_per_second, static_cast<std::uint32_t>(nanos % nanos_per_second)};
    }
    template <class Rep, class Period>
    static constexpr Duration from_chrono(std::chrono::duration<Rep, Period> d) {
        // Negative spans become zero here, before the casts to unsigned below could turn them into
        // huge values.
        if (d <= d.zero()) {
            return {};
        }
        // The cast truncates, so the rest is below one second and fits 32 bits: 1500 ms gives 1 s
        // and 500'000'000 ns.
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
        return {static_cast<std::uint64_t>(secs.count()),
                static_cast<std::uint32_t>(nanos.count())};
    }

    [[nodiscard]] constexpr std::uint64_t seconds() const { return seconds_; }
    [[nodiscard]] constexpr std::uint32_t subsec_nanos() const { return nanos_; }
    [[nodiscard]] constexpr bool is_zero() const { return seconds_ == 0 && nanos_ == 0; }

    // Whole nanoseconds, saturating at the largest 64-bit count.
    [[nodiscard]] constexpr std::uint64_t as_nanos_saturating() const {
        constexpr auto limit = std::numeric_limits<std::uint64_t>::max();
        // Dividing the limit keeps the test itself from overflowing. With `nanos_` at 0, up to
        // 18'446'744'073 seconds pass.
        if (seconds_ > (limit - nanos_) / nanos_per_second) {
            return limit;
        }
        return seconds_ * nanos_per_second + nanos_;
    }
    [[nodiscard]] constexpr std::uint64_t as_millis_saturating() const {
        constexpr auto limit = std::numeric_limits<std::uint64_t>::max();
        if (seconds_ > limit / 1000) {
            return limit;
        }
        return seconds_ * 1000 + nanos_ / 1'000'000;
    }

    // As std::chrono nanoseconds, saturating at the largest representable value.
    [[nodiscard]] constexpr std::chrono::nanoseconds to_chrono() const {
        constexpr auto limit = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count());
        auto nanos = as_nanos_saturating();
        // Clamped while still unsigned, as a count above the signed limit would turn negative in
        // the cast.
        return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos > limit ? limit : nanos));
    }

    friend constexpr Duration operator+(Duration a, Duration b) {
        constexpr auto limit = std::numeric_limits<std::uint64_t>::max();
        // Both parts are below one second, so the sum stays under 2'000'000'000: it fits 32 bits
        // and carries at most 1.
        std::uint32_t nanos = a.nanos_ + b.nanos_;
        std::uint64_t carry = nanos >= nanos_per_second ? 1 : 0;
        nanos %= nanos_per_second;
        // The second test runs only once the first has shown that the seconds add up without
        // wrapping.
        if (a.seconds_ > limit - b.seconds_ || a.seconds_ + b.seconds_ > limit - carry) {
            return max();
        }
        return {a.seconds_ + b.seconds_ + carry, nanos};
    }
    // Difference, or zero when b is the longer one.
    friend constexpr Duration operator-(Duration a, Duration b) {
        if (a <= b) {
            return {};
        }
        if (a.nanos_ >= b.nanos_) {
            return {a.seconds_ - b.seconds_, a.nanos_ - b.nanos_};
        }
        // Borrows one second: 3.2 s - 1.5 s gives 1 s and 700'000'000 ns. As a > b with fewer
        // nanoseconds, a has at least one more second, so the seconds cannot wrap.
        return {a.seconds_ - b.seconds_ - 1, a.nanos_ + nanos_per_second - b.nanos_};
    }

    // Compares members in declaration order, so `seconds_` must stay declared before `nanos_`.
    friend constexpr auto operator<=>(const Duration&,
                                      const Duration&) = default;  // NOLINT(modernize-use-nullptr)

  private:
    std::uint64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
};

// "1.5s", "250ms", "10µs"-like text for logs and test messages.
std::string to_string(Duration duration);
std::ostream& operator<<(std::ostream& out, Duration duration);

// The point `d` after `t`, saturating at the clock's last representable point.
std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point t,
                                                     Duration d);

}  // namespace dvk_runtime
