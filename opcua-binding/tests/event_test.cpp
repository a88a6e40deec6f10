/*
 * Checks the filter that names the wanted event fields and the decoder that turns a received list
 * of Variants into an event or an Error. Small builders make the Variants, and fields puts five of
 * them in the order the decoder expects, with defaults for the last three, so that a case states
 * only what matters to it. One table covers the ways a state may be worded, another the malformed
 * lists. Some malformed lists have several faults at once and so fix which one is reported.
 */
#include "opcua_binding/event.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "event_decoding.hpp"
#include "lib_access.hpp"
#include "lib_string.hpp"

namespace opcua_binding {
namespace {

// 2024-01-17 21:20:00 UTC in 100-nanosecond intervals since 1601-01-01.
constexpr std::int64_t event_test_ticks = 133'500'000'000'000'000;
// The same moment in Unix time: the ticks are 13,350,000,000 seconds, and 11,644,473,600 seconds
// lie between 1601 and 1970, which leaves 1,705,526,400.
constexpr std::int64_t event_test_unix_seconds = 1'705'526'400;

// localized_text_new takes only the words, so the locale is exchanged afterwards. Its result is
// dereferenced without a check, so the words have to be ones it accepts.
Variant text(std::string_view locale, std::string_view words) {
    LocalizedText value = *localized_text_new(words);
    // The locale already set is freed before the field is overwritten, as nothing would point to
    // its memory afterwards.
    UA_String_clear(&detail::raw(value).locale);
    detail::raw(value).locale = detail::lib_string_copy(locale);
    return variant_from_localized_text(value);
}

Variant en(std::string_view words) {
    return text("en-US", words);
}

// A value with the right element type but the wrong shape, for the case where a single time is
// expected.
Variant date_time_array() {
    Variant value;
    const std::array<UA_DateTime, 2> times = {event_test_ticks, event_test_ticks};
    // The library copies the elements, so the Variant does not depend on the local array after the
    // return.
    EXPECT_EQ(UA_Variant_setArrayCopy(&detail::raw(value), times.data(), times.size(),
                                      &UA_TYPES[UA_TYPES_DATETIME]),
              UA_STATUSCODE_GOOD);
    return value;
}

// The fields of a notification, ActiveState first.
std::vector<Variant> fields(Variant active, Variant acked, Variant message = en("Sensor down"),
                            Variant comment = en(""),
                            Variant time = variant_from_date_time({event_test_ticks})) {
    // The values are moved in one by one, because a braced initializer list would copy them.
    // Position alone tells the decoder which field a value is.
    std::vector<Variant> all;
    all.push_back(std::move(active));
    all.push_back(std::move(acked));
    all.push_back(std::move(message));
    all.push_back(std::move(comment));
    all.push_back(std::move(time));
    return all;
}

TEST(EventTest, TheFilterNamesTheFiveFieldsInOrder) {
    const auto filter = build_event_filter();
    ASSERT_TRUE(filter);
    std::vector<std::string> names;
    // Collecting the names and comparing the whole list fixes their number, spelling and order
    // together. Index 0 is the namespace of the OPC UA standard itself.
    for (const QualifiedName* name : detail::event_field_names(*filter)) {
        EXPECT_EQ(detail::raw(*name).namespaceIndex, 0);
        names.emplace_back(detail::view_of(detail::raw(*name).name));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ActiveState", "AckedState", "Message", "Comment",
                                               "Time"}));
    // The filter has value members like those of a decoded event. Before an event has been read
    // the state is false, the time is unset and the comment is empty.
    EXPECT_FALSE(filter->active.value);
    EXPECT_FALSE(filter->time.value);
    EXPECT_EQ(localized_text_locale(filter->message.value), "en-US");
    EXPECT_EQ(ua_string_as_str(filter->comment.value), "");
}

TEST(EventTest, AWellFormedEventDecodesWithItsTextsAsReceived) {
    // Message and comment may be in another locale or have none, and keep it. A state text in
    // French or without a locale would be refused.
    auto values = fields(en("Active"), en("Unacknowledged"), text("fr-FR", "Capteur en panne"),
                         text("", "no locale"));
    values.push_back(variant_from_int64(7));  // a sixth field is ignored
    const EventItem item = detail::decode_event_fields(std::move(values));
    ASSERT_TRUE(item) << dvk_common::error_chain_text(item.error());
    EXPECT_EQ(item->active.value, true);
    EXPECT_EQ(item->acknowledged.value, false);
    EXPECT_EQ(ua_string_as_str(item->message.value), "Capteur en panne");
    EXPECT_EQ(localized_text_locale(item->message.value), "fr-FR");
    EXPECT_EQ(ua_string_as_str(item->comment.value), "no locale");
    // The second member is 0 because the tick count is a whole number of seconds.
    EXPECT_EQ(item->time.value, (UtcDateTime{event_test_unix_seconds, 0}));
    EXPECT_EQ(detail::view_of(detail::raw(item->time.name).name), "Time");
}

