/*
 * Checks the two-way mapping between object statuses and their wire names, and the one-way reading
 * of object kinds from several accepted spellings. Statuses go from number to name and back, while
 * kinds are read from text and named separately for display. Rejected texts are followed into the
 * error, which keeps the input and the list of expected names.
 */
#include "mevra_api/status.hpp"

#include <gtest/gtest.h>

namespace mevra_api {
namespace {

TEST(ObjectStatusTest, EveryWireNameReadsAsItsIndexAndWritesBack) {
    // The cast relies on the enumerators running without gaps from 0 to kObjectStatusCount - 1.
    for (std::uint64_t index = 0; index < kObjectStatusCount; ++index) {
        const auto status = static_cast<ObjectStatus>(index);
        const auto read = status_from_name(status_name(status));
        ASSERT_TRUE(read);
        EXPECT_EQ(status_value(*read), index);
    }
    // Fixed numbers are needed because the round trip above would still pass if two names were
    // swapped in both directions.
    EXPECT_EQ(status_value(*status_from_name("NONE")), 0U);
    EXPECT_EQ(status_value(*status_from_name("DOWN")), 5U);
    EXPECT_EQ(status_value(*status_from_name("PAUSED_BY_LICENSE")), 13U);
    EXPECT_EQ(status_value(*status_from_name("SUMMED_INFO_DOWN_ACKNOWLEDGE")), 17U);
    EXPECT_EQ(status_name(ObjectStatus::SummedInfoDownAcknowledge).size(), 28U);
    EXPECT_EQ(status_value(*status_from_name("SUMMED_INFO_UNKNOWN")), 22U);
}

TEST(ObjectStatusTest, OnlyExactNamesAreAccepted) {
    // "5" is refused although DOWN has the value 5: numbers are not read as names.
    for (const char* text : {"down", " DOWN", "DOWN ", "SUMMED_INFO_DOWN_ACKNOWLEDGED", "", "5"}) {
        const auto read = status_from_name(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().text, text);
    }
    const auto message = to_string(status_from_name("down").error());
    EXPECT_TRUE(message.starts_with("unknown variant `down`, expected one of `NONE`, `UNKNOWN`, "));
    EXPECT_TRUE(message.ends_with("`SUMMED_INFO_UP`, `SUMMED_INFO_UNKNOWN`"));
}

TEST(ObjectKindTest, AcceptedTextsTable) {
    const std::vector<std::pair<std::string, ObjectKind>> accepted = {
        {"ROOT", ObjectKind::Root},
        {"REFERENCED_ROOT", ObjectKind::Root},
        {"osk.probe", ObjectKind::Probe},
        {"Device", ObjectKind::Device},
        {"rootgroup", ObjectKind::Group},
        {"group", ObjectKind::Group},
        {"GROUP", ObjectKind::Group},
        {"osk.group", ObjectKind::Group},
        {"REFERENCED_SENSOR", ObjectKind::Sensor},
        {"REFERENCED_CHANNEL", ObjectKind::Channel},
    };
    for (const auto& [text, kind] : accepted) {
        const auto read = kind_from_name(text);
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(*read, kind) << text;
    }
    // Case counts per kind: "group" and "GROUP" both read as Group, but "root" fails where "ROOT"
    // passes.
    for (const char* text :
         {"root", "probe", "device", "sensor", "channel", "osk.root", "GROUP ", ""}) {
        EXPECT_FALSE(kind_from_name(text)) << text;
    }
    const auto error = kind_from_name("root").error();
    // Asserted first, since front() and back() on an empty list would be undefined.
    ASSERT_EQ(error.expected.size(), 25U);
    EXPECT_EQ(error.expected.front(), "REFERENCED_ROOT");
    EXPECT_EQ(error.expected.back(), "osk.channel");
}

TEST(ObjectKindTest, TypeNamesAreTheValueNames) {
    const std::vector<std::pair<ObjectKind, std::string>> names = {
        {ObjectKind::Root, "Root"},     {ObjectKind::Probe, "Probe"},
        {ObjectKind::Device, "Device"}, {ObjectKind::Group, "Group"},
        {ObjectKind::Sensor, "Sensor"}, {ObjectKind::Channel, "Channel"}};
    for (const auto& [kind, name] : names) {
        EXPECT_EQ(kind_type_name(kind), name);
    }
}

}  // namespace
}  // namespace mevra_api
