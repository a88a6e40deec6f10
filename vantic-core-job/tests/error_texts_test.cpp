/*
 * Holds the wording of the job errors in tables. Each test builds one list of Texts from live
 * errors through texts_of and a second list of expected strings, and expect_texts compares the two
 * by position, so a new error needs a row at the same place in both. Display, debug and chain text
 * are kept apart because a cause can show up differently in each. Texts owned by ActorError or the
 * standard library are computed at run time. The last test covers the debug texts and the equality
 * of ComponentIdError.
 */
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "dvk_common/error.hpp"
#include "vantic_core_job/component.hpp"
#include "vantic_core_job/ids.hpp"
#include "vantic_core_job/job_manager.hpp"
#include "vantic_core_job/job_request.hpp"
#include "vantic_core_job/registry.hpp"
#include "vantic_core_job/testing.hpp"

namespace error_texts_test {

using namespace vantic_core_job;
using dvk_actors::ActorError;
using vantic_core_job::testing::TestFailure;

// The display text, the debug text and the text with every cause of one error.
struct Texts {
    // Names the row in a failure message. It is compared too, so rows that are out of step between
    // the two lists show up as a label mismatch.
    std::string label;
    std::string display;
    std::string debug;
    // Equal to display when the error has no cause to add, as for busy_job.
    std::string chain;
};

// The calls to to_string and to_debug_string are resolved for the given E, so one template serves
// all the error types here. A new error type needs both functions and must be accepted by
// error_chain_text.
template <class E>
Texts texts_of(std::string label, const E& error) {
    return {std::move(label), to_string(error), to_debug_string(error),
            dvk_common::error_chain_text(error)};
}

void expect_texts(const std::vector<Texts>& actual, const std::vector<Texts>& expected) {
    // Must come before the loop, which indexes expected with positions from actual: with seven
    // actual rows and six expected ones, i = 6 would read past the end. ASSERT leaves only this
    // helper, so the checks after the call in the test still run.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // Every failure in this round of the loop carries the label, which tells which row of the
        // table is wrong.
        SCOPED_TRACE(expected[i].label);
        EXPECT_EQ(actual[i].label, expected[i].label);
        EXPECT_EQ(actual[i].display, expected[i].display);
        EXPECT_EQ(actual[i].debug, expected[i].debug);
        EXPECT_EQ(actual[i].chain, expected[i].chain);
    }
}

// Taken from ActorError itself, so the tables check how this text is embedded in other errors and
// do not depend on its wording.
std::string failed_to_send() {
    return to_string(ActorError::failed_to_send());
}

// The message comes from the standard library and can differ between platforms, so it is never
// written out as a literal.
std::string permission_denied() {
    return std::make_error_code(std::errc::permission_denied).message();
}

// An actor failure is shown with the actor's own text, and the chain does not repeat it. A
// creation failure has a text of its own, "Failed to create Job", and the chain adds the
// JobCreationError after it. The converting constructor and handle_actor_failure both give the
// HandleActorFailure form. Job ids appear as Job#3 in display texts and as JobId(3) in debug
// texts.
TEST(JobCoreErrorTexts, JobManagerError) {
    expect_texts(
        {
            texts_of("creation",
                     JobManagerError::job_creation_failed(JobCreationError::too_many_sources())),
            texts_of("not available", JobManagerError::job_not_available(JobId(3))),
            texts_of("actor", JobManagerError(ActorError::failed_to_send())),
            texts_of("actor by name",
                     JobManagerError::handle_actor_failure(ActorError::channel_full())),
            texts_of("double delete", JobManagerError::double_delete(JobId(3))),
            texts_of("while running", JobManagerError::deletion_completed_while_running(JobId(3))),
            texts_of("busy", JobManagerError::busy_job(JobId(3))),
        },
        {
            {"creation", "Failed to create Job", "JobCreationFailed(TooManySources)",
             "Failed to create Job; JobRequest has too many sources: At the moment only one "
             "source is supported"},
            {"not available", "Job#3 does not exist", "JobNotAvailable(JobId(3))",
             "Job#3 does not exist"},
            {"actor", failed_to_send(), "HandleActorFailure(FailedToSend)", failed_to_send()},
            {"actor by name", to_string(ActorError::channel_full()),
             "HandleActorFailure(ChannelFull)", to_string(ActorError::channel_full())},
            {"double delete", "Double deletion of job Job#3", "DoubleDelete(JobId(3))",
             "Double deletion of job Job#3"},
            {"while running", "Deletion completed while job Job#3 is running",
             "DeletionCompletedWhileRunning(JobId(3))",
             "Deletion completed while job Job#3 is running"},
            {"busy", "Job Job#3 is busy", "BusyJob(JobId(3))", "Job Job#3 is busy"},
        });
    // Besides the texts, the errors give back the values they were built from, so callers need not
    // parse a message to find the job or the actor error.
    EXPECT_EQ(JobManagerError::busy_job(JobId(3)).job_id(), JobId(3));
    EXPECT_EQ(JobManagerError(ActorError::failed_to_send()).actor_error(),
              ActorError::failed_to_send());
    // The cause keeps its concrete type: as<JobCreationError>() returns a non-null pointer to it,
    // not merely its text.
    EXPECT_NE(JobManagerError::job_creation_failed(JobCreationError::too_many_sources())
                  .cause()
                  .as<JobCreationError>(),
              nullptr);
}

