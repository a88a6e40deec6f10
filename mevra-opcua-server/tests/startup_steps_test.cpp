// The start-up's own steps and the logging start, on real folders, real
// configuration files and real signals.

#include "mevra_opcua_server/startup_steps.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_certificate_manager/testing/test_certs.hpp"
#include "dvk_common/testing/eventually.hpp"
#include "dvk_logger/config_yaml.hpp"
#include "dvk_logger/logger.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_tracing/capture.hpp"
#include "mevra_opcua_server/app.hpp"
#include "mevra_opcua_server/logging_start.hpp"
#include "mevra_opcua_server/shutdown_signal.hpp"

namespace mevra_opcua_server {
namespace {

namespace fs = std::filesystem;
using ScratchDir = dvk_certificate_manager::test_certs::TempDir;
using dvk_certificate_manager::test_certs::write_file;

struct StepFailure {
    std::string text;
};
std::string to_string(const StepFailure& error) {
    return error.text;
}

// While it lives, no new descriptor can be opened: the soft limit of open
// files is the lowest free number. The undefined-behaviour sanitizer checks
// an object of a polymorphic type it has not met yet through a pipe of its
// own, which it would not get, and would report that as a fault: so the
// types that a failing registration meets (asio's services and its error
// category, the exception it throws, the stream of the report) are met here
// first.
class NoFreeDescriptors {
  public:
    NoFreeDescriptors() {
        {
            dvk_runtime::Runtime seen(1);
            (void)ShutdownSignal::register_on(seen.executor());
        }
        try {
            throw std::system_error(EMFILE, asio::error::get_system_category());
        } catch (const std::system_error& error) {
            (void)error.code().message();
        }
        std::cerr << std::flush;
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest);
        rlimit none = saved_;
        none.rlim_cur = static_cast<rlim_t>(lowest);
        ::setrlimit(RLIMIT_NOFILE, &none);
    }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors(NoFreeDescriptors&&) = delete;
    NoFreeDescriptors& operator=(NoFreeDescriptors&&) = delete;
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

TEST(StartupSteps, CertificateStoreFoldersAreCreatedOnlyWithAStorePath) {
    const ScratchDir dir;
    Settings settings = Settings::default_value();
    ASSERT_TRUE(prepare_certificate_store(settings).has_value());
    EXPECT_TRUE(fs::is_empty(dir.path()));

    const fs::path store = dir.path() / "not" / "there" / "pki";
    settings.opcua.certificate.store_path =
        dvk_certificate_manager::StoreLocation::directory(store);
    ASSERT_TRUE(prepare_certificate_store(settings).has_value());
    for (const char* bucket : {"own", "trusted", "rejected"}) {
        SCOPED_TRACE(bucket);
        EXPECT_TRUE(fs::is_directory(store / bucket / "certs"));
    }
    // A second start finds them and changes nothing.
    EXPECT_TRUE(prepare_certificate_store(settings).has_value());
}

TEST(StartupSteps, ABucketThatCannotBeCreatedEndsTheStepBeforeTheNextBucket) {
    const ScratchDir dir;
    const fs::path store = dir.path() / "pki";
    fs::create_directories(store);
    write_file(store / "trusted", std::string_view("a file where the folder belongs"));
    Settings settings = Settings::default_value();
    settings.opcua.certificate.store_path =
        dvk_certificate_manager::StoreLocation::directory(store);

    auto prepared = prepare_certificate_store(settings);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_FALSE(to_string(prepared.error()).empty());
    EXPECT_TRUE(fs::is_directory(store / "own" / "certs"));
    EXPECT_FALSE(fs::exists(store / "rejected"));
}

TEST(StartupSteps, CollectedErrorsAreLoggedAndListedInStepOrder) {
    const dvk_tracing::ScopedCapture capture;
    StartupErrors errors;
    EXPECT_EQ(collect_startup_error(dvk_common::Result<int, StepFailure>(7), "Never shown", errors),
              7);
    EXPECT_EQ(collect_startup_error(
                  dvk_common::Result<int, StepFailure>(dvk_common::unexpected(StepFailure{"down"})),
                  "Initial connection check failed", errors),
              std::nullopt);
    EXPECT_EQ(collect_startup_error(dvk_common::Result<int, StepFailure>(
                                        dvk_common::unexpected(StepFailure{"no folder"})),
                                    "Starting file export failed", errors),
              std::nullopt);

    EXPECT_EQ(errors, (StartupErrors{"Initial connection check failed: down",
                                     "Starting file export failed: no folder"}));
    const auto events = capture->events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].level, dvk_tracing::Level::Error);
    EXPECT_EQ(events[0].target, "mevra_opcua_server");
    EXPECT_EQ(events[0].message, "");
    EXPECT_EQ(events[0].fields.at("err"), "down");
    EXPECT_EQ(events[0].fields.at("error_description"), "Initial connection check failed");
}

