/*
 * Checks, repairs and prints the identifiers of jobs, fields and components. A ComponentId is made
 * either by create, which rejects bad text, or by sanitize_component_id, which rewrites it; both
 * leave only ASCII letters, digits and underscores, with no digit in front. References are cut at
 * a slash by one shared helper, which validates the component half through create and takes the
 * field half as it stands. The parse functions differ only in which slash they pick.
 */
#include "vantic_core_job/ids.hpp"

#include <fmt/format.h>

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"
#include "dvk_common/try.hpp"

namespace vantic_core_job {

namespace {

// The reference whose component part ends at `slash` (npos: none).
dvk_common::Result<ComponentFieldRef, ComponentIdError> split_field_ref(std::string_view text,
                                                                        std::size_t slash) {
    // Must come before the cuts: with npos, substr(0, npos) is the whole text and npos + 1 wraps
    // to 0, so the text would become both component and field.
    if (slash == std::string_view::npos) {
        return dvk_common::unexpected(ComponentIdError::missing_field_separator(std::string(text)));
    }
    // An error in the component half is returned as it is: /b fails with Empty. The field half is
    // not checked, so a/ gives an empty field.
    DVK_TRY_ASSIGN(auto component, ComponentId::create(text.substr(0, slash)));
    return ComponentFieldRef{std::move(component), std::string(text.substr(slash + 1))};
}

// Plain range tests do not depend on the locale, and a byte above 0x7F, which may be negative as a
// char, simply does not match.
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_ascii_alphanumeric(char c) {
    return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// How many continuation bytes follow a UTF-8 lead byte; 0 for anything else.
int continuation_bytes(unsigned char lead) {
    // The mask keeps the top three bits: 0xC3 becomes 0xC0, so one byte follows.
    if ((lead & 0xE0U) == 0xC0U) {
        return 1;
    }
    if ((lead & 0xF0U) == 0xE0U) {
        return 2;
    }
    if ((lead & 0xF8U) == 0xF0U) {
        return 3;
    }
    // ASCII bytes and continuation bytes without a lead, 0x80 to 0xBF, end up here.
    return 0;
}

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0U) == 0x80U;
}

using dvk_common::CauseRule;

// The kinds with a placeholder in their text are built with the offending text as carried value;
// the others carry nothing.
constexpr dvk_common::ErrorRows<ComponentIdError::Kind> component_id_error_rows({
    {"StartsWithDigit",
     "The identifier '{}' is not a valid ComponentId. IDs must start with a ASCII alphabetic "
     "character or '_'",
     CauseRule::None},
    {"InvalidCharacter",
     "The identifier '{}' is not a valid ComponentId. IDs must be valid C++ identifiers",
     CauseRule::None},
    {"Empty", "The given identifier was empty", CauseRule::None},
    {"NotFullyQualified",
     "The identifier '{}' is not a fully qualified component ID. It is missing the '/' "
     "separator",
     CauseRule::None},
    {"MissingFieldSeparator",
     "The reference '{}' is invalid. It is missing the '/' separator between component and "
     "field name",
     CauseRule::None},
    {"JobIdNotANumber", "The job ID is not a number", CauseRule::None},
});

}  // namespace

std::string to_string(JobId id) {
    return fmt::format("Job#{}", id.value());
}

std::string to_debug_string(JobId id) {
    return fmt::format("JobId({})", id.value());
}

std::ostream& operator<<(std::ostream& out, JobId id) {
    return out << to_string(id);
}

std::string to_string(FieldId id) {
    return fmt::format("Field#{}", id.value());
}

std::string to_debug_string(FieldId id) {
    return fmt::format("FieldId({})", id.value());
}

std::ostream& operator<<(std::ostream& out, FieldId id) {
    return out << to_string(id);
}

ComponentIdError::ComponentIdError(Kind kind, dvk_common::Carried carried)
    : ErrorBase(component_id_error_rows[kind], std::move(carried)), kind_(kind) {}