// Debug texts nest: a failed build of source "x" reads BuildSourceFailed(FactoryNotFound("x")),
// while its chain joins the two display texts with "; ". Observer messages put "Job " before the
// id's own display text Job#4, which gives "Job Job#4 already exists".
TEST(JobCoreErrorTexts, JobCreationAndObserverErrors) {
    expect_texts(
        {
            texts_of("running", JobCreationError::job_already_running(JobId(3))),
            texts_of("source",
                     JobCreationError::build_source_failed(RegistryError::factory_not_found("x"))),
            texts_of("sink",
                     JobCreationError::build_sink_failed(RegistryError::factory_not_found("y"))),
            texts_of("no sources", JobCreationError::request_is_missing_sources()),
            texts_of("too many", JobCreationError::too_many_sources()),
            texts_of("filter", JobCreationError::filter_is_not_supported()),
            texts_of("dropped", JobCreationError::source_already_dropped(
                                    ProducerError::trigger_not_supported())),
            texts_of("communication",
                     JobCreationError::failed_communication(ActorError::failed_to_send())),
            texts_of("exists", JobObserverError::already_exists(JobId(4))),
            texts_of("missing", JobObserverError::does_not_exist(JobId(4))),
            texts_of("refused", JobObserverError::observer_refused(TestFailure{"busy"})),
        },
        {
            {"running", "A job with id Job#3 is already running", "JobAlreadyRunning(JobId(3))",
             "A job with id Job#3 is already running"},
            {"source", "Could not build source", "BuildSourceFailed(FactoryNotFound(\"x\"))",
             "Could not build source; Factory for `x` not found"},
            {"sink", "Could not build sink or filter", "BuildSinkFailed(FactoryNotFound(\"y\"))",
             "Could not build sink or filter; Factory for `y` not found"},
            {"no sources", "JobRequest is incomplete: No sources are given",
             "RequestIsMissingSources", "JobRequest is incomplete: No sources are given"},
            {"too many",
             "JobRequest has too many sources: At the moment only one source is supported",
             "TooManySources",
             "JobRequest has too many sources: At the moment only one source is supported"},
            {"filter",
             "JobRequest includes filter step(s): Filters are currently not supported, please "
             "remove filter step(s)",
             "FilterIsNotSupported",
             "JobRequest includes filter step(s): Filters are currently not supported, please "
             "remove filter step(s)"},
            {"dropped", "Source already dropped during creation",
             "SourceAlreadyDropped(TriggerNotSupported)",
             "Source already dropped during creation; Manual trigger of producer is not "
             "supported."},
            {"communication", "Communication between actors failed",
             "FailedCommunication(FailedToSend)",
             "Communication between actors failed; " + failed_to_send()},
            {"exists", "Job Job#4 already exists", "AlreadyExists(JobId(4))",
             "Job Job#4 already exists"},
            {"missing", "Job Job#4 does not exist", "DoesNotExist(JobId(4))",
             "Job Job#4 does not exist"},
            // The refusal is part of the text, not a cause.
            {"refused", "Observer refused: busy", "ObserverRefused(busy)",
             "Observer refused: busy"},
        });
    EXPECT_EQ(JobCreationError::job_already_running(JobId(3)).job_id(), JobId(3));
    // The job id is optional, because kinds such as TooManySources do not concern a particular
    // job.
    EXPECT_EQ(JobCreationError::too_many_sources().job_id(), std::nullopt);
    // Although the refusal is not reported as a cause, it can still be read back by itself.
    EXPECT_EQ(JobObserverError::observer_refused(TestFailure{"busy"}).refusal().text(), "busy");
}

