#pragma once

// The error enumerations of the application's modules. Each member has a
// fixed display text (`to_string`) and, where it wraps the error of a layer
// below, that error as its cause; the see-through members show the wrapped
// error's own text and pass its cause on.

#include <cstdint>
#include <ostream>
#include <string>
#include <system_error>

#include "dvk_actors/state.hpp"
#include "dvk_common/error.hpp"
#include "dvk_yaml/error.hpp"
#include "mevra_api/error.hpp"
#include "mevra_opcua_server/node_names.hpp"
#include "opcua_binding/errors.hpp"
#include "vantic_core_scheduler/scheduler.hpp"
#include "vantic_sink_opcua/error.hpp"

namespace mevra_opcua_server {

// The error of the node and job-request operations of the job service.
class JobServiceError {
  public:
    enum class Kind : std::uint8_t {
        TemplateError,
        FaildToCreateOpcUaSink,
        FailedToSerializeOpcUaConfig,
        CouldNotSerializeApiConfig,
        InvalidSourceType,
        CannotConvertMevraIdToJobId,
    };

    [[nodiscard]] static JobServiceError template_error(NodeTemplateError error);
    [[nodiscard]] static JobServiceError faild_to_create_opcua_sink(
        vantic_sink_opcua::OpcUaSinkError error);
    [[nodiscard]] static JobServiceError failed_to_serialize_opcua_config(dvk_yaml::Error error);
    [[nodiscard]] static JobServiceError could_not_serialize_api_config();
    // `kind`: the debug text of the kind that has no source.
    [[nodiscard]] static JobServiceError invalid_source_type(std::string kind);
    [[nodiscard]] static JobServiceError cannot_convert_mevra_id_to_job_id();

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The source type of InvalidSourceType.
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    [[nodiscard]] const dvk_common::Cause& cause() const noexcept { return cause_; }

  private:
    JobServiceError(Kind kind, dvk_common::Cause cause, std::string detail = {})
        : kind_(kind), cause_(std::move(cause)), detail_(std::move(detail)) {}
    Kind kind_;
    dvk_common::Cause cause_;
    std::string detail_;
};

[[nodiscard]] std::string to_string(const JobServiceError& error);
std::ostream& operator<<(std::ostream& out, const JobServiceError& error);

// The error of the writers of job requests (object nodes and summaries).
class TreeError {
  public:
    enum class Kind : std::uint8_t {
        SerializationFailure,
        OpcuaConfigurationError,
        OpcUaTreeConversionError,
        InvalidOpcUaString,
    };

    [[nodiscard]] static TreeError serialization_failure(dvk_yaml::Error error);
    [[nodiscard]] static TreeError opcua_configuration_error(
        vantic_sink_opcua::OpcUaSinkError error);
    [[nodiscard]] static TreeError opcua_tree_conversion_error(JobServiceError error);
    // See-through: the StringError's text and cause.
    [[nodiscard]] static TreeError invalid_opcua_string(opcua_binding::StringError error);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The carried error (for InvalidOpcUaString the StringError itself).
    [[nodiscard]] const dvk_common::Cause& inner() const noexcept { return inner_; }
    [[nodiscard]] const dvk_common::Cause& cause() const noexcept;

  private:
    TreeError(Kind kind, dvk_common::Cause inner) : kind_(kind), inner_(std::move(inner)) {}
    Kind kind_;
    dvk_common::Cause inner_;
};

[[nodiscard]] std::string to_string(const TreeError& error);
std::ostream& operator<<(std::ostream& out, const TreeError& error);

// The integer parser's error: the reason std::from_chars gives.
struct IntegerParseError {
    std::errc reason = std::errc::invalid_argument;
};
[[nodiscard]] std::string to_string(const IntegerParseError& error);

// The error of the application's actors and start-up steps.
class ApplicationError {
  public:
    enum class Kind : std::uint8_t {
        General,
        MevraApi,
        SchedulerError,
        OpcUaError,
        ServerPoolError,
        IdNotANumber,
        CommunicationFailure,
        MevraTreeError,
    };

    // CommunicationFailure: what a failed delivery to an application actor
    // gives, so that the actors' message results can carry it.
    explicit ApplicationError(dvk_actors::ActorError error);

    // A free-form error: its own text and chain of causes.
    [[nodiscard]] static ApplicationError general(std::string text, dvk_common::Cause cause = {});
    [[nodiscard]] static ApplicationError mevra_api(mevra_api::ApiError error);
    [[nodiscard]] static ApplicationError scheduler_error(
        vantic_core_scheduler::SchedulerError error);
    [[nodiscard]] static ApplicationError opcua_error(opcua_binding::Error error);
    [[nodiscard]] static ApplicationError server_pool_error(
        vantic_sink_opcua::OpcUaSinkError error);
    [[nodiscard]] static ApplicationError id_not_a_number(IntegerParseError error);
    // See-through without a cause.
    [[nodiscard]] static ApplicationError communication_failure(dvk_actors::ActorError error);
    // See-through: the TreeError's text and cause.
    [[nodiscard]] static ApplicationError mevra_tree_error(TreeError error);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The carried error (none for General).
    [[nodiscard]] const dvk_common::Cause& inner() const noexcept { return inner_; }
    [[nodiscard]] const dvk_common::Cause& cause() const noexcept;

  private:
    ApplicationError(Kind kind, dvk_common::Cause inner, std::string text = {})
        : kind_(kind), inner_(std::move(inner)), text_(std::move(text)) {}
    Kind kind_;
    dvk_common::Cause inner_;  // for General: the free-form error's cause
    std::string text_;         // for General: the free-form error's text

    friend std::string to_string(const ApplicationError& error);
};

[[nodiscard]] std::string to_string(const ApplicationError& error);
std::ostream& operator<<(std::ostream& out, const ApplicationError& error);

}  // namespace mevra_opcua_server