ComponentIdError ComponentIdError::starts_with_digit(std::string text) {
    return {Kind::StartsWithDigit, dvk_common::carried_text(std::move(text))};
}
ComponentIdError ComponentIdError::invalid_character(std::string text) {
    return {Kind::InvalidCharacter, dvk_common::carried_text(std::move(text))};
}
ComponentIdError ComponentIdError::empty() {
    return {Kind::Empty, {}};
}
ComponentIdError ComponentIdError::not_fully_qualified(std::string text) {
    return {Kind::NotFullyQualified, dvk_common::carried_text(std::move(text))};
}
ComponentIdError ComponentIdError::missing_field_separator(std::string text) {
    return {Kind::MissingFieldSeparator, dvk_common::carried_text(std::move(text))};
}
ComponentIdError ComponentIdError::job_id_not_a_number() {
    return {Kind::JobIdNotANumber, {}};
}

dvk_common::Result<void, ComponentIdError> validate_component_id(std::string_view text) {
    // Tested first because front() on an empty view is undefined.
    if (text.empty()) {
        return dvk_common::unexpected(ComponentIdError::empty());
    }
    // Needs its own test, since the loop below accepts digits. It also decides the error: 9-a is
    // reported as StartsWithDigit, not as InvalidCharacter.
    if (is_ascii_digit(text.front())) {
        return dvk_common::unexpected(ComponentIdError::starts_with_digit(std::string(text)));
    }
    for (const char c : text) {
        if (!is_ascii_alphanumeric(c) && c != '_') {
            return dvk_common::unexpected(ComponentIdError::invalid_character(std::string(text)));
        }
    }
    return {};
}

dvk_common::Result<ComponentId, ComponentIdError> ComponentId::create(std::string_view text) {
    DVK_TRY(validate_component_id(text));
    return ComponentId(std::string(text));
}

// Cannot fail, but different texts can give the same id: a-b and a_b both become a_b. The
// constructor is called without validation, so the steps below must keep to the rules of
// validate_component_id.
ComponentId sanitize_component_id(std::string_view text) {
    if (text.empty()) {
        return ComponentId("_");
    }
    std::string out;
    // One more than the input for the underscore put before a leading digit; no other step makes
    // the text longer.
    out.reserve(text.size() + 1);
    if (is_ascii_digit(text.front())) {
        out.push_back('_');
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_ascii_alphanumeric(c)) {
            out.push_back(c);
            continue;
        }
        out.push_back('_');
        // The rest of a multi-byte character belongs to the same '_'.
        auto rest = continuation_bytes(static_cast<unsigned char>(c));
        // Stops at the first byte that is not a continuation, so a cut-off character does not
        // swallow its neighbour: 0xC3 followed by a gives _a. A whole two-byte character gives a
        // single underscore.
        while (rest > 0 && i + 1 < text.size() &&
               is_continuation(static_cast<unsigned char>(text[i + 1]))) {
            ++i;
            --rest;
        }
    }
    return ComponentId(std::move(out));
}

std::string to_debug_string(const ComponentId& id) {
    return dvk_common::debug_tuple("ComponentId", dvk_common::debug_quoted(id.text()));
}

std::ostream& operator<<(std::ostream& out, const ComponentId& id) {
    return out << id.text();
}

// Prints the bare job number, so job 7 with component foo reads 7/foo, not Job#7/foo.
std::string to_string(const FqComponentId& id) {
    return fmt::format("{}/{}", id.job.value(), id.component.text());
}

std::string to_debug_string(const FqComponentId& id) {
    return dvk_common::DebugStruct("FqComponentId")
        .field("job", to_debug_string(id.job))
        .field("component", to_debug_string(id.component))
        .finish();
}

std::ostream& operator<<(std::ostream& out, const FqComponentId& id) {
    return out << to_string(id);
}

dvk_common::Result<ComponentFieldRef, ComponentIdError> ComponentFieldRef::parse(
    std::string_view text) {
    // With the last slash, a/b/c yields the component a/b, which create rejects. Text with more
    // than one slash therefore fails here.
    return split_field_ref(text, text.rfind('/'));
}

dvk_common::Result<ComponentFieldRef, ComponentIdError> ComponentFieldRef::parse_at_first_slash(
    std::string_view text) {
    // With the first slash, later slashes belong to the field: a/b/c is component a and field b/c.
    return split_field_ref(text, text.find('/'));
}

// parse_at_first_slash reads this text back to the same reference, because a component id holds no
// slash.
std::string ComponentFieldRef::to_text() const {
    return component.text() + "/" + field;
}

std::string to_string(const ComponentFieldRef& ref) {
    return ref.to_text();
}

std::ostream& operator<<(std::ostream& out, const ComponentFieldRef& ref) {
    return out << ref.to_text();
}

}  // namespace vantic_core_job
