/*
 * Names the fields wanted from OPC UA events and decodes the values that arrive for them.
 * build_event_filter returns an EventResult with browse names only; decode_event_fields starts
 * from such a result and fills in the values. Names and values are matched by position alone, so
 * the name list, event_field_names and the value indices must keep one order.
 */
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

#include "dvk_common/try.hpp"
#include "event_decoding.hpp"
#include "lib_status.hpp"
#include "utf8.hpp"

namespace opcua_binding {

namespace {

// The one list of fields: the filter asks for them in this order and the
// decoder reads them in it.
constexpr std::array<std::string_view, detail::event_field_count> event_browse_names = {
    "ActiveState", "AckedState", "Message", "Comment", "Time"};

// A two-state variable's text: true or false by its first word, none (the
// field is missing) for another word or another kind of value.
dvk_common::Result<std::optional<bool>, Error> decode_two_state(Variant value, std::string_view yes,
                                                                std::string_view no) {
    auto text = variant_to_localized_text(std::move(value));
    if (!text) {
        return std::optional<bool>();
    }
    // Comes before the word test because the words are English; a foreign locale ends the decoding
    // with an error, whereas an unknown word only leaves the state missing.
    DVK_TRY(check_locale(*text));
    const std::string_view words = ua_string_as_str(*text);
    // Either test may run first: "inactive" does not begin with "active", nor "unacknowledged"
    // with "acknowledged".
    if (detail::lower_case_starts_with(words, yes)) {
        return std::optional<bool>(true);
    }
    if (detail::lower_case_starts_with(words, no)) {
        return std::optional<bool>(false);
    }
    return std::optional<bool>();
}

}  // namespace

dvk_common::Result<EventResult, Error> build_event_filter() {
    EventResult fields{{}, {}, {{}, default_locale()}, {{}, default_locale()}, {}};
    const auto names = detail::event_field_names(fields);
    // Stops the build when a field is added to one list but not to the other.
    static_assert(std::tuple_size_v<decltype(names)> == event_browse_names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto name = qualified_name_ns0(event_browse_names.at(i));
        if (!name) {
            return dvk_common::unexpected(detail::parsing_string(std::move(name).error()));
        }
        *names.at(i) = std::move(*name);
    }
    return fields;
}

namespace detail {

EventItem decode_event_fields(std::vector<Variant> values) {
    if (values.size() < event_field_count) {
        return dvk_common::unexpected(Error::invalid_event_fields());
    }
    DVK_TRY_ASSIGN(auto fields, build_event_filter());
    // The macro unwraps only the Result and returns its error; the optional inside may still be
    // empty and is tested further down, after the time.
    DVK_TRY_ASSIGN(const auto active, decode_two_state(std::move(values[0]), "active", "inactive"));
    DVK_TRY_ASSIGN(const auto acknowledged,
                   decode_two_state(std::move(values[1]), "acknowledged", "unacknowledged"));
    auto message = variant_to_localized_text(std::move(values[2]));
    auto comment = variant_to_localized_text(std::move(values[3]));
    const auto time = variant_to_date_time(values[4]);
    if (!time) {
        return dvk_common::unexpected(Error::variant_conversion(time.error()));
    }
    if (!active || !acknowledged || !message || !comment) {
        return dvk_common::unexpected(Error::invalid_event_fields());
    }
    fields.active.value = active;
    fields.acknowledged.value = acknowledged;
    fields.message.value = std::move(*message);
    fields.comment.value = std::move(*comment);
    fields.time.value = date_time_to_utc(*time);
    return fields;
}

}  // namespace detail

}  // namespace opcua_binding