TEST(StartupSteps, ErrorsAreListedWhateverTheLogFilterLetsThrough) {
    const dvk_tracing::ScopedCapture capture(
        dvk_tracing::TargetFilter{dvk_tracing::LevelFilter::Off, {}});
    StartupErrors errors;
    (void)collect_startup_error(
        dvk_common::Result<int, StepFailure>(dvk_common::unexpected(StepFailure{"boom"})),
        "Starting job service failed", errors);
    EXPECT_EQ(errors, StartupErrors{"Starting job service failed: boom"});
    EXPECT_TRUE(capture->events().empty());
}

TEST(LoggingStart, TheHttpLibraryIsLimitedToErrorsAfterTheConfiguredFilter) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "trace,mevra_api::http=error"},
        {"info", "info,mevra_api::http=error"},
        {"warn,mevra_api=debug", "warn,mevra_api=debug,mevra_api::http=error"},
    };
    for (const auto& [configured, expected] : cases) {
        SCOPED_TRACE(expected);
        dvk_logger::Config config;
        config.global_filter = configured;
        const auto changed = with_http_library_directive(config);
        EXPECT_EQ(changed.global_filter, expected);
        EXPECT_TRUE(dvk_logger::check_filter_directives(*changed.global_filter).has_value());
    }
}

TEST(LoggingStart, OnlyTheLoggingKeyOfTheFileIsRead) {
    const ScratchDir dir;
    const fs::path file = dir.path() / "config.yaml";
    // No `mevra` section: the settings would fail, the logging does not.
    write_file(file, std::string_view("logging:\n  console:\n    level: debug\n"
                                      "  global_filter: info\nopcua:\n  port: [not, a, port]\n"));
    ClArgs args;
    args.config = file;
    auto config = logging_config(args);
    ASSERT_TRUE(config.has_value()) << to_string(config.error());
    EXPECT_EQ(config->console.level, dvk_tracing::LevelFilter::Debug);
    EXPECT_EQ(config->global_filter, "info,mevra_api::http=error");
}

TEST(LoggingStart, ABrokenOrMissingFileFailsTheLoggingStart) {
    const ScratchDir dir;
    const fs::path broken = dir.path() / "broken.yaml";
    write_file(broken, std::string_view("logging: [unclosed\n"));
    const fs::path wrong = dir.path() / "wrong.yaml";
    write_file(wrong, std::string_view("[logging, 5]\n"));
    const std::pair<fs::path, std::string> cases[] = {
        {broken, ""},
        {wrong, "invalid type"},
        {dir.path() / "missing.yaml", "missing.yaml"},
    };
    for (const auto& [file, part] : cases) {
        SCOPED_TRACE(file.string());
        ClArgs args;
        args.config = file;
        auto config = logging_config(args);
        ASSERT_FALSE(config.has_value());
        EXPECT_NE(to_string(config.error()).find(part), std::string::npos)
            << to_string(config.error());
    }
}

TEST(EntryTexts, TheStartDurationHasThreeDecimals) {
    using std::chrono::milliseconds;
    const std::pair<std::chrono::steady_clock::duration, std::string> cases[] = {
        {milliseconds(2345), "Started within 2.345 sec"},
        {milliseconds(0), "Started within 0.000 sec"},
        {milliseconds(61500), "Started within 61.500 sec"},
    };
    for (const auto& [duration, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(started_within_message(duration), text);
    }
}

// An error with a cause, for the report on standard error.
struct WrappingFailure {
    std::string text;
    dvk_common::Cause inner;
    [[nodiscard]] const dvk_common::Cause& cause() const noexcept { return inner; }
};
std::string to_string(const WrappingFailure& failure) {
    return failure.text;
}

TEST(EntryTexts, TheErrorReportLeavesOutCausesTheTextHoldsAlready) {
    const dvk_common::Cause root(StepFailure{"disk full"});
    const std::pair<dvk_common::Cause, std::string> cases[] = {
        {dvk_common::Cause(StepFailure{"alone"}), "alone"},
        {dvk_common::Cause(WrappingFailure{"cannot write", root}), "cannot write: disk full"},
        {dvk_common::Cause(WrappingFailure{"cannot write: disk full", root}),
         "cannot write: disk full"},
        {dvk_common::Cause(
             WrappingFailure{"the run failed",
                             dvk_common::Cause(WrappingFailure{"cannot write: disk full", root})}),
         "the run failed: cannot write: disk full"},
    };
    for (const auto& [error, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(error_report(error), text);
    }
}

TEST(ShutdownSignal, BothSignalsEndTheWait) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        dvk_runtime::Runtime runtime(2);
        auto registered = ShutdownSignal::register_on(runtime.executor());
        ASSERT_TRUE(registered.has_value()) << registered.error().message();
        // Raised before the wait: it is kept for the wait, not lost.
        ASSERT_EQ(std::raise(signal), 0);
        runtime.block_on(registered->wait());
    }
}

