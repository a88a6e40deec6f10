/*
 * Runs the service wrapper from stop request to reported exit code without a real service
 * controller or child process. In the host tests a FakeServiceController plays the system side and
 * a FakeCommand the wrapped command; a control sent to the controller is queued as a stop request,
 * supervise passes it on to the command as a stop signal, waits up to the shutdown timeout, kills
 * if needed, and the outcome is mapped to the exit code in the final status. ServiceRun puts the
 * dispatcher on its own thread, so those tests wait for the Running state before they act and call
 * finish() before they read results. The remaining tests check the pieces alone: the stop channel,
 * error texts, exit code mapping, control answers and status reports.
 */
#include "dvk_service_wrapper/service_wrapper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dvk_service_wrapper/testing/fake_service_controller.hpp"
#include "dvk_tracing/capture.hpp"

namespace dvk_service_wrapper {
namespace {

using dvk_common::Result;
using dvk_common::unexpected;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeServiceController;

// The wrapped command as the stop sequence sees it: its output, read while
// `running`, and its proxy, which gives its result once it has ended.
struct FakeCommand {
    using Clock = std::chrono::steady_clock;

    // These flags are atomic because a test may call end() from its own thread while the host's
    // thread polls them. They are separate because output can stay open after the proxy has ended,
    // and the proxy can run on after the output has closed.
    std::atomic<bool> running{true};
    std::atomic<bool> proxy_running{true};
    // What the stop signal ends: the output, the proxy, or both; and how
    // long after the signal that comes.
    bool signal_ends_output = true;
    bool signal_ends_proxy = true;
    // Zero makes the signal act inside send_stop_signal itself. Like the bool settings around it
    // this is a plain field, so it has to be set before the ServiceRun starts its thread.
    milliseconds signal_takes{0};
    bool send_fails = false;
    // The command ends by itself as the deadline is checked: the proxy still
    // runs at the check, a kill then finds the command gone.
    bool ends_at_the_deadline = false;
    std::uint32_t exit_status = 0;
    // Decides what a kill finds: while true the kill counts as Killed, once false it gives
    // AlreadyEnded. The host turns the first into a time-out and the second into the command's own
    // result.
    std::atomic<bool> command_running{true};
    std::atomic<int> stop_signals{0};
    std::atomic<int> kills{0};
    std::atomic<int> waits{0};
    // Set only when wait_with_output hands out a result, so it tells a collected exit status from
    // a command that was killed and given up.
    std::atomic<bool> waited{false};
    // When the stop signal takes effect; used by the host's thread only.
    std::optional<Clock::time_point> signal_effect;

    // The command ends by itself, and its proxy with it.
    void end() {
        // The proxy's flag goes last, so whoever sees the proxy ended also finds the output closed
        // and the command gone.
        running = false;
        command_running = false;
        proxy_running = false;
    }

    // The stop signal's effect, once it is due.
    void take_effects() {
        // Nothing happens in the background: a due effect is applied only when one of the fake's
        // methods calls this. Before any signal was sent signal_effect is empty and the call does
        // nothing; repeated calls after the due time just set the same flags again.
        if (!signal_effect || Clock::now() < *signal_effect) {
            return;
        }
        if (signal_ends_output) {
            running = false;
        }
        if (signal_ends_proxy) {
            proxy_running = false;
            command_running = false;
        }
    }
    // Until `until`, or until the signal ends the proxy if that comes first.
    void sleep_for_proxy(Clock::time_point until) {
        // Shortening the sleep lets a stop end with the proxy instead of at the deadline: with a
        // 60 s timeout and a signal that takes 20 ms, the sleep lasts about 20 ms at most. An
        // end() called from another thread does not wake the sleep; it is noticed only when the
        // sleep is over.
        if (signal_effect && signal_ends_proxy) {
            until = std::min(until, *signal_effect);
        }
        std::this_thread::sleep_until(until);
        take_effects();
    }

