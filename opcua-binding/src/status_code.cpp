/*
 * Looks OPC UA status codes up in the generated table and turns them into results. Raw numbers
 * become enumeration values by way of one binary search, which the name and description texts use
 * too. The top two bits of a code then decide between success and failure.
 */
#include "opcua_binding/status_code.hpp"

#include <algorithm>

#include "dvk_tracing.hpp"
#include "status_code_table.hpp"

namespace opcua_binding {

namespace {

constexpr std::string_view status_target = "opcua_binding::status_code";
constexpr std::uint32_t uncertain_bit = 0x40000000U;
constexpr std::uint32_t bad_bit = 0x80000000U;

const StatusCodeInfo* find(std::uint32_t raw) noexcept {
    const auto entries = detail::status_code_entries();
    // The search needs the table in ascending unsigned order, so that codes with the top bit set
    // come last.
    const auto it = std::lower_bound(entries.begin(), entries.end(), raw,
                                     [](const StatusCodeInfo& entry, std::uint32_t value) {
                                         return static_cast<std::uint32_t>(entry.code) < value;
                                     });
    // The search stops at the first entry not below `raw`, so an unlisted number lands on its next
    // higher neighbour or on the end; the equality test rejects both.
    if (it == entries.end() || static_cast<std::uint32_t>(it->code) != raw) {
        return nullptr;
    }
    return &*it;
}

// Every member of the enumeration is in the table; a value cast from an
// unlisted number reads as `Bad`.
StatusCodeInfo info(StatusCode code) noexcept {
    if (const StatusCodeInfo* found = find(static_cast<std::uint32_t>(code)); found != nullptr) {
        return *found;
    }
    if (const StatusCodeInfo* bad = find(bad_bit); bad != nullptr) {
        return *bad;
    }
    // Reached only if the table lacks the entry for `Bad` itself; name and description are then
    // empty.
    return StatusCodeInfo{StatusCode::Bad, {}, {}};
}

}  // namespace

std::span<const StatusCodeInfo> all_status_codes() noexcept {
    return detail::status_code_entries();
}

StatusCode status_code_from_raw(std::uint32_t raw) noexcept {
    const StatusCodeInfo* found = find(raw);
    return found != nullptr ? found->code : StatusCode::Bad;
}

std::string_view status_code_name(StatusCode code) noexcept {
    return info(code).name;
}

std::string_view status_code_description(StatusCode code) noexcept {
    return info(code).description;
}

std::string to_string(StatusCode code) {
    return std::string(status_code_description(code));
}

std::string to_debug_string(StatusCode code) {
    return std::string(status_code_name(code));
}

std::ostream& operator<<(std::ostream& out, StatusCode code) {
    return out << status_code_description(code);
}

dvk_common::Result<void, StatusCode> status_into_result(StatusCode code) {
    const auto raw = static_cast<std::uint32_t>(code);
    if (raw == 0) {
        return {};
    }
    // An uncertain code, such as 0x40000000, is logged and handed back as an error, so callers
    // treat it like a bad one.
    if ((raw & uncertain_bit) != 0) {
        DVK_WARN(status_target, "uncertain result");
        return dvk_common::unexpected(code);
    }
    if ((raw & bad_bit) != 0) {
        return dvk_common::unexpected(code);
    }
    // A non-zero code with both top bits clear is still a success; the caller gets no code back,
    // so it is told here.
    DVK_DEBUG(status_target,
              std::string("Good result: ") + std::string(status_code_description(code)));
    return {};
}

dvk_common::Result<void, StatusCode> check_status(std::uint32_t raw) {
    // An unlisted number becomes `Bad` before its bits are looked at, so it fails whatever its top
    // bits say.
    return status_into_result(status_code_from_raw(raw));
}

}  // namespace opcua_binding
