/*
 * Checks which texts are valid component ids, how other texts are turned into valid ones, how ids
 * are printed, and how a component and field reference is split at a slash. Most tests loop over a
 * table and name the failing row by its text. Failures are compared by error kind or as whole
 * errors, so the offending text that an error carries is checked too. The last test covers the
 * periods of the trigger types and their use with std::min.
 */
#include "vantic_core_job/ids.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vantic_core_job/job_request.hpp"
#include "vantic_core_job/trigger.hpp"

namespace {

using vantic_core_job::ComponentFieldRef;
using vantic_core_job::ComponentId;
using vantic_core_job::ComponentIdError;
using vantic_core_job::FieldId;
using vantic_core_job::FqComponentId;
using vantic_core_job::JobId;
using IdKind = ComponentIdError::Kind;

// For texts known to be valid only, as the result is unwrapped without a check.
ComponentId id(const std::string& text) {
    return ComponentId::create(text).value();
}

struct ValidityCase {
    std::string text;
    std::optional<IdKind> error;  // nothing: valid
};

// A text can break several rules, and the first one in order is reported. "1-x" has both a leading
// digit and a dash and gives StartsWithDigit, so the digit is checked before the characters. "-x"
// does not start with a digit and gives InvalidCharacter.
TEST(ComponentId, ValidityRuleInItsOrder) {
    const ValidityCase cases[] = {
        {"", IdKind::Empty},
        {"9lives", IdKind::StartsWithDigit},
        {"1-x", IdKind::StartsWithDigit},
        {"_9", std::nullopt},
        {"a_1", std::nullopt},
        {"Source", std::nullopt},
        {"a b", IdKind::InvalidCharacter},
        {"\xC3\xA9", IdKind::InvalidCharacter},  // é
        {"-x", IdKind::InvalidCharacter},
        {"a/b", IdKind::InvalidCharacter},
    };
    for (const auto& c : cases) {
        auto created = ComponentId::create(c.text);
        // Validation alone and creation must agree, on the outcome as well as on the exact error.
        auto validated = vantic_core_job::validate_component_id(c.text);
        EXPECT_EQ(created.has_value(), !c.error.has_value()) << c.text;
        EXPECT_EQ(validated.has_value(), !c.error.has_value()) << c.text;
        if (c.error) {
            EXPECT_EQ(created.error().kind(), *c.error) << c.text;
            EXPECT_EQ(validated.error(), created.error()) << c.text;
        } else {
            EXPECT_EQ(created->text(), c.text);
        }
    }
}

TEST(ComponentIdError, DisplayTexts) {
    const std::pair<ComponentIdError, std::string> cases[] = {
        {ComponentIdError::starts_with_digit("1x"),
         "The identifier '1x' is not a valid ComponentId. IDs must start with a ASCII alphabetic "
         "character or '_'"},
        {ComponentIdError::invalid_character("a b"),
         "The identifier 'a b' is not a valid ComponentId. IDs must be valid C++ identifiers"},
        {ComponentIdError::empty(), "The given identifier was empty"},
        {ComponentIdError::not_fully_qualified("src"),
         "The identifier 'src' is not a fully qualified component ID. It is missing the '/' "
         "separator"},
        {ComponentIdError::missing_field_separator("sink"),
         "The reference 'sink' is invalid. It is missing the '/' separator between component and "
         "field name"},
        {ComponentIdError::job_id_not_a_number(), "The job ID is not a number"},
    };
    for (const auto& [error, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(to_string(error), text);
    }
    // An error that comes out of create reads the same as one built by hand in the table.
    EXPECT_EQ(to_string(ComponentId::create("a b").error()),
              "The identifier 'a b' is not a valid ComponentId. IDs must be valid C++ identifiers");
}

TEST(SanitizeComponentId, ReplacesWhatIsNotAllowedAndAlwaysGivesAValidId) {
    // One underscore replaces one character, not one byte: the two-byte ö and ß in Größe give
    // "Gr__e", and a four-byte character gives a single "_". Stray continuation bytes count one by
    // one. A leading digit is kept and gets an underscore in front, so "1abc" becomes "_1abc". The
    // literal for Größe is split because the e after \x9F would be read as another hex digit.
    const std::pair<std::string, std::string> cases[] = {
        {"", "_"},
        {"1abc", "_1abc"},
        {"a-b c", "a_b_c"},
        {"Gr\xC3\xB6\xC3\x9F"
         "e",
         "Gr__e"},  // Größe
        {"group.overview", "group_overview"},
        {"_x_", "_x_"},
        {"\xF0\x9F\x98\x80", "_"},  // one four-byte character
        {"\x80\x80", "__"},         // stray continuation bytes
    };
    for (const auto& [text, expected] : cases) {
        auto sanitized = vantic_core_job::sanitize_component_id(text);
        EXPECT_EQ(sanitized.text(), expected) << text;
        EXPECT_TRUE(ComponentId::create(sanitized.text()).has_value()) << text;
    }
}

TEST(ComponentIdOf, ExplicitIdUnchangedElseTheSanitisedTypeNameAfterItsLastDot) {
    using vantic_core_job::ComponentSpec;
    // Without an explicit id, the part after the last dot is sanitised: "a.b.9c" leaves "9c",
    // which becomes "_9c", and "x." leaves nothing, which becomes "_". In the last row the
    // explicit id "alarm" wins over the type name.
    const std::pair<ComponentSpec, std::string> cases[] = {
        {{"opcua_sink", "", std::nullopt}, "opcua_sink"},
        {{"a.device_overview", "", std::nullopt}, "device_overview"},
        {{"x.", "", std::nullopt}, "_"},
        {{"a.b.9c", "", std::nullopt}, "_9c"},
        {{"opcua_alarm_source", "", id("alarm")}, "alarm"},
    };
    for (const auto& [spec, expected] : cases) {
        EXPECT_EQ(vantic_core_job::component_id_of(spec).text(), expected) << spec.component_type;
    }
}

TEST(Identifiers, DisplayAndDebugTexts) {
    EXPECT_EQ(to_string(JobId(42)), "Job#42");
    EXPECT_EQ(to_string(JobId(7)), "Job#7");
    EXPECT_EQ(to_string(JobId(-1)), "Job#-1");
    EXPECT_EQ(to_debug_string(JobId(42)), "JobId(42)");
    EXPECT_EQ(to_string(FieldId(5)), "Field#5");
    EXPECT_EQ(to_string(FieldId(-3)), "Field#-3");
    EXPECT_EQ(to_debug_string(FieldId(5)), "FieldId(5)");
    EXPECT_EQ(to_debug_string(id("source")), "ComponentId(\"source\")");
    const FqComponentId fq{JobId(7), id("src")};
    // A qualified id shows the bare job number before the slash, "7/src" and not "Job#7/src".
    // Negative numbers keep their sign.
    EXPECT_EQ(to_string(fq), "7/src");
    EXPECT_EQ(to_string(FqComponentId{JobId(-2), id("src")}), "-2/src");
    EXPECT_EQ(to_debug_string(fq),
              "FqComponentId { job: JobId(7), component: ComponentId(\"src\") }");
}

// The two parsers differ only when there are several slashes. For "a/b/c" the last slash leaves
// "a/b" as the component, which is not a valid id, while the first slash gives component "a" and
// field "b/c". The component must pass the ComponentId rules, but the field may be empty, as in
// "a/".
TEST(ComponentFieldRef, ParsesAtTheLastOrTheFirstSlash) {
    struct Case {
        std::string text;
        bool first_slash;
        std::optional<ComponentIdError> error;
        // Component and field are compared only in rows that expect success; the error rows leave
        // them empty.
        std::string component;
        std::string field;
    };
    const Case cases[] = {
        {"source/status", false, std::nullopt, "source", "status"},
        {"a/", false, std::nullopt, "a", ""},
        {"sink", false, ComponentIdError::missing_field_separator("sink"), "", ""},
        {"1x/status", false, ComponentIdError::starts_with_digit("1x"), "", ""},
        {"a/b/c", false, ComponentIdError::invalid_character("a/b"), "", ""},
        {"/status", false, ComponentIdError::empty(), "", ""},
        {"a/b/c", true, std::nullopt, "a", "b/c"},
        {"a/", true, std::nullopt, "a", ""},
        {"alarms", true, ComponentIdError::missing_field_separator("alarms"), "", ""},
        {"1a/comment", true, ComponentIdError::starts_with_digit("1a"), "", ""},
        {"a b/c/d", true, ComponentIdError::invalid_character("a b"), "", ""},
        {"/x/y", true, ComponentIdError::empty(), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + (c.first_slash ? " at the first slash" : " at the last slash"));
        auto parsed = c.first_slash ? ComponentFieldRef::parse_at_first_slash(c.text)
                                    : ComponentFieldRef::parse(c.text);
        EXPECT_EQ(parsed.has_value(), !c.error.has_value());
        // EXPECT_EQ lets the loop go on after a mismatch, so neither the error nor the value is
        // touched unless it is present on both sides.
        if (!parsed) {
            if (c.error) {
                EXPECT_EQ(parsed.error(), *c.error);
            }
            continue;
        }
        if (c.error) {
            continue;
        }
        EXPECT_EQ(parsed->component.text(), c.component);
        EXPECT_EQ(parsed->field, c.field);
        // Writing the reference out again must give the input back exactly, including the trailing
        // slash of "a/".
        EXPECT_EQ(parsed->to_text(), c.text);
        EXPECT_EQ(to_string(*parsed), c.text);
    }
}

TEST(TriggerType, PeriodsAndDebugTexts) {
    using dvk_runtime::Duration;
    using vantic_core_job::TriggerType;
    // Duration takes seconds and nanoseconds, so 1500 ms is split into 1 s and 500'000'000 ns.
    const std::pair<std::uint64_t, Duration> intervals[] = {
        {30000, Duration(30, 0)},
        {1500, Duration(1, 500'000'000)},
        {999, Duration(0, 999'000'000)},
    };
    for (const auto& [millis, expected] : intervals) {
        EXPECT_EQ(period(TriggerType::interval_millis(millis)), expected) << millis;
    }
    EXPECT_EQ(period(TriggerType::single_shot()), Duration::zero());
    EXPECT_EQ(period(TriggerType::async()), Duration::max());
    // The maximum period never wins a std::min, so an async trigger leaves a 30 s limit as it is,
    // whereas the zero period of a single shot brings it down to zero.
    EXPECT_EQ(std::min(Duration::from_secs(30), period(TriggerType::async())),
              Duration::from_secs(30));
    EXPECT_EQ(std::min(Duration::from_secs(30), period(TriggerType::single_shot())),
              Duration::zero());

    EXPECT_EQ(to_debug_string(TriggerType::async()), "Async");
    EXPECT_EQ(to_debug_string(TriggerType::single_shot()), "SingleShot");
    EXPECT_EQ(to_debug_string(TriggerType::interval_millis(30000)),
              "Interval(IntervalSettings { milliseconds: 30000 })");
}

}  // namespace
