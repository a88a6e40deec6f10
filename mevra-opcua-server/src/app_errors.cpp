/*
 * Builds the program's error values and their display texts. A named constructor fixes the kind
 * and stores the lower error as the cause; to_string then finds the text in a table, with the
 * kind's enum value as the index. Where an error shows the text of the error it carries, cause()
 * starts below that one, so a report that walks the chain does not meet the same text twice.
 */
#include "mevra_opcua_server/app_errors.hpp"

#include <array>
#include <string_view>

namespace mevra_opcua_server {

namespace {

// The rows stand in the order of JobServiceError::Kind, since the enum value is the index. The
// assert below compares only the count, so two swapped rows would still compile and show the wrong
// text.
constexpr std::array<std::string_view, 6> kJobServiceTexts = {
    "Could not apply template",
    "Could not create opcua sink",
    "Could not create opcua sink config",
    "Could not serialize App Server configuration",
    "The source type {} is currently not supported",
    "The id received from Mevra can not be parsed as a number",
};
// The count comes from the enumerator named here, which has to be the last one. A kind added
// behind it needs a new row and its name in this assert.
static_assert(kJobServiceTexts.size() ==
              static_cast<std::size_t>(JobServiceError::Kind::CannotConvertMevraIdToJobId) + 1);

// An empty text: the member shows the carried error's own text.
constexpr std::array<std::string_view, 4> kTreeTexts = {
    "Failed to serialize JobRequest",
    "OPC UA configuration error",
    "Could not build OPC UA tree hierarchy",
    "",
};
static_assert(kTreeTexts.size() ==
              static_cast<std::size_t>(TreeError::Kind::InvalidOpcUaString) + 1);

// The empty rows hold the places of General, CommunicationFailure and MevraTreeError, whose text
// to_string takes from the error itself. Without them the rows behind would move to the wrong
// kinds.
constexpr std::array<std::string_view, 8> kApplicationTexts = {
    "",
    "Failed to interact with Mevra API",
    "Failed interaction with the scheduler",
    "Failed to interact with OPC UA",
    "Failed to interact with OPC UA",
    "The provided ID is not an integer",
    "",
    "",
};
static_assert(kApplicationTexts.size() ==
              static_cast<std::size_t>(ApplicationError::Kind::MevraTreeError) + 1);

template <class Table, class Kind>
std::string_view row(const Table& table, Kind kind) {
    // at() checks the index, so a kind without a row throws std::out_of_range instead of reading
    // past the table.
    return table.at(static_cast<std::size_t>(kind));
}

}  // namespace

JobServiceError JobServiceError::template_error(NodeTemplateError error) {
    return JobServiceError(Kind::TemplateError, std::move(error));
}
JobServiceError JobServiceError::faild_to_create_opcua_sink(
    vantic_sink_opcua::OpcUaSinkError error) {
    return JobServiceError(Kind::FaildToCreateOpcUaSink, std::move(error));
}
JobServiceError JobServiceError::failed_to_serialize_opcua_config(dvk_yaml::Error error) {
    return JobServiceError(Kind::FailedToSerializeOpcUaConfig, std::move(error));
}
JobServiceError JobServiceError::could_not_serialize_api_config() {
    return JobServiceError(Kind::CouldNotSerializeApiConfig, {});
}
// The source type's name goes into the detail, not the cause; to_string puts it into the sentence.
JobServiceError JobServiceError::invalid_source_type(std::string kind) {
    return JobServiceError(Kind::InvalidSourceType, {}, std::move(kind));
}
JobServiceError JobServiceError::cannot_convert_mevra_id_to_job_id() {
    return JobServiceError(Kind::CannotConvertMevraIdToJobId, {});
}

std::string to_string(const JobServiceError& error) {
    std::string text(row(kJobServiceTexts, error.kind()));
    if (error.kind() == JobServiceError::Kind::InvalidSourceType) {
        // With the detail "X" the text becomes "The source type X is currently not supported". The
        // table row must keep its {}: without it find returns npos and replace throws.
        text.replace(text.find("{}"), 2, error.detail());
    }
    return text;
}

std::ostream& operator<<(std::ostream& out, const JobServiceError& error) {
    return out << to_string(error);
}

TreeError TreeError::serialization_failure(dvk_yaml::Error error) {
    return TreeError(Kind::SerializationFailure, std::move(error));
}
TreeError TreeError::opcua_configuration_error(vantic_sink_opcua::OpcUaSinkError error) {
    return TreeError(Kind::OpcuaConfigurationError, std::move(error));
}
TreeError TreeError::opcua_tree_conversion_error(JobServiceError error) {
    return TreeError(Kind::OpcUaTreeConversionError, std::move(error));
}
TreeError TreeError::invalid_opcua_string(opcua_binding::StringError error) {
    return TreeError(Kind::InvalidOpcUaString, std::move(error));
}

const dvk_common::Cause& TreeError::cause() const noexcept {
    // For InvalidOpcUaString the text shown is already that of inner_, so the chain goes on with
    // what caused inner_.
    return kind_ == Kind::InvalidOpcUaString ? inner_.cause() : inner_;
}

std::string to_string(const TreeError& error) {
    const std::string_view text = row(kTreeTexts, error.kind());
    // An empty row hands over to the carried error; a filled row hides its text here and leaves it
    // to cause().
    return text.empty() ? error.inner().text() : std::string(text);
}

std::ostream& operator<<(std::ostream& out, const TreeError& error) {
    return out << to_string(error);
}

std::string to_string(const IntegerParseError& error) {
    return std::make_error_code(error.reason).message();
}

ApplicationError ApplicationError::general(std::string text, dvk_common::Cause cause) {
    return ApplicationError(Kind::General, std::move(cause), std::move(text));
}
ApplicationError ApplicationError::mevra_api(mevra_api::ApiError error) {
    return ApplicationError(Kind::MevraApi, std::move(error));
}
ApplicationError ApplicationError::scheduler_error(vantic_core_scheduler::SchedulerError error) {
    return ApplicationError(Kind::SchedulerError, std::move(error));
}
ApplicationError ApplicationError::opcua_error(opcua_binding::Error error) {
    return ApplicationError(Kind::OpcUaError, std::move(error));
}
ApplicationError ApplicationError::server_pool_error(vantic_sink_opcua::OpcUaSinkError error) {
    return ApplicationError(Kind::ServerPoolError, std::move(error));
}
ApplicationError ApplicationError::id_not_a_number(IntegerParseError error) {
    return ApplicationError(Kind::IdNotANumber, error);
}
ApplicationError ApplicationError::communication_failure(dvk_actors::ActorError error) {
    return ApplicationError(Kind::CommunicationFailure, error);
}
// Delegates to the named constructor, so both ways of turning an ActorError into an
// ApplicationError give the same kind.
ApplicationError::ApplicationError(dvk_actors::ActorError error)
    : ApplicationError(communication_failure(error)) {}
ApplicationError ApplicationError::mevra_tree_error(TreeError error) {
    return ApplicationError(Kind::MevraTreeError, std::move(error));
}

const dvk_common::Cause& ApplicationError::cause() const noexcept {
    // Static because a reference is returned: an empty local Cause would be gone before the caller
    // reads it.
    static const dvk_common::Cause none;
    switch (kind_) {
        case Kind::General:
            return inner_;
        case Kind::CommunicationFailure:
            return none;
        case Kind::MevraTreeError:
            // to_string shows the TreeError's own text for this kind, so the chain starts with
            // that error's cause.
            return inner_.cause();
        default:
            return inner_;
    }
}

std::string to_string(const ApplicationError& error) {
    using Kind = ApplicationError::Kind;
    switch (error.kind()) {
        case Kind::General:
            return error.text_;
        case Kind::CommunicationFailure:
        case Kind::MevraTreeError:
            return error.inner().text();
        default:
            return std::string(row(kApplicationTexts, error.kind()));
    }
}

std::ostream& operator<<(std::ostream& out, const ApplicationError& error) {
    return out << to_string(error);
}

}  // namespace mevra_opcua_server
