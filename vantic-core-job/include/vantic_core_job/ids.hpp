#pragma once

// The names of jobs, of the components inside a job, of the fields of a
// measurement, and of a field of a named component as sink configurations
// refer to it.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "dvk_common/error_kind.hpp"
#include "dvk_common/result.hpp"

namespace vantic_core_job {

class JobId {
  public:
    constexpr explicit JobId(std::int64_t value) noexcept : value_(value) {}
    [[nodiscard]] constexpr std::int64_t value() const noexcept { return value_; }
    friend constexpr auto operator<=>(const JobId&,
                                      const JobId&) = default;  // NOLINT(modernize-use-nullptr)

  private:
    std::int64_t value_;
};

// Job#42.
std::string to_string(JobId id);
// JobId(42).
std::string to_debug_string(JobId id);
std::ostream& operator<<(std::ostream& out, JobId id);

class FieldId {
  public:
    constexpr explicit FieldId(std::int32_t value) noexcept : value_(value) {}
    [[nodiscard]] constexpr std::int32_t value() const noexcept { return value_; }
    friend constexpr auto operator<=>(const FieldId&,
                                      const FieldId&) = default;  // NOLINT(modernize-use-nullptr)

  private:
    std::int32_t value_;
};

// Field#5.
std::string to_string(FieldId id);
// FieldId(5).
std::string to_debug_string(FieldId id);
std::ostream& operator<<(std::ostream& out, FieldId id);

class ComponentIdError : public dvk_common::ErrorBase {
  public:
    enum class Kind {
        StartsWithDigit,
        InvalidCharacter,
        Empty,
        NotFullyQualified,
        MissingFieldSeparator,
        JobIdNotANumber,
        kind_count
    };

    static ComponentIdError starts_with_digit(std::string text);
    static ComponentIdError invalid_character(std::string text);
    static ComponentIdError empty();
    static ComponentIdError not_fully_qualified(std::string text);
    static ComponentIdError missing_field_separator(std::string text);
    static ComponentIdError job_id_not_a_number();

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The rejected text (ErrorBase::text); empty for Empty and JobIdNotANumber.

    friend bool operator==(const ComponentIdError& a, const ComponentIdError& b) {
        return a.kind_ == b.kind_ && a.text() == b.text();
    }

  private:
    ComponentIdError(Kind kind, dvk_common::Carried carried);

    Kind kind_;
};

class ComponentId;
ComponentId sanitize_component_id(std::string_view text);

// The name of a source or sink within a job.
class ComponentId {
  public:
    // The text as an id when it passes the validity rule.
    static dvk_common::Result<ComponentId, ComponentIdError> create(std::string_view text);

    [[nodiscard]] const std::string& text() const noexcept { return text_; }

    friend bool operator==(const ComponentId&, const ComponentId&) = default;
    friend auto operator<=>(const ComponentId&, const ComponentId&) = default;

  private:
    explicit ComponentId(std::string text) : text_(std::move(text)) {}
    friend ComponentId sanitize_component_id(std::string_view text);

    std::string text_;
};

// Empty, StartsWithDigit or InvalidCharacter, checked in this order.
dvk_common::Result<void, ComponentIdError> validate_component_id(std::string_view text);

// A valid id made from any text: "_" for the empty text, a leading "_" before
// a digit, and one "_" for every character that is not an ASCII letter or digit.
ComponentId sanitize_component_id(std::string_view text);

// The text itself.
inline const std::string& to_string(const ComponentId& id) {
    return id.text();
}
// ComponentId("source").
std::string to_debug_string(const ComponentId& id);
std::ostream& operator<<(std::ostream& out, const ComponentId& id);

// A component qualified by the job that contains it.
struct FqComponentId {
    JobId job;
    ComponentId component;

    friend bool operator==(const FqComponentId&, const FqComponentId&) = default;
};

// 42/source: the job as a plain number.
std::string to_string(const FqComponentId& id);
// FqComponentId { job: JobId(42), component: ComponentId("source") }.
std::string to_debug_string(const FqComponentId& id);
std::ostream& operator<<(std::ostream& out, const FqComponentId& id);

// A field of a component, as sink configurations write it: component/field.
struct ComponentFieldRef {
    ComponentId component;
    std::string field;

    // Splits at the last '/': the part before it must be a valid component
    // id, the rest (possibly empty) is the field name.
    static dvk_common::Result<ComponentFieldRef, ComponentIdError> parse(std::string_view text);
    // The form sink configurations write: split at the first '/', so that a
    // field name may hold slashes (a/b/c names the field b/c of a); the
    // errors are those of parse.
    static dvk_common::Result<ComponentFieldRef, ComponentIdError> parse_at_first_slash(
        std::string_view text);

    [[nodiscard]] std::string to_text() const;

    friend bool operator==(const ComponentFieldRef&, const ComponentFieldRef&) = default;
};

std::string to_string(const ComponentFieldRef& ref);
std::ostream& operator<<(std::ostream& out, const ComponentFieldRef& ref);

}  // namespace vantic_core_job

template <>
struct std::hash<vantic_core_job::JobId> {
    std::size_t operator()(vantic_core_job::JobId id) const noexcept {
        return std::hash<std::int64_t>{}(id.value());
    }
};

template <>
struct std::hash<vantic_core_job::FieldId> {
    std::size_t operator()(vantic_core_job::FieldId id) const noexcept {
        return std::hash<std::int32_t>{}(id.value());
    }
};

template <>
struct std::hash<vantic_core_job::ComponentId> {
    std::size_t operator()(const vantic_core_job::ComponentId& id) const noexcept {
        return std::hash<std::string>{}(id.text());
    }
};

// Deliberately not noexcept: libstdc++ keeps each key's hash in its map node
// only for a hash that is not both noexcept and "fast", and without it every
// move of a map hashes its first key's text again to place that node, while a
// data point's map is moved some twenty times on its way from the source to
// its sinks. A hash need not be noexcept, so this stays standard and portable
// (specializing the library's internal trait would not); the values, and with
// them every map's order, stay those of the text's std::hash.
template <>
struct std::hash<vantic_core_job::FqComponentId> {
    std::size_t operator()(const vantic_core_job::FqComponentId& id) const {
        const std::size_t job = std::hash<vantic_core_job::JobId>{}(id.job);
        const std::size_t component = std::hash<vantic_core_job::ComponentId>{}(id.component);
        return job ^ (component + 0x9e3779b97f4a7c15ULL + (job << 6U) + (job >> 2U));
    }
};

// The cached hash above depends on this.
static_assert(!std::is_nothrow_invocable_v<const std::hash<vantic_core_job::FqComponentId>&,
                                           const vantic_core_job::FqComponentId&>);