    bool is_running() {
        take_effects();
        return running;
    }
    // The attempt is counted before the failure check, so an undeliverable signal still shows as
    // one stop signal. On failure signal_effect stays empty and the command runs on until it is
    // killed.
    Result<void, CliWrapperError> send_stop_signal() {
        ++stop_signals;
        if (send_fails) {
            return unexpected(CliWrapperError::send_failed());
        }
        // The effect is applied right after it is scheduled, so with signal_takes at 0 the proxy
        // has already ended when this returns, and even a zero shutdown timeout finds a finished
        // command.
        signal_effect = Clock::now() + signal_takes;
        take_effects();
        return {};
    }
    // A kill counts even when it comes too late. AlreadyEnded leaves the state as it is, so a
    // later wait_with_output can still fetch the real exit status.
    Result<KillOutcome, CliWrapperError> kill() {
        ++kills;
        if (!command_running) {
            return KillOutcome::AlreadyEnded;
        }
        end();
        return KillOutcome::Killed;
    }
    // Gives true once the proxy has ended, at once if it already had, and false if it still runs
    // at the deadline. Whether the output is still open plays no part.
    Result<bool, CliWrapperError> wait_for_end(Clock::time_point deadline) {
        ++waits;
        take_effects();
        if (proxy_running) {
            sleep_for_proxy(deadline);
        }
        return !proxy_running;
    }
    // An empty optional means that the proxy still ran at the deadline; it is not an error. A
    // deadline already past makes this a plain check without a sleep.
    Result<std::optional<ProxyOutput>, CliWrapperError> wait_with_output(
        Clock::time_point deadline) {
        take_effects();
        if (proxy_running) {
            sleep_for_proxy(deadline);
        }
        if (proxy_running) {
            // The command ends after the check but the answer is still empty, which is the race
            // being imitated. The host then kills, gets AlreadyEnded, and has to ask again to
            // obtain the exit status.
            if (ends_at_the_deadline) {
                end();
            }
            return std::optional<ProxyOutput>();
        }
        waited = true;
        return ProxyOutput{platform::ExitStatus{exit_status}, {}, {}};
    }
};
// If a signature in the fake and the concept drift apart, the build stops here with the concept
// named.
static_assert(SupervisedCommand<FakeCommand>);

// A service run over the fake controller: the service body supervises
// `command` with the given shutdown timeout.
class ServiceRun {
  public:
    // The command is held by reference and used on the other thread, so it must be declared before
    // the ServiceRun and outlive it. The thread starts within this constructor, so the command's
    // settings must be complete by then.
    ServiceRun(FakeCommand& command, seconds shutdown_timeout)
        : runner_([this, &command, shutdown_timeout] {
              result_ = start_service_dispatcher(
                  controller_, "svc",
                  [&command, shutdown_timeout](ServiceController& controller, StopReceiver& stop) {
                      return supervise(command, controller, stop, shutdown_timeout);
                  });
          }) {}
    // The thread's function holds this object's address, so a copied or moved object would leave
    // the thread writing to the old one.
    ServiceRun(const ServiceRun&) = delete;
    ServiceRun& operator=(const ServiceRun&) = delete;
    ServiceRun(ServiceRun&&) = delete;
    ServiceRun& operator=(ServiceRun&&) = delete;
    // Joining here keeps a test that leaves early through a failed ASSERT from destroying a
    // joinable thread, which would terminate the process. It also keeps the controller and the
    // result alive until the thread has stopped using them.
    ~ServiceRun() { finish(); }

    FakeServiceController& controller() { return controller_; }

    // Waits for the dispatcher's return and gives the exit code reported.
    std::optional<ServiceExitCode> finish() {
        // The check lets a test call finish() and the destructor call it again. The join must come
        // before result_ is read, since the other thread writes it without a lock.
        if (runner_.joinable()) {
            runner_.join();
        }
        // A dispatcher error and a service that reported no exit code both come out as an empty
        // optional here. Tests that need to tell them apart call start_service_dispatcher
        // directly.
        return result_ ? *result_ : std::nullopt;
    }