// A runtime whose worker has run a task: what its thread meets when it first
// runs is met before the descriptors are gone (see NoFreeDescriptors).
void run_a_task(dvk_runtime::Runtime& runtime) {
    runtime.block_on([]() -> dvk_runtime::Task<void> { co_return; }());
}

TEST(ShutdownSignal, ARegistrationWithoutDescriptorsFailsAsAValue) {
    dvk_runtime::Runtime runtime(1);
    run_a_task(runtime);
    std::optional<dvk_common::Result<ShutdownSignal, std::error_code>> registered;
    {
        const NoFreeDescriptors exhausted;
        EXPECT_NO_THROW(registered.emplace(ShutdownSignal::register_on(runtime.executor())));
    }
    ASSERT_TRUE(registered);
    ASSERT_FALSE(registered->has_value());
    EXPECT_EQ(registered->error().value(), EMFILE) << registered->error().message();
    // Once descriptors are free again, the registration works.
    EXPECT_TRUE(ShutdownSignal::register_on(runtime.executor()).has_value());
}

TEST(ShutdownSignal, AProgramThatCannotTakeTheStopSignalsEndsAtOnceWith101) {
    EXPECT_EXIT(
        {
            dvk_runtime::Runtime runtime(1);
            run_a_task(runtime);
            std::optional<dvk_logger::LoggerGuard> no_logging;
            const NoFreeDescriptors exhausted;
            (void)stop_signals_or_exit(runtime.executor(), no_logging);
        },
        ::testing::ExitedWithCode(101), "registering Ctrl\\+C works: Too many open files");
}

// A file log in `logs`, then stop signals that cannot be registered.
void fail_stop_signals_with_file_log(const fs::path& logs) {
    dvk_logger::Config config;
    config.file =
        dvk_logger::file::Config{dvk_tracing::LevelFilter::Info, logs.string(), 10'000'000, 5};
    const dvk_logger::SetUpContext context{"prog",
                                           [](const char*) { return std::optional<std::string>(); },
                                           [](std::string_view) {}, 1, false};
    auto set_up = dvk_logger::build_subscriber(config, context);
    dvk_tracing::set_subscriber(set_up.subscriber);
    // The types that the log line and the release meet are met here first,
    // for the reason NoFreeDescriptors gives, and so are those that the
    // threads of the file output and of the runtime meet when they first
    // run: a thread that a loaded machine starts late would meet them only
    // once the descriptors are gone. The line in the file shows that the
    // file output's thread ran.
    DVK_INFO(kStartupTarget, "before");
    dvk_logger::LoggerGuard nothing(nullptr, nullptr);
    (void)dvk_logger::release_within(nothing, std::chrono::seconds(10));
    const bool written = dvk_common::testing::eventually([&] {
        std::ifstream log(logs / "prog_rCURRENT.log");
        std::string line;
        return std::getline(log, line) && line.find("before") != std::string::npos;
    });
    if (!written) {
        std::cerr << "the file output wrote nothing" << std::endl;
        std::_Exit(2);
    }
    dvk_runtime::Runtime runtime(1);
    run_a_task(runtime);
    const NoFreeDescriptors exhausted;
    (void)stop_signals_or_exit(runtime.executor(), set_up.guard);
}

TEST(ShutdownSignal, TheLogFileKeepsTheReasonForThe101) {
    const ScratchDir dir;
    const fs::path logs = dir.path() / "logs";
    EXPECT_EXIT(fail_stop_signals_with_file_log(logs), ::testing::ExitedWithCode(101),
                "registering Ctrl\\+C works: Too many open files");
    std::ifstream log(logs / "prog_rCURRENT.log");
    std::string before;
    std::string reason;
    std::getline(log, before);
    std::getline(log, reason);
    EXPECT_NE(
        reason.find(
            R"(ERROR mevra_opcua_server: registering Ctrl+C works error="Too many open files")"),
        std::string::npos)
        << before << '\n'
        << reason;
}

}  // namespace
}  // namespace mevra_opcua_server
