#include "loop_waker.hpp"

#include <gtest/gtest.h>
#include <open62541/plugin/eventloop.h>
#include <open62541/plugin/log.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>

namespace opcua_binding::detail {
namespace {

using namespace std::chrono_literals;

// The event loop reports every connection it accepts in a log line.
void count_accepted(void* context, UA_LogLevel /*level*/, UA_LogCategory /*category*/,
                    const char* message, va_list args) {
    std::array<char, 512> text{};
    std::vsnprintf(text.data(), text.size(), message, args);
    if (std::string_view(text.data()).find("Connection opened") != std::string_view::npos) {
        ++*static_cast<std::atomic<int>*>(context);
    }
}

// Every wake ends a wait that would last two minutes, and all of them travel over
// the one connection the waker made when it opened: a wake that made a
// connection of its own would cost a socket and a log line each time.
TEST(LoopWakerTest, EveryWakeEndsALongWaitOverTheOneConnection) {
    std::atomic<int> accepted{0};
    UA_Logger logger{.log = count_accepted, .context = &accepted, .clear = nullptr};
    UA_EventLoop* loop = UA_EventLoop_new_POSIX(&logger);
    ASSERT_NE(loop, nullptr);
    UA_ConnectionManager* tcp = UA_ConnectionManager_new_POSIX_TCP(UA_STRING_STATIC("tcp"));
    ASSERT_EQ(loop->registerEventSource(loop, &tcp->eventSource), UA_STATUSCODE_GOOD);
    ASSERT_EQ(loop->start(loop), UA_STATUSCODE_GOOD);
    // Declared after the loop's start and destroyed after its end: the loop
    // calls back into it until then.
    LoopWaker waker;
    ASSERT_TRUE(waker.open(loop));
    // The connection is in by the end of the opening.
    EXPECT_EQ(accepted.load(), 1);

    std::mutex lock;
    std::condition_variable turned;
    int turns = 0;
    std::atomic<bool> running{true};
    std::thread runner([&] {
        while (running.load()) {
            loop->run(loop, 120'000);
            const std::lock_guard held(lock);
            ++turns;
            turned.notify_all();
        }
    });
    for (int wake = 0; wake < 50; ++wake) {
        std::unique_lock held(lock);
        const int before = turns;
        waker.wake();
        // Far beyond what a wake takes, far below the loop's own wait.
        const bool ended = turned.wait_for(held, 60s, [&] { return turns > before; });
        EXPECT_TRUE(ended) << "wake " << wake;
        if (!ended) {
            break;
        }
    }
    running.store(false);
    waker.wake();
    runner.join();

    waker.close();
    loop->stop(loop);
    while (loop->state != UA_EVENTLOOPSTATE_STOPPED) {
        loop->run(loop, 100);
    }
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_FALSE(waker.is_open());
    waker.wake();  // closed: does nothing
    loop->free(loop);
}

}  // namespace
}  // namespace opcua_binding::detail