  private:
    FakeServiceController controller_;
    Result<std::optional<ServiceExitCode>, ServiceControlError> result_{std::nullopt};
    // Must stay the last member: members are built in declaration order, and the new thread uses
    // controller_ and result_ at once.
    std::thread runner_;
};

// Keeps the order of the captured events and drops those without message text, which may carry
// fields only.
std::vector<std::string> messages(const dvk_tracing::CaptureSubscriber& capture) {
    std::vector<std::string> out;
    for (const auto& event : capture.events()) {
        if (!event.message.empty()) {
            out.push_back(event.message);
        }
    }
    return out;
}

TEST(StopChannel, QueuesRequestsAndTellsTheSenderWhenTheReceiverIsGone) {
    auto channel = make_stop_channel();
    StopSender& sender = channel.first;
    StopReceiver& receiver = channel.second;
    // Waits expected to fail are kept to 1 ms, while those expected to succeed get 10 s, an upper
    // limit that a slow machine can use and a normal run does not.
    EXPECT_FALSE(receiver.receive_for(milliseconds(1)));
    EXPECT_TRUE(sender.send());
    // The second request is queued beside the first and not merged with it: two sends allow
    // exactly two successful receives, and the third finds the channel empty.
    EXPECT_TRUE(sender.send());
    EXPECT_TRUE(receiver.receive_for(seconds(10)));
    EXPECT_TRUE(receiver.receive_for(seconds(10)));
    EXPECT_FALSE(receiver.receive_for(milliseconds(1)));

    // The send may come before or during the receive, and the receiver must get the request either
    // way.
    std::thread late([&sender] { EXPECT_TRUE(sender.send()); });
    EXPECT_TRUE(receiver.receive_for(seconds(10)));
    late.join();

    { const StopReceiver gone = std::move(receiver); }
    // The receiver was moved into a scope that has closed, so its destruction is what the sender
    // learns of here. The moved-from variable left in the pair does not keep the channel open.
    EXPECT_FALSE(sender.send());
}

// Texts are compared whole. The service handling text stops at the general winapi message and
// leaves the system's own error to the cause chain, whereas the command's WinApi text includes the
// system message and its number.
TEST(ServiceErrors, Texts) {
    const platform::OsError os{1063,
                               "The service process could not connect to the service controller."};
    const struct {
        std::string display;
        std::string expected;
    } rows[] = {
        {to_string(ServiceWrapperError::wrapped_command(CliWrapperError::no_command())),
         "Error in wrapped command: No command provided"},
        {to_string(ServiceWrapperError::service_handling(ServiceControlError::winapi(os))),
         "Service handling error: IO error in winapi call"},
        {to_string(ServiceWrapperError::timeout()),
         "The requested operation did not finish in time"},
        {to_string(ServiceWrapperError::invalid_subcommand()),
         "Invalid subcommand for service wrapper"},
        {to_string(ServiceControlError::nul_byte("service name")),
         "service name contains a nul byte"},
        {to_string(CliWrapperError::child_communication(platform::OsError{2, "gone"})),
         "Child communication error: gone (os error 2)"},
        {to_string(CliWrapperError::join_failed()), "Join on stdout/stderr failed"},
        {to_string(CliWrapperError::send_failed()), "Sending a message to the signal proxy failed"},
        {to_string(CliWrapperError::win_api(platform::OsError{87, "The parameter is incorrect."})),
         "WinApi call failed: The parameter is incorrect. (os error 87)"},
        {to_string(CliWrapperError::grandchild("child_pid prefix not available")),
         "Grandchild failed: child_pid prefix not available"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.display, row.expected);
    }
    // The system's error is the cause of a failed service-control call.
    const auto handling = ServiceWrapperError::service_handling(ServiceControlError::winapi(os));
    // Two steps down the chain are needed: the first cause is the service-control error, the
    // second the system error with its own text.
    EXPECT_EQ(handling.cause().text(), "IO error in winapi call");
    EXPECT_EQ(handling.cause().cause().text(), to_string(os));
}

// A clean exit and an end by Ctrl+C both count as success, since Ctrl+C is how a stopped command
// normally ends. Other exit codes are passed on as service-specific ones, such as 3 to
// ServiceSpecific(3), and a time-out becomes the Win32 code 1053. Only errors other than the
// time-out are logged, because their single code 1 says nothing about the reason.
TEST(ServiceExitCodes, MapTheOutcomeOfTheServiceBody) {
    const struct {
        const char* name;
        RunCliResult result;
        ServiceExitCode expected;
        bool logs_error;
    } rows[] = {
        {"clean exit", 0u, ServiceExitCode::win32(0), false},
        {"ended by Ctrl+C", 0xC000013Au, ServiceExitCode::win32(0), false},
        {"own exit code", 3u, ServiceExitCode::service_specific(3), false},
        {"proxy's failure", 1u, ServiceExitCode::service_specific(1), false},
        {"time-out", unexpected(ServiceWrapperError::timeout()), ServiceExitCode::win32(1053),
         false},
        {"start failure",
         unexpected(ServiceWrapperError::wrapped_command(CliWrapperError::no_command())),
         ServiceExitCode::service_specific(1), true},
        {"other error", unexpected(ServiceWrapperError::invalid_subcommand()),
         ServiceExitCode::service_specific(1), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh capture for each row keeps the count from including an earlier row's log entry.
        const dvk_tracing::ScopedCapture capture;
        EXPECT_EQ(map_exit_code(row.result), row.expected);
        EXPECT_EQ(capture->count("run_cli exited with error"), row.logs_error ? 1u : 0u);
    }
    EXPECT_EQ(to_debug_string(ServiceExitCode::win32(1053)), "Win32(1053)");
    EXPECT_EQ(to_debug_string(ServiceExitCode::service_specific(3)), "ServiceSpecific(3)");
    // A service-specific code travels in two fields: 1066 in the Win32 field tells the system to
    // look at the second one, which holds the 3. For a Win32 code the second field is 0.
    EXPECT_EQ(ServiceExitCode::service_specific(3).win32_exit_code(), 1066u);
    EXPECT_EQ(ServiceExitCode::service_specific(3).service_specific_exit_code(), 3u);
    EXPECT_EQ(ServiceExitCode::win32(1053).service_specific_exit_code(), 0u);
}

// Stop and shutdown are answered 0 and queue a request. Interrogate is also answered 0 but must
// not stop the service. Pause, continue and unknown control numbers get 120 and queue nothing.
TEST(ServiceControlHandler, AnswersEachControl) {
    const struct {
        std::uint32_t control;
        std::uint32_t answer;
        bool queues_stop;
    } rows[] = {
        {control_stop, 0, true},         {control_shutdown, 0, true},
        {control_interrogate, 0, false}, {control_pause, 120, false},
        {control_continue, 120, false},  {0, 120, false},
        {0xFFFFu, 120, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.control);
        auto [sender, receiver] = make_stop_channel();
        EXPECT_EQ(service_control_handler(row.control, sender), row.answer);
        // The handler has already returned, so a wait of zero is enough to see whether it queued a
        // request.
        EXPECT_EQ(receiver.receive_for(milliseconds(0)), row.queues_stop);
    }
    // A stop after the service body has gone is answered all the same.
    const dvk_tracing::ScopedCapture capture;
    auto [sender, receiver] = make_stop_channel();
    { const StopReceiver gone = std::move(receiver); }
    // The answer stays 0 although the send fails; the lost request shows only in the log.
    EXPECT_EQ(service_control_handler(control_stop, sender), 0u);
    EXPECT_EQ(capture->count("Sending stop message failed, receiver already gone."), 1u);
}

// The hint is a 32-bit count of milliseconds with a maximum of 4,294,967,295. 4,294,967 s gives
// 4,294,967,000 and still fits; one second more gives 4,294,968,000, which would wrap to a tiny
// hint, so the maximum is reported instead. The largest 64-bit input also covers the conversion to
// seconds and the multiplication by 1000.
TEST(ServiceStatusReports, StopPendingWaitHintSaturates) {
    constexpr auto most = std::numeric_limits<std::uint32_t>::max();
    const struct {
        std::uint64_t seconds;
        std::uint32_t hint_ms;
    } rows[] = {
        {0, 0},
        {10, 10'000},
        {4'294'967, 4'294'967'000},
        {4'294'968, most},
        {std::numeric_limits<std::uint64_t>::max(), most},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.seconds);
        const ServiceStatus status = stop_pending_status(shutdown_duration(row.seconds));
        EXPECT_EQ(status.current_state, ServiceState::StopPending);
        // While stopping, the service accepts no further controls, in contrast to the running
        // status checked below.
        EXPECT_EQ(status.controls_accepted, 0u);
        EXPECT_EQ(status.wait_hint_ms, row.hint_ms);
    }
    EXPECT_EQ(running_status().controls_accepted, accept_stop | accept_shutdown);
}

TEST(ServiceHost, StopWhileRunningReportsRunningStopPendingStopped) {
    const dvk_tracing::ScopedCapture capture;
    FakeCommand command;
    // The status of a command ended by Ctrl+C, so a normal stop has to be reported as Win32(0) and
    // not as this number.
    command.exit_status = 0xC000013A;
    ServiceRun run(command, seconds(2));
    FakeServiceController& controller = run.controller();
    ASSERT_TRUE(controller.wait_for_state(ServiceState::Running));
    // The state alone may be seen before the host has logged that it is running. Waiting for the
    // message as well fixes the order of what follows.
    ASSERT_TRUE(capture->wait_for_message("cli wrapper running"));
    // Interrogate and pause come before the stop to show that neither adds a status report or ends
    // the service; the list of statuses below has exactly three entries.
    EXPECT_EQ(controller.control(control_interrogate), std::optional<std::uint32_t>(0));
    EXPECT_EQ(controller.control(control_pause), std::optional<std::uint32_t>(120));
    EXPECT_EQ(controller.control(control_stop), std::optional<std::uint32_t>(0));

    EXPECT_EQ(run.finish(), ServiceExitCode::win32(0));
    EXPECT_EQ(controller.registered_name(), "svc");
    // Whole statuses are compared, so the wait hint of the 2 s timeout and the final exit code are
    // checked along with the states.
    const std::vector<ServiceStatus> expected = {running_status(), stop_pending_status(seconds(2)),
                                                 stopped_status(ServiceExitCode::win32(0))};
    EXPECT_EQ(controller.statuses(), expected);
    EXPECT_EQ(command.stop_signals, 1);
    EXPECT_EQ(command.kills, 0);
    EXPECT_TRUE(command.waited);
    const std::vector<std::string> order = {"Sending stop message.", "received stop signal",
                                            "sending stop signal",
                                            "received exit code from child process"};
    std::vector<std::string> seen;
    // Other messages are left out, but a repeated one of these four would be kept and make the
    // comparison fail. The check therefore covers both their order and that each occurs once.
    for (const auto& message : messages(*capture)) {
        if (std::find(order.begin(), order.end(), message) != order.end()) {
            seen.push_back(message);
        }
    }
    EXPECT_EQ(seen, order);
    const auto stopped = capture->find("received exit code from child process");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].fields.at("out"),
              "Output { status: ExitStatus(3221225786), stdout: \"\", stderr: \"\" }");
}

TEST(ServiceHost, CommandEndingByItselfPassesStopPendingWithoutStopSignal) {
    const struct {
        std::uint32_t status;
        ServiceExitCode expected;
    } rows[] = {
        {0, ServiceExitCode::win32(0)},
        {1, ServiceExitCode::service_specific(1)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        const dvk_tracing::ScopedCapture capture;
        FakeCommand command;
        command.exit_status = row.status;
        ServiceRun run(command, seconds(5));
        ASSERT_TRUE(run.controller().wait_for_state(ServiceState::Running));
        // Ended from the test's thread and only after Running was reported, so the host has to
        // discover the end by polling.
        command.end();
        EXPECT_EQ(run.finish(), row.expected);
        EXPECT_EQ(
            run.controller().states(),
            (std::vector{ServiceState::Running, ServiceState::StopPending, ServiceState::Stopped}));
        EXPECT_EQ(capture->count("cli stopped running"), 1u);
        EXPECT_EQ(command.stop_signals, 0);
    }
}

// Neither the output nor the proxy reacts to the signal, so only the kill ends the command. The
// result is then the time-out code 1053 and the killed command's output is not collected.
TEST(ServiceHost, CommandIgnoringTheStopIsKilledAfterTheTimeout) {
    const struct {
        const char* name;
        seconds timeout;
        bool send_fails;
    } rows[] = {
        {"timeout 0 kills at once", seconds(0), false},
        {"timeout 1", seconds(1), false},
        {"undeliverable stop signal", seconds(1), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const dvk_tracing::ScopedCapture capture;
        FakeCommand command;
        command.signal_ends_output = false;
        command.signal_ends_proxy = false;
        command.send_fails = row.send_fails;
        ServiceRun run(command, row.timeout);
        ASSERT_TRUE(run.controller().wait_for_state(ServiceState::Running));
        // Taken before the stop: the host may start its timeout before the
        // control call returns.
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_EQ(run.controller().control(control_stop), std::optional<std::uint32_t>(0));
        EXPECT_EQ(run.finish(), ServiceExitCode::win32(1053));
        // The kill must not come before the timeout has passed. A failed send gives no shortcut
        // either: the command still gets its full second to end by itself.
        EXPECT_GE(std::chrono::steady_clock::now() - sent, row.timeout);
        EXPECT_EQ(command.stop_signals, 1);
        EXPECT_EQ(command.kills, 1);
        EXPECT_FALSE(command.waited);
        EXPECT_EQ(capture->count("timeout during shutdown of child"), 1u);
        // With a timeout of 0 the host goes straight to the kill, so no waiting is logged; with 1
        // s at least one wait must be.
        EXPECT_EQ(capture->count("wait for child to exit") > 0, row.timeout > seconds(0));
        EXPECT_EQ(capture->count("stop signal not delivered, waiting for the timeout"),
                  row.send_fails ? 1u : 0u);
        EXPECT_EQ(run.controller().statuses().back(), stopped_status(ServiceExitCode::win32(1053)));
    }
}

// Separates a command that had to be killed from one that ended in time or at the last moment.
// Only a kill that really hit the command gives 1053; in the other rows the exit status decides,
// such as 3 giving ServiceSpecific(3).
TEST(ServiceHost, TheResultAtTheTimeoutIsTheCommandsOwn) {
    const struct {
        const char* name;
        seconds timeout;
        // The output ends before any stop: the service stops by itself.
        bool output_ends_first;
        bool signal_ends_proxy;
        bool ends_at_the_deadline;
        std::uint32_t exit_status;
        ServiceExitCode expected;
        int stop_signals;
        int kills;
    } rows[] = {
        {"output ended, proxy runs on", seconds(1), true, false, false, 0xC000013A,
         ServiceExitCode::win32(1053), 0, 1},
        // Not waited for beyond the proxy's end.
        {"output held open after the proxy ended", seconds(1), false, true, false, 0xC000013A,
         ServiceExitCode::win32(0), 1, 0},
        // The kill finds the command gone: its end was no time-out.
        {"ignores the stop, ends as its time runs out", seconds(1), false, false, true, 3,
         ServiceExitCode::service_specific(3), 1, 1},
        {"output ended, proxy ends just after the zero deadline", seconds(0), true, false, true, 3,
         ServiceExitCode::service_specific(3), 0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const dvk_tracing::ScopedCapture capture;
        FakeCommand command;
        command.exit_status = row.exit_status;
        command.signal_ends_output = false;
        command.signal_ends_proxy = row.signal_ends_proxy;
        command.ends_at_the_deadline = row.ends_at_the_deadline;
        // Set before the thread starts, so the host already finds the output closed on its first
        // look and begins the shutdown without a stop request or stop signal.
        command.running = !row.output_ends_first;
        ServiceRun run(command, row.timeout);
        ASSERT_TRUE(run.controller().wait_for_state(ServiceState::Running));
        const auto sent = std::chrono::steady_clock::now();
        if (!row.output_ends_first) {
            EXPECT_EQ(run.controller().control(control_stop), std::optional<std::uint32_t>(0));
        }
        EXPECT_EQ(run.finish(), row.expected);
        const auto elapsed = std::chrono::steady_clock::now() - sent;
        if (row.kills > 0) {
            EXPECT_GE(elapsed, row.timeout);
        } else {
            // The row without a kill has a timeout of 1 s, so staying below that proves that the
            // proxy's end, and not the deadline, finished the stop.
            EXPECT_LT(elapsed, seconds(1));
        }
        const bool timed_out = row.expected == ServiceExitCode::win32(1053);
        EXPECT_EQ(command.stop_signals, row.stop_signals);
        EXPECT_EQ(command.kills, row.kills);
        // The output is collected in each case but the time-out, including the rows where a kill
        // was tried and found the command gone.
        EXPECT_EQ(command.waited, !timed_out);
        EXPECT_EQ(capture->count("timeout during shutdown of child"), timed_out ? 1u : 0u);
        // Neither a time-out nor the command's own exit code counts as a failure of the wrapper,
        // so this error must not be logged.
        EXPECT_EQ(capture->count("run_cli exited with error"), 0u);
    }
}

TEST(ServiceHost, TheStopEndsWithTheProxyWhateverTheTimeout) {
    const struct {
        const char* name;
        seconds timeout;
        // Processes outside the command hold its output open.
        bool output_held;
    } rows[] = {
        {"60 s", seconds(60), false},
        {"60 s, output held", seconds(60), true},
        {"an hour", seconds(3600), false},
        {"the largest timeout", shutdown_duration(std::numeric_limits<std::uint64_t>::max()),
         false},
        {"the largest timeout, output held",
         shutdown_duration(std::numeric_limits<std::uint64_t>::max()), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const dvk_tracing::ScopedCapture capture;
        FakeCommand command;
        command.exit_status = 0xC000013A;
        // The command ends on Ctrl+C a moment after the stop signal.
        command.signal_takes = milliseconds(20);
        command.signal_ends_output = !row.output_held;
        ServiceRun run(command, row.timeout);
        ASSERT_TRUE(run.controller().wait_for_state(ServiceState::Running));
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_EQ(run.controller().control(control_stop), std::optional<std::uint32_t>(0));
        EXPECT_EQ(run.finish(), ServiceExitCode::win32(0));
        // The limit is the same for each row, from 60 s up to the largest timeout: the timeout
        // bounds the wait but must not lengthen it. The largest one also shows that computing a
        // deadline from it does not upset the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, seconds(1));
        EXPECT_EQ(command.kills, 0);
        EXPECT_TRUE(command.waited);
        EXPECT_GE(command.waits, 1);
        // Each wait is logged once. The cast turns the int counter into the unsigned type of the
        // count.
        EXPECT_EQ(capture->count("wait for child to exit"),
                  static_cast<std::size_t>(command.waits));
    }
}

// Runs the dispatcher on the test's own thread, as the stop is sent from inside the service body.
// The request has to stay in the queue until supervise reads it.
TEST(ServiceHost, StopRequestedBeforeTheBodyRunsIsTakenAtOnce) {
    FakeCommand command;
    FakeServiceController controller;
    std::optional<std::uint32_t> answer;
    auto dispatched = start_service_dispatcher(
        controller, "svc", [&](ServiceController& inner, StopReceiver& stop) {
            // The stop arrives while the command is still starting.
            std::thread([&] { answer = controller.control(control_stop); }).join();
            // Even with no time allowed the result is a normal end: the signal acts at once, so
            // the command has finished before its output is asked for, and no time-out is
            // reported.
            return supervise(command, inner, stop, seconds(0));
        });
    ASSERT_TRUE(dispatched);
    EXPECT_EQ(answer, std::optional<std::uint32_t>(0));
    EXPECT_EQ(*dispatched, ServiceExitCode::win32(0));
    EXPECT_EQ(command.stop_signals, 1);
}

// A failed registration, Running report or Stopped report leaves no exit code. A failed
// StopPending report is different: it becomes the body's error, so Stopped is still reported, with
// ServiceSpecific(1).
TEST(ServiceHost, FailedReportsEndTheServiceWithoutLaterReports) {
    const platform::OsError failure{5, "Access is denied."};
    const struct {
        const char* name;
        std::optional<ServiceState> failing_report;
        bool failing_registration;
        std::vector<ServiceState> reports;
        std::optional<ServiceExitCode> exit_code;
        // A failed stop-pending report is the body's error, logged as such.
        std::size_t handling_errors;
    } rows[] = {
        {"registration", std::nullopt, true, {}, std::nullopt, 1},
        {"running", ServiceState::Running, false, {}, std::nullopt, 1},
        {"stop pending",
         ServiceState::StopPending,
         false,
         {ServiceState::Running, ServiceState::Stopped},
         ServiceExitCode::service_specific(1),
         1},
        {"stopped",
         ServiceState::Stopped,
         false,
         {ServiceState::Running, ServiceState::StopPending},
         std::nullopt,
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const dvk_tracing::ScopedCapture capture;
        FakeCommand command;
        // The command has ended before the service starts, so the body runs through its reports
        // without a stop request, and the failing report is the only disturbance.
        command.end();
        FakeServiceController controller;
        if (row.failing_registration) {
            controller.fail_registration(failure);
        }
        if (row.failing_report) {
            controller.fail_report(*row.failing_report, failure);
        }
        auto dispatched = start_service_dispatcher(
            controller, "svc", [&](ServiceController& inner, StopReceiver& stop) {
                return supervise(command, inner, stop, seconds(0));
            });
        // The dispatcher itself succeeds in each row. A failure inside the service shows in the
        // log and in the exit code, not as a dispatcher error.
        ASSERT_TRUE(dispatched);
        EXPECT_EQ(*dispatched, row.exit_code);
        EXPECT_EQ(controller.states(), row.reports);
        std::size_t handling_errors = 0;
        for (const auto& event : capture->events()) {
            // The field is looked up only after the contains check, because at() throws for events
            // that have no such field.
            if (event.fields.contains("err") &&
                event.fields.at("err") == "Service handling error: IO error in winapi call") {
                ++handling_errors;
            }
        }
        EXPECT_EQ(handling_errors, row.handling_errors);
        EXPECT_EQ(command.stop_signals, 0);
    }
}

TEST(ServiceHost, DispatcherErrors) {
    FakeServiceController controller;
    // Fails the test if it is called: with a bad name or no connection the service body must not
    // run.
    const auto never = [](ServiceController&, StopReceiver&) -> RunCliResult {
        ADD_FAILURE() << "the service body ran";
        return 0u;
    };
    // The length is given explicitly because a string view built from the literal alone would end
    // at the nul byte and pass the name as "a".
    const auto nul = start_service_dispatcher(controller, std::string_view("a\0b", 3), never);
    ASSERT_FALSE(nul);
    EXPECT_EQ(to_string(nul.error()), "service name contains a nul byte");

    controller.fail_connection(platform::win32_error(1063));
    const auto unconnected = start_service_dispatcher(controller, "svc", never);
    ASSERT_FALSE(unconnected);
    EXPECT_EQ(to_string(unconnected.error()), "IO error in winapi call");
    // The short text hides the reason for the failed connection, so the system error must be
    // reachable as the cause.
    EXPECT_EQ(unconnected.error().cause().text(), to_string(platform::win32_error(1063)));
}

}  // namespace
}  // namespace dvk_service_wrapper