TEST(EventTest, StatesAreReadFromTheLowerCasedBeginningOfTheirTexts) {
    struct Case {
        std::string_view locale;
        std::string_view active;
        std::string_view acked;
        bool is_active;
        bool is_acknowledged;
    };
    // A locale passes if its language is English, whatever its case or region. Only the beginning
    // of the text counts, so "Active since 10:00" is active, and "Inactive" is not mistaken for
    // it. The Kelvin sign needs lower-casing by Unicode rules: with ASCII rules it would stay as
    // it is and the word would not be found.
    const std::vector<Case> cases = {
        {"en-US", "ACTIVE", "ACKNOWLEDGED", true, true},
        {"en-GB", "Active since 10:00", "Acknowledged by Joe", true, true},
        {"EN", "Inactive", "unacknowledged", false, false},
        {"en", "inACTIVE", "Unacknowledged", false, false},
        {"en-US", "Active", "Ac\u212Anowledged", true, true},  // Kelvin sign: k in lower case
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.active);
        [&] {  // a failed assertion ends this row only
            const EventItem item = detail::decode_event_fields(
                fields(text(c.locale, c.active), text(c.locale, c.acked)));
            ASSERT_TRUE(item) << dvk_common::error_chain_text(item.error());
            EXPECT_EQ(item->active.value, c.is_active);
            EXPECT_EQ(item->acknowledged.value, c.is_acknowledged);
        }();
    }
}

TEST(EventTest, MalformedEventsGiveTheirErrors) {
    struct Case {
        std::string_view name;
        // A function instead of a finished list, since decoding takes the list over; each call
        // builds a new one.
        std::function<std::vector<Variant>()> values;
        Error::Kind kind;
        std::string text;  // the error's display text
    };
    const std::string invalid =
        "The event did not contain all necessary fields to be parsed "
        "successfully";
    // Rows with several faults show the order of precedence: an unsupported locale comes before a
    // bad time, and a bad time before a state with neither word.
    const std::vector<Case> cases = {
        {"four fields",
         [] {
             // Dropping the last value leaves no Time at all, which counts as a missing field. An
             // empty Variant in that place is a conversion error instead.
             auto values = fields(en("Active"), en("Acknowledged"));
             values.pop_back();
             return values;
         },
         Error::Kind::InvalidEventFields, invalid},
        {"a state of neither word", [] { return fields(en("Tripped"), en("Acknowledged")); },
         Error::Kind::InvalidEventFields, invalid},
        {"a state that is no text", [] { return fields(en("Active"), variant_from_bool(true)); },
         Error::Kind::InvalidEventFields, invalid},
        {"a message that is no text",
         [] { return fields(en("Active"), en("Acknowledged"), variant_from_int64(1)); },
         Error::Kind::InvalidEventFields, invalid},
        {"a French state", [] { return fields(text("fr-FR", "Active"), en("Acknowledged")); },
         Error::Kind::UnsupportedLocale, "The locale \"fr-FR\"is not supported, please use \"en\""},
        {"a state without locale, before a missing one and a bad time",
         [] {
             return fields(en("Tripped"), text("", "Acknowledged"), en("m"), en("c"),
                           variant_from_int64(1));
         },
         Error::Kind::UnsupportedLocale, "The locale \"\"is not supported, please use \"en\""},
        {"an Int64 time, even with a field missing",
         [] {
             // The number is that of a valid time, but its type is Int64, and the decoder does not
             // convert it.
             return fields(en("Tripped"), en("Acknowledged"), en("m"), en("c"),
                           variant_from_int64(event_test_ticks));
         },
         Error::Kind::VariantConversion, "Variant conversion failed, expected 'DateTime'"},
        {"no time",
         [] { return fields(en("Active"), en("Acknowledged"), en("m"), en("c"), Variant()); },
         Error::Kind::VariantConversion, "Variant has no data or type set"},
        {"an array of times",
         [] {
             return fields(en("Active"), en("Acknowledged"), en("m"), en("c"), date_time_array());
         },
         Error::Kind::VariantConversion, "Expected a scalar value but Variant is an array"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        [&] {  // a failed assertion ends this row only
            const EventItem item = detail::decode_event_fields(c.values());
            // Ends the row if decoding succeeded, so that error() is not read from a result that
            // holds an event.
            ASSERT_FALSE(item);
            EXPECT_EQ(item.error().kind(), c.kind);
            EXPECT_EQ(to_string(item.error()), c.text);
        }();
    }
}

}  // namespace
}  // namespace opcua_binding
