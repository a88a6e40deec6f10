/*
 * Checks the status code table and the functions around it: raw number to code, code to name and
 * description, and the result and log event that check_status makes of a raw number. The table as
 * a whole is tested for size, order and unique names, then chosen rows are compared in both
 * directions. Numbers the table lacks must fall back to Bad, and the check_status test relies on
 * that same rule. Its rows each run under a log capture of their own, so the events counted belong
 * to one call.
 */
#include "opcua_binding/status_code.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "dvk_tracing/capture.hpp"

namespace opcua_binding {
namespace {

TEST(StatusCodeTest, TableHoldsTheStandardCodesWithoutTheFieldDeviceCodes) {
    const auto codes = all_status_codes();
    // 264 codes in the library's list, less the eleven field-device codes.
    EXPECT_EQ(codes.size(), 253U);
    // The comparison is unsigned, so codes with the top bit set come last: 0x00A90000, then
    // 0x40900000, then 0x80340000. Equal neighbours would still pass here; the set of names below
    // is what catches a row entered twice.
    EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end(), [](const auto& a, const auto& b) {
        return static_cast<std::uint32_t>(a.code) < static_cast<std::uint32_t>(b.code);
    }));
    std::set<std::string_view> names;
    for (const auto& info : codes) {
        // The low 16 bits hold info bits, not the code itself, so a table entry must leave them
        // zero. 0x80340000 passes, while 0x80340001 would leave 1.
        EXPECT_EQ(static_cast<std::uint32_t>(info.code) & 0xFFFFU, 0U) << info.name;
        EXPECT_FALSE(info.description.empty()) << info.name;
        names.insert(info.name);
    }
    EXPECT_EQ(names.size(), codes.size());
}

TEST(StatusCodeTest, NamesAndDescriptionsOfTellingCodes) {
    struct Row {
        std::uint32_t raw;
        StatusCode code;
        std::string_view name;
        std::string_view description;
    };
    // Names and descriptions are matched letter for letter, so the spelling in
    // Badsempahorefilemissing must stay equal to the table's.
    const Row rows[] = {
        {0x00000000, StatusCode::Good, "Good", "The operation succeeded."},
        {0x00A90000, StatusCode::Goodcallagain, "Goodcallagain",
         "The operation is not finished and needs to be called again."},
        {0x40000000, StatusCode::Uncertain, "Uncertain", "The operation was uncertain."},
        {0x40900000, StatusCode::Uncertainlastusablevalue, "Uncertainlastusablevalue",
         "Whatever was updating this value has stopped doing so."},
        {0x80000000, StatusCode::Bad, "Bad", "The operation failed."},
        {0x80010000, StatusCode::Badunexpectederror, "Badunexpectederror",
         "An unexpected error occurred."},
        {0x801A0000, StatusCode::Badcertificateuntrusted, "Badcertificateuntrusted",
         "The certificate is not trusted."},
        {0x80340000, StatusCode::Badnodeidunknown, "Badnodeidunknown",
         "The node id refers to a node that does not exist in the server address space."},
        {0x81190000, StatusCode::BadeditedOutofrange, "BadeditedOutofrange",
         "It is delivered with a Variable value when Variable has changed but the value is not "
         "legal."},
        {0x01180000, StatusCode::GoodeditedDominantvaluechangedDependentvaluechanged,
         "GoodeditedDominantvaluechangedDependentvaluechanged",
         "It is delivered with a dependent Variable value when a dominant or dependent Variable "
         "has changed "
         "but change has not been applied."},
        {0x80520000, StatusCode::Badsempahorefilemissing, "Badsempahorefilemissing",
         "The semaphore file specified by the client is not valid."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(static_cast<std::uint32_t>(row.code), row.raw);
        // Together with the cast above this proves both directions: the enumerator has the listed
        // number, and the number finds the enumerator again.
        EXPECT_EQ(status_code_from_raw(row.raw), row.code);
        EXPECT_EQ(status_code_name(row.code), row.name);
        EXPECT_EQ(to_debug_string(row.code), row.name);
        EXPECT_EQ(to_string(row.code), row.description);
    }
}

TEST(StatusCodeTest, UnlistedValuesBecomeBad) {
    // Lookup needs an exact match. Info bits are not masked off first, so 0x80340001 gives Bad and
    // not Badnodeidunknown.
    const std::uint32_t unlisted[] = {
        0x00000001,  // bare info bits
        0x80340001,  // Badnodeidunknown with its lowest info bit
        0x04030000,  // GoodCascadeNotInvited, a field-device code
        0xFFFFFFFF,
    };
    for (const std::uint32_t raw : unlisted) {
        EXPECT_EQ(status_code_from_raw(raw), StatusCode::Bad) << std::hex << raw;
    }
}

TEST(StatusCodeTest, CheckStatusMapsGoodUncertainAndBadWithTheirEvents) {
    struct Row {
        std::uint32_t raw;
        std::optional<StatusCode> error;  // none: success
        std::optional<dvk_tracing::Level> level;
        std::string message;
    };
    // Plain Good is silent, but another Good code succeeds with a Debug event. Uncertain is an
    // error and also warns; Bad is an error without an event. 0x00000001 has the severity bits of
    // Good, yet it fails, because the unlisted number becomes Bad.
    const Row rows[] = {
        {0x00000000, std::nullopt, std::nullopt, ""},
        {0x00A90000, std::nullopt, dvk_tracing::Level::Debug,
         "Good result: The operation is not finished and needs to be called again."},
        {0x40900000, StatusCode::Uncertainlastusablevalue, dvk_tracing::Level::Warn,
         "uncertain result"},
        {0x80340000, StatusCode::Badnodeidunknown, std::nullopt, ""},
        {0x00000001, StatusCode::Bad, std::nullopt, ""},
    };
    for (const Row& row : rows) {
        // The trace prints the number in decimal, so a failure in the row 0x80340000 shows
        // 2150891520.
        SCOPED_TRACE(row.raw);
        [&] {  // a failed assertion ends this row only
            dvk_tracing::ScopedCapture capture;
            const auto result = check_status(row.raw);
            if (row.error) {
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error(), *row.error);
            } else {
                EXPECT_TRUE(result.has_value());
            }
            const auto events = capture->events();
            if (row.level) {
                // The count is asserted first because the lines below read events[0].
                ASSERT_EQ(events.size(), 1U);
                EXPECT_EQ(events[0].level, *row.level);
                EXPECT_EQ(events[0].target, "opcua_binding::status_code");
                EXPECT_EQ(events[0].message, row.message);
                EXPECT_TRUE(events[0].fields.empty());
            } else {
                EXPECT_TRUE(events.empty());
            }
        }();
    }
}

}  // namespace
}  // namespace opcua_binding
