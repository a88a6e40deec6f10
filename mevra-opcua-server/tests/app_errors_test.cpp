/*
 * Pins the texts and causes of the errors that job creation, tree building and the application
 * report. Three views of an error are compared: to_string gives its own message, cause() the error
 * beneath it, and error_chain_text joins the messages from the outside in with "; ". Some variants
 * add a message of their own, while others pass on the wrapped error's message, and the tests keep
 * the two apart.
 */
#include "mevra_opcua_server/app_errors.hpp"

#include <gtest/gtest.h>

namespace mevra_opcua_server {
namespace {

TEST(AppErrorsTest, JobServiceErrorTextsAndCauses) {
    const auto yaml = dvk_yaml::Error::custom("bad yaml");
    EXPECT_EQ(to_string(JobServiceError::template_error(NodeTemplateError::parse_error())),
              "Could not apply template");
    // The chain adds the reason that to_string leaves out: the outer message comes first, then the
    // template error's.
    EXPECT_EQ(dvk_common::error_chain_text(
                  JobServiceError::template_error(NodeTemplateError::parse_error())),
              "Could not apply template; Template string could not be parsed");
    EXPECT_EQ(to_string(JobServiceError::failed_to_serialize_opcua_config(yaml)),
              "Could not create opcua sink config");
    EXPECT_EQ(JobServiceError::failed_to_serialize_opcua_config(yaml).cause().text(), "bad yaml");
    EXPECT_EQ(to_string(JobServiceError::could_not_serialize_api_config()),
              "Could not serialize App Server configuration");
    EXPECT_EQ(to_string(JobServiceError::invalid_source_type("Probe")),
              "The source type Probe is currently not supported");
    // The offending type is already part of the message, and there is no underlying error to
    // report.
    EXPECT_FALSE(JobServiceError::invalid_source_type("Probe").cause().has_value());
    EXPECT_EQ(to_string(JobServiceError::cannot_convert_mevra_id_to_job_id()),
              "The id received from Mevra can not be parsed as a number");
    EXPECT_EQ(to_string(JobServiceError::faild_to_create_opcua_sink(
                  vantic_sink_opcua::OpcUaSinkError::alarm_config_does_not_match())),
              "Could not create opcua sink");
}

TEST(AppErrorsTest, TreeErrorTextsAndCauses) {
    const auto yaml = dvk_yaml::Error::custom("bad yaml");
    EXPECT_EQ(dvk_common::error_chain_text(TreeError::serialization_failure(yaml)),
              "Failed to serialize JobRequest; bad yaml");
    EXPECT_EQ(to_string(TreeError::opcua_configuration_error(
                  vantic_sink_opcua::OpcUaSinkError::alarm_config_does_not_match())),
              "OPC UA configuration error");
    // Two errors nested give two parts; the inner one has no cause, so the chain ends there.
    EXPECT_EQ(
        dvk_common::error_chain_text(TreeError::opcua_tree_conversion_error(
            JobServiceError::could_not_serialize_api_config())),
        "Could not build OPC UA tree hierarchy; Could not serialize App Server configuration");
    // The explicit length 2 keeps the NUL byte in the string; built from the literal alone it
    // would stop at "a". The 1 is the index of that byte.
    const auto string_error = opcua_binding::StringError::null_in_string(
        opcua_binding::NulError{1, std::string("a\0", 2)});
    const TreeError invalid = TreeError::invalid_opcua_string(string_error);
    // This variant is transparent: its message and cause are those of the string error, so the
    // wrapping adds no level to the chain.
    EXPECT_EQ(to_string(invalid), to_string(string_error));
    EXPECT_EQ(invalid.cause().text(), string_error.cause().text());
}

TEST(AppErrorsTest, ApplicationErrorTextsAndCauses) {
    const auto sink = vantic_sink_opcua::OpcUaSinkError::alarm_config_does_not_match();
    const auto binding = opcua_binding::Error::node_class_conversion("x");
    const ApplicationError pool = ApplicationError::server_pool_error(sink);
    const ApplicationError opcua = ApplicationError::opcua_error(binding);
    EXPECT_EQ(to_string(pool), "Failed to interact with OPC UA");
    // Both variants share one message, so only the cause tells a sink error from a binding error.
    EXPECT_EQ(to_string(opcua), to_string(pool));
    EXPECT_EQ(pool.cause().text(), to_string(sink));
    EXPECT_EQ(opcua.cause().text(), to_string(binding));

    const TreeError tree = TreeError::serialization_failure(dvk_yaml::Error::custom("bad yaml"));
    const ApplicationError wrapped = ApplicationError::mevra_tree_error(tree);
    // The tree error is passed through unchanged: wrapping it still gives two parts, not three.
    EXPECT_EQ(dvk_common::error_chain_text(wrapped), "Failed to serialize JobRequest; bad yaml");

    const ApplicationError actor =
        ApplicationError::communication_failure(dvk_actors::ActorError::channel_full());
    EXPECT_EQ(to_string(actor), to_string(dvk_actors::ActorError::channel_full()));
    // The actor error's text already serves as the message; giving it as the cause too would
    // repeat it in a chain.
    EXPECT_FALSE(actor.cause().has_value());

    // Here the caller's text is a level of its own, so the same tree error now yields three parts:
    // the text, the tree error's message and its YAML cause.
    EXPECT_EQ(dvk_common::error_chain_text(
                  ApplicationError::general("start failed", dvk_common::Cause(tree))),
              "start failed; Failed to serialize JobRequest; bad yaml");
    EXPECT_EQ(to_string(ApplicationError::id_not_a_number({std::errc::invalid_argument})),
              "The provided ID is not an integer");
    // Checks only that a cause is present, not its wording.
    EXPECT_TRUE(
        ApplicationError::id_not_a_number({std::errc::invalid_argument}).cause().has_value());
}

}  // namespace
}  // namespace mevra_opcua_server
