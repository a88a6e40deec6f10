#include "vantic_core_job/ids.hpp"

#include <fmt/format.h>

#include "dvk_common/text.hpp"

namespace vantic_core_job {

namespace {

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_ascii_alphanumeric(char c) {
    return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// How many continuation bytes follow a UTF-8 lead byte; 0 for anything else.
int continuation_bytes(unsigned char lead) {
    if ((lead & 0xE0U) == 0xC0U) {
        return 1;
    }
    if ((lead & 0xF0U) == 0xE0U) {
        return 2;
    }
    if ((lead & 0xF8U) == 0xF0U) {
        return 3;
    }
    return 0;
}

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0U) == 0x80U;
}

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

ComponentIdError ComponentIdError::starts_with_digit(std::string text) {
    return {Kind::StartsWithDigit, std::move(text)};
}
ComponentIdError ComponentIdError::invalid_character(std::string text) {
    return {Kind::InvalidCharacter, std::move(text)};
}
ComponentIdError ComponentIdError::empty() {
    return {Kind::Empty, {}};
}
ComponentIdError ComponentIdError::not_fully_qualified(std::string text) {
    return {Kind::NotFullyQualified, std::move(text)};
}
ComponentIdError ComponentIdError::missing_field_separator(std::string text) {
    return {Kind::MissingFieldSeparator, std::move(text)};
}
ComponentIdError ComponentIdError::job_id_not_a_number() {
    return {Kind::JobIdNotANumber, {}};
}

std::string to_string(const ComponentIdError& error) {
    switch (error.kind()) {
        case ComponentIdError::Kind::StartsWithDigit:
            return fmt::format(
                "The identifier '{}' is not a valid ComponentId. IDs must start with a ASCII "
                "alphabetic character or '_'",
                error.text());
        case ComponentIdError::Kind::InvalidCharacter:
            return fmt::format(
                "The identifier '{}' is not a valid ComponentId. IDs must be valid C++ identifiers",
                error.text());
        case ComponentIdError::Kind::Empty:
            return "The given identifier was empty";
        case ComponentIdError::Kind::NotFullyQualified:
            return fmt::format(
                "The identifier '{}' is not a fully qualified component ID. It is missing the "
                "'/' separator",
                error.text());
        case ComponentIdError::Kind::MissingFieldSeparator:
            return fmt::format(
                "The reference '{}' is invalid. It is missing the '/' separator between component "
                "and field name",
                error.text());
        case ComponentIdError::Kind::JobIdNotANumber:
            return "The job ID is not a number";
    }
    return {};
}

std::string to_debug_string(const ComponentIdError& error) {
    switch (error.kind()) {
        case ComponentIdError::Kind::StartsWithDigit:
            return "StartsWithDigit(" + dvk_common::debug_quoted(error.text()) + ")";
        case ComponentIdError::Kind::InvalidCharacter:
            return "InvalidCharacter(" + dvk_common::debug_quoted(error.text()) + ")";
        case ComponentIdError::Kind::Empty:
            return "Empty";
        case ComponentIdError::Kind::NotFullyQualified:
            return "NotFullyQualified(" + dvk_common::debug_quoted(error.text()) + ")";
        case ComponentIdError::Kind::MissingFieldSeparator:
            return "MissingFieldSeparator(" + dvk_common::debug_quoted(error.text()) + ")";
        case ComponentIdError::Kind::JobIdNotANumber:
            return "JobIdNotANumber";
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const ComponentIdError& error) {
    return out << to_string(error);
}

dvk_common::Result<void, ComponentIdError> validate_component_id(std::string_view text) {
    if (text.empty()) {
        return dvk_common::unexpected(ComponentIdError::empty());
    }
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
    if (auto valid = validate_component_id(text); !valid) {
        return dvk_common::unexpected(std::move(valid).error());
    }
    return ComponentId(std::string(text));
}

ComponentId sanitize_component_id(std::string_view text) {
    if (text.empty()) {
        return ComponentId("_");
    }
    std::string out;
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
        while (rest > 0 && i + 1 < text.size() &&
               is_continuation(static_cast<unsigned char>(text[i + 1]))) {
            ++i;
            --rest;
        }
    }
    return ComponentId(std::move(out));
}

std::string to_debug_string(const ComponentId& id) {
    return "ComponentId(" + dvk_common::debug_quoted(id.text()) + ")";
}

std::ostream& operator<<(std::ostream& out, const ComponentId& id) {
    return out << id.text();
}

std::string to_string(const FqComponentId& id) {
    return fmt::format("{}/{}", id.job.value(), id.component.text());
}

std::string to_debug_string(const FqComponentId& id) {
    return "FqComponentId { job: " + to_debug_string(id.job) +
           ", component: " + to_debug_string(id.component) + " }";
}

std::ostream& operator<<(std::ostream& out, const FqComponentId& id) {
    return out << to_string(id);
}

dvk_common::Result<ComponentFieldRef, ComponentIdError> ComponentFieldRef::parse(
    std::string_view text) {
    const auto slash = text.rfind('/');
    if (slash == std::string_view::npos) {
        return dvk_common::unexpected(ComponentIdError::missing_field_separator(std::string(text)));
    }
    auto component = ComponentId::create(text.substr(0, slash));
    if (!component) {
        return dvk_common::unexpected(std::move(component).error());
    }
    return ComponentFieldRef{std::move(*component), std::string(text.substr(slash + 1))};
}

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