// The "failed" row has the deepest chain, with three levels: RegistryError, then ComponentError,
// then TestFailure. The debug text nests them as FactoryFailed(CreationFailedErr(no server)), the
// chain lists all three display texts, and the display text shows the outermost alone. Unlike
// JobManagerError, ProducerError has its own text for an actor failure and keeps the actor's text
// as a cause.
TEST(JobCoreErrorTexts, RegistryProducerAndComponentErrors) {
    expect_texts(
        {
            texts_of("not found", RegistryError::factory_not_found("x")),
            texts_of("registered", RegistryError::factory_already_registered("x")),
            texts_of("failed", RegistryError::factory_failed(
                                   ComponentError::creation_failed(TestFailure{"no server"}))),
            texts_of("handle", ProducerError::handle_failure(ActorError::failed_to_send())),
            texts_of("not supported", ProducerError::trigger_not_supported()),
            texts_of("in progress", ProducerError::data_acquisition_in_progress()),
            texts_of("acquisition", ProducerError::data_acquisition_failed(TestFailure{"timeout"})),
            texts_of("configuration", ComponentError::configuration_invalid(TestFailure{"bad"})),
            texts_of("creation", ComponentError::creation_failed(TestFailure{"no server"})),
            texts_of("io",
                     ComponentError::io_error(std::make_error_code(std::errc::permission_denied))),
        },
        {
            {"not found", "Factory for `x` not found", "FactoryNotFound(\"x\")",
             "Factory for `x` not found"},
            {"registered", "Factory for `x` already registered", "FactoryAlreadyRegistered(\"x\")",
             "Factory for `x` already registered"},
            {"failed", "Factory failed to build a new instance",
             "FactoryFailed(CreationFailedErr(no server))",
             "Factory failed to build a new instance; Creation of component failed; no server"},
            {"handle", "Could not send message to producer.", "HandleFailure(FailedToSend)",
             "Could not send message to producer.; " + failed_to_send()},
            {"not supported", "Manual trigger of producer is not supported.", "TriggerNotSupported",
             "Manual trigger of producer is not supported."},
            {"in progress", "Can not trigger producer, data acquisition already in progress",
             "DataAcquisitionInProgress",
             "Can not trigger producer, data acquisition already in progress"},
            {"acquisition", "Acquiring new data failed", "DataAcquisitionFailed(timeout)",
             "Acquiring new data failed; timeout"},
            {"configuration", "The given configuration was invalid", "ConfigurationInvalidErr(bad)",
             "The given configuration was invalid; bad"},
            {"creation", "Creation of component failed", "CreationFailedErr(no server)",
             "Creation of component failed; no server"},
            {"io", "Invalid IO operation on start", "IoError(" + permission_denied() + ")",
             "Invalid IO operation on start; " + permission_denied()},
        });
    // Gives the bare type name, without the backticks of the display text or the quotes of the
    // debug text.
    EXPECT_EQ(RegistryError::factory_not_found("x").component_type(), "x");
    EXPECT_EQ(ProducerError::handle_failure(ActorError::failed_to_send()).actor_error(),
              ActorError::failed_to_send());
}

// Kinds that carry the offending text show it in double quotes after the kind. Empty and
// JobIdNotANumber carry none and print as the bare kind.
TEST(JobCoreErrorTexts, ComponentIdErrorDebugTexts) {
    const std::pair<ComponentIdError, std::string> cases[] = {
        {ComponentIdError::starts_with_digit("1x"), "StartsWithDigit(\"1x\")"},
        {ComponentIdError::invalid_character("a b"), "InvalidCharacter(\"a b\")"},
        {ComponentIdError::empty(), "Empty"},
        {ComponentIdError::not_fully_qualified("src"), "NotFullyQualified(\"src\")"},
        {ComponentIdError::missing_field_separator("sink"), "MissingFieldSeparator(\"sink\")"},
        {ComponentIdError::job_id_not_a_number(), "JobIdNotANumber"},
    };
    for (const auto& [error, debug] : cases) {
        SCOPED_TRACE(debug);
        EXPECT_EQ(to_debug_string(error), debug);
    }
    // Equality compares values: two errors built separately from the same kind and text are equal.
    EXPECT_EQ(ComponentIdError::invalid_character("a b"),
              ComponentIdError::invalid_character("a b"));
    // Both parts count: a different text with the same kind is unequal, and so is the same text
    // with a different kind. The id tests rely on this when they compare whole errors.
    EXPECT_FALSE(ComponentIdError::invalid_character("a") ==
                 ComponentIdError::invalid_character("b"));
    EXPECT_FALSE(ComponentIdError::invalid_character("a") ==
                 ComponentIdError::starts_with_digit("a"));
}

}  // namespace error_texts_test
