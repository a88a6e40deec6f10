/*
 * Checks that FakePlatform connects a spawned process's piped streams to ends that a test can hold
 * as the child, and that it reports the child's state until and after its termination.
 */
#include "dvk_service_wrapper/testing/fake_platform.hpp"

#include <gtest/gtest.h>

#include "dvk_service_wrapper/testing/support.hpp"

namespace dvk_service_wrapper::testing {
namespace {

TEST(FakePlatform, PlaysTheChildOnItsPipedStreams) {
    FakePlatform fake;
    platform::SpawnOptions options;
    options.program = "proxy";
    options.stdin_stream = platform::Stdio::pipe();
    options.stdout_stream = platform::Stdio::pipe();
    auto process = fake.spawn(options);
    ASSERT_TRUE(process);
    EXPECT_EQ(process->pid, 4242U);
    EXPECT_FALSE(process->stderr_pipe);
    // Standard error was not set to a pipe, so neither side has an end of it.
    EXPECT_FALSE(fake.take_child_stream(process->pid, 2));

    platform::UniqueFd child_out = fake.take_child_stream(process->pid, 1);
    ASSERT_TRUE(write_all(child_out.get(), "child_pid 7\n"));
    // The child's end must be closed first: read_to_end would otherwise wait for more.
    child_out.reset();
    EXPECT_EQ(read_to_end(process->stdout_pipe.get()), "child_pid 7\n");

    platform::UniqueFd child_in = fake.take_child_stream(process->pid, 0);
    ASSERT_TRUE(write_all(process->stdin_pipe.get(), "stop_child\n"));
    process->stdin_pipe.reset();
    EXPECT_EQ(read_to_end(child_in.get()), "stop_child\n");

    // An empty optional means still running.
    EXPECT_EQ(fake.try_wait_process(4242).value(), std::nullopt);
    ASSERT_TRUE(fake.terminate_process(4242));
    EXPECT_EQ(fake.wait_process(4242).value(), platform::ExitStatus{258});
}

}  // namespace
}  // namespace dvk_service_wrapper::testing
