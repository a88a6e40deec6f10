/*
 * Runs coroutine tasks on small runtimes and checks which thread they use, in what order and how
 * often their code runs, and what becomes of their results, exceptions, log spans and held
 * objects. A test hands a coroutine to `block_on`, which waits for it and returns its value; the
 * tasks spawned inside report back through join handles, channels, captured logs or shared
 * vectors. The tests that compare an exact order of steps use one worker, so that queued work has
 * a single possible order. Tests that capture logs create the capture before the runtime, so it
 * outlives the workers that write to it.
 */
#include "dvk_runtime/spawn.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <array>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "dvk_runtime/mpsc.hpp"
#include "dvk_runtime/oneshot.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/time.hpp"
#include "dvk_tracing.hpp"
#include "dvk_tracing/capture.hpp"

namespace {

using dvk_runtime::Duration;
using dvk_runtime::Runtime;
using dvk_runtime::Task;
using dvk_tracing::Level;

TEST(Spawn, JoinGivesTheValueAndCancelStopsAWaitingTask) {
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto answer = dvk_runtime::spawn(ex, []() -> Task<int> { co_return 42; }());
        EXPECT_EQ((co_await answer.join()).value(), 42);

        // The hour is far longer than the test may take, so the join below can return only because
        // the cancel ended the sleep.
        auto forever = dvk_runtime::spawn(
            ex, []() -> Task<void> { co_await dvk_runtime::sleep(Duration::from_secs(3600)); }());
        forever.cancel();
        // A cancelled task has no value to give, so its join yields an empty optional rather than
        // throwing.
        EXPECT_FALSE((co_await forever.join()).has_value());
    }());
}

TEST(Spawn, ReleasedHandleLeavesTheTaskRunning) {
    Runtime rt(2);
    auto [tx, rx] = dvk_runtime::mpsc::channel<int>(1);
    rt.block_on([](auto tx) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            // The sender goes in as a parameter, which the coroutine's frame keeps. A capture
            // would live in the lambda object, which is destroyed at the end of this statement
            // while the task still sleeps. The handle itself ends with the inner block, during the
            // 5 ms sleep.
            auto detached = dvk_runtime::spawn(ex, [](auto tx) -> Task<void> {
                co_await dvk_runtime::sleep(Duration::from_millis(5));
                co_await tx.async_send(7);
            }(std::move(tx)));
        }
    }(std::move(tx)));
    // Only the detached task sends into this channel, so a 7 here proves that it ran on after both
    // its handle and the coroutine that spawned it were gone.
    auto got = rt.block_on(
        [](auto& rx) -> Task<std::optional<int>> { co_return co_await rx.async_receive(); }(rx));
    EXPECT_EQ(got.value(), 7);
}

TEST(Spawn, AnEscapingExceptionEndsOnlyThatTaskAndIsLogged) {
    dvk_tracing::ScopedCapture capture;
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto failing = dvk_runtime::spawn(ex, []() -> Task<int> {
            // Puts a wait before the throw, so the exception leaves a task that has already been
            // resumed, not one in its first run.
            co_await dvk_runtime::sleep(Duration::zero());
            throw std::runtime_error("boom");
        }());
        // The join shows a failure only as a missing value, the same as for a cancelled task; the
        // exception's text is found in the log alone.
        EXPECT_FALSE((co_await failing.join()).has_value());
        auto fine = dvk_runtime::spawn(ex, []() -> Task<int> { co_return 1; }());
        EXPECT_EQ((co_await fine.join()).value(), 1);
    }());
    auto logged = capture->find("Task ended by an error");
    // An assertion that stops the test, since the next line indexes the first entry. Exactly one
    // entry also shows that neither the outer coroutine nor the second task logged an error.
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].fields.at("error"), "boom");
}

// A value asio cannot make empty, so cannot hand to a completion as it is.
struct WithoutEmptyForm {
    // With this constructor declared there is no default one, and being explicit it makes callers
    // name the type to build a value.
    explicit WithoutEmptyForm(int v) : value(v) {}
    int value;
};

// Two overloads give the generic completion in `ending_of` one way to read the number out of
// either result type.
int value_of(int value) {
    return value;
}
int value_of(const WithoutEmptyForm& value) {
    return value.value;
}

// What a task of `spawn_then` handed to its completion, as a text, and how
// often the completion was called, counted until asio let go of it.
struct Ending {
    std::string text;
    int calls = 0;
};

// Runs one task through `spawn_then` and reports what its completion saw. The completion owns the
// senders of two channels: the first carries the text, the second closes once the completion is
// destroyed. The call count is read only after both receives, so a late second call would be
// included.
template <class T>
Ending ending_of(Runtime& rt, bool suspends, bool throws) {
    return rt.block_on([](bool suspends, bool throws) -> Task<Ending> {
        // Both flags are parameters because the lambda object is gone after this statement, while
        // the task runs later.
        auto task = [](bool suspends, bool throws) -> Task<T> {
            if (suspends) {
                co_await dvk_runtime::sleep(Duration::zero());
            }
            // Tested after the optional wait, so that setting both flags gives a throw from a
            // resumed task, and `throws` alone gives one from a task that never waited.
            if (throws) {
                throw std::runtime_error("boom");
            }
            // Names the type because the constructor of `WithoutEmptyForm` is explicit; for `int`
            // this is simply 7.
            co_return T(7);
        }(suspends, throws);
        // Shared between this coroutine and the completion, because the count is read after the
        // completion has been destroyed.
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto [tx, rx] = dvk_runtime::oneshot::channel<std::string>();
        // Never sent: it closes when the completion is destroyed, after which
        // no further call can come.
        auto [released_tx, released_rx] = dvk_runtime::oneshot::channel<std::monostate>();
        dvk_runtime::detail::spawn_then(
            dvk_runtime::detail::new_task_executor(co_await asio::this_coro::executor),
            std::move(task),
            [calls, tx = std::move(tx),
             released = std::move(released_tx)](dvk_runtime::detail::Outcome<T> outcome) mutable {
                // `fetch_add` returns the count before the call: the first call sees 0 and goes
                // on, a second sees 1 and leaves. It is still counted, but does not touch the
                // sender that the first call has used up.
                if (calls->fetch_add(1) != 0) {
                    return;
                }
                std::string ending;
                if (outcome) {
                    ending = "value " + std::to_string(value_of(*outcome));
                } else {
                    // The error is an exception pointer, whose text can be read only by throwing
                    // it again and catching it: "boom" becomes "error boom".
                    try {
                        std::rethrow_exception(outcome.error());
                    } catch (const std::exception& e) {
                        ending = std::string("error ") + e.what();
                    }
                }
                (void)std::move(tx).send(std::move(ending));
            });
        // If the completion were destroyed without a call, its sender would go with it and this
        // receive would come back empty, so the test would report "no completion" instead of
        // hanging.
        auto text = co_await rx.async_receive();
        (void)co_await released_rx.async_receive();
        co_return Ending{text.value_or("no completion"), calls->load()};
    }(suspends, throws));
}

TEST(SpawnThen, TheCompletionGetsTheValueOrTheEscapedExceptionOnce) {
    Runtime rt(2);
    struct Case {
        const char* name;
        bool suspends;
        bool throws;
    };
    // Four cases, each run for both result types. Waiting and not waiting are kept apart because a
    // task that ends in its first run may reach its completion by another path than one that is
    // resumed.
    for (const auto& c :
         {Case{"ends at once", false, false}, Case{"ends after a wait", true, false},
          Case{"throws at once", false, true}, Case{"throws after a wait", true, true}}) {
        SCOPED_TRACE(c.name);
        const std::string expected = c.throws ? "error boom" : "value 7";
        const auto with_empty_form = ending_of<int>(rt, c.suspends, c.throws);
        EXPECT_EQ(with_empty_form.text, expected);
        EXPECT_EQ(with_empty_form.calls, 1);
        const auto without_empty_form = ending_of<WithoutEmptyForm>(rt, c.suspends, c.throws);
        EXPECT_EQ(without_empty_form.text, expected);
        EXPECT_EQ(without_empty_form.calls, 1);
    }
}

TEST(SpawnThen, TheCompletionOfATaskThatNeverWaitsRunsAtItsEndNotATurnLater) {
    Runtime rt(1);
    auto order = rt.block_on([]() -> Task<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        auto seen = std::make_shared<std::vector<std::string>>();
        auto [tx, rx] = dvk_runtime::oneshot::channel<std::monostate>();
        // The task queues a handler and then ends. If the completion were queued as well it would
        // come behind that handler, so the order of the two entries tells whether it ran at the
        // task's end or a turn later.
        auto task = [](auto ex, auto seen) -> Task<void> {
            asio::post(ex, [seen] { seen->push_back("queued by the task"); });
            co_return;
        }(ex, seen);
        dvk_runtime::detail::spawn_then(
            dvk_runtime::detail::new_task_executor(ex), std::move(task),
            [seen, tx = std::move(tx)](const dvk_runtime::detail::Outcome<void>& outcome) mutable {
                seen->push_back(outcome ? "completion" : "failed");
                (void)std::move(tx).send(std::monostate{});
            });
        (void)co_await rx.async_receive();
        co_await dvk_runtime::sleep(Duration::zero());  // what was queued has run
        co_return *seen;
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"completion", "queued by the task"}));
}

TEST(SpawnThen, WhatTheCompletionThrowsIsLoggedAndEndsNothingElse) {
    dvk_tracing::ScopedCapture capture;
    Runtime rt(1);
    rt.block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        dvk_runtime::detail::spawn_then(
            dvk_runtime::detail::new_task_executor(ex), []() -> Task<int> { co_return 1; }(),
            [](const dvk_runtime::detail::Outcome<int>& /*outcome*/) {
                throw std::runtime_error("completion failed");
            });
        // Returns without waiting for the spawned task, so the completion may still be to come
        // when `block_on` is done.
        co_return;
    }());
    // Waits for the message instead of looking it up once, since nothing above guarantees that the
    // completion has already thrown.
    auto logged = capture->wait_for_message("Task ended by an error");
    ASSERT_TRUE(logged.has_value());
    EXPECT_EQ(logged->fields.at("error"), "completion failed");
    // The worker that ran the completion goes on.
    EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 2; }()), 2);
}

TEST(Spawn, SpansFollowTheirTaskAcrossThreadsAndStayApartFromOtherTasks) {
    dvk_tracing::ScopedCapture capture;
    Runtime rt(4);
    rt.block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<dvk_runtime::JoinHandle<void>> tasks;
        tasks.reserve(8);
        for (int i = 0; i < 8; ++i) {
            // The number is passed as a parameter so that it lives in the task's frame through all
            // its waits; the lambda object does not outlast this statement.
            tasks.push_back(dvk_runtime::spawn(ex, [](int i) -> Task<void> {
                const std::string name = "handler" + std::to_string(i);
                // The guard lives in the task's frame, so its span stays open over 20 waits,
                // during which the other tasks open and use spans of their own.
                dvk_tracing::SpanGuard span(Level::Info, "test", name, {{"task", i}});
                for (int step = 0; step < 20; ++step) {
                    co_await dvk_runtime::sleep(Duration::from_micros(100));
                    DVK_INFO("test", "step", {"task", i});
                }
            }(i)));
        }
        for (auto& t : tasks) {
            co_await t.join();
        }
        // Logged by the outer coroutine, which opened no span itself; a span leaking out of one of
        // the eight tasks would show here.
        DVK_INFO("test", "after");
    }());
    for (const auto& event : capture->find("step")) {
        // Each event names its task in a field, so the span it should carry can be worked out:
        // task 3 must show exactly "handler3", with no second span beside it.
        ASSERT_EQ(event.spans, std::vector<std::string>{"handler" + event.fields.at("task")});
    }
    // 8 tasks of 20 steps each. Without this count the loop above would also pass if events were
    // missing.
    EXPECT_EQ(capture->count("step"), 160U);
    EXPECT_TRUE(capture->find("after").at(0).spans.empty());
}

TEST(Spawn, WorkSpawnedOnBehalfOfACallerStartsInsideItsSpans) {
    dvk_tracing::ScopedCapture capture;
    Runtime rt(2);
    rt.block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        dvk_tracing::SpanGuard span(Level::Info, "test", "handle_trigger_message");
        auto inside = dvk_runtime::spawn_in_current_spans(ex, []() -> Task<void> {
            // The log line comes after a wait, so the inherited span has to be there when the task
            // resumes and not only when it starts.
            co_await dvk_runtime::sleep(Duration::zero());
            DVK_INFO("test", "acquired");
        }());
        // Spawned while the same span is open, so the two tasks differ only in the function that
        // spawned them: plain `spawn` hands no spans on.
        auto apart = dvk_runtime::spawn(ex, []() -> Task<void> {
            DVK_INFO("test", "separate");
            co_return;
        }());
        co_await inside.join();
        co_await apart.join();
    }());
    EXPECT_EQ(capture->find("acquired").at(0).spans,
              std::vector<std::string>{"handle_trigger_message"});
    EXPECT_TRUE(capture->find("separate").at(0).spans.empty());
}

TEST(SpawnBlocking, RunsOffTheWorkersAndResumesWithTheResult) {
    Runtime rt(1);
    auto caller = std::this_thread::get_id();
    auto [value, thread] = rt.block_on([]() -> Task<std::pair<int, std::thread::id>> {
        co_return co_await dvk_runtime::spawn_blocking([] {
            return std::pair{6 * 7, std::this_thread::get_id()};
        });
    }());
    EXPECT_EQ(value, 42);
    EXPECT_NE(thread, caller);
}

TEST(SpawnBlocking, WhatTheWorkThrowsIsRethrownInTheCallerAndThePoolGoesOn) {
    Runtime rt(1);
    auto outcome = rt.block_on([]() -> Task<std::string> {
        try {
            // The return type is written out because a body that only throws would be deduced as
            // `void`, and that case is tried separately below.
            co_await dvk_runtime::spawn_blocking([]() -> int { throw std::runtime_error("disk"); });
        } catch (const std::runtime_error& e) {
            co_return std::string(e.what());
        }
        // Reached only if the blocking call returns normally; the text then fails the comparison
        // with "disk".
        co_return std::string("no exception");
    }());
    EXPECT_EQ(outcome, "disk");
    // A void work item, and the pool still runs work after the failure.
    EXPECT_THROW(rt.block_on([]() -> Task<void> {
        // Nothing catches this one inside the coroutine, so it must pass through both the
        // `co_await` and `block_on` to reach the test.
        co_await dvk_runtime::spawn_blocking([] { throw std::logic_error("void work"); });
    }()),
                 std::logic_error);
    EXPECT_EQ(rt.block_on([]() -> Task<int> {
        co_return co_await dvk_runtime::spawn_blocking([] { return 5; });
    }()),
              5);
}

TEST(Runtime, WorkersFollowTheCpusTheProcessMayUse) {
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(saved), &saved), 0);
    int first = 0;
    // Finds the lowest CPU the thread may use, which need not be 0: with CPUs 2 and 3 allowed it
    // stops at 2. A mask read successfully has at least one CPU set, so the loop ends.
    while (!CPU_ISSET(first, &saved)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    // Kept in a variable so that the saved mask is back in place before the value is checked.
    // Otherwise the rest of the test program, and threads started from here, would stay on one
    // CPU.
    const auto limited = Runtime::default_worker_threads();
    ASSERT_EQ(::sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(limited, 1U);
    EXPECT_EQ(Runtime::default_worker_threads(), static_cast<std::size_t>(CPU_COUNT(&saved)));
}

// What a worker of a task runs: the task's own steps whatever completes its
// waits (a timer, a channel fed from another thread, blocking work), and the
// tasks it spawns on its executor. Tasks spawned on the runtime's executor
// go to the workers in turn, and all of them share the runtime's services.
TEST(Runtime, TasksStayOnTheWorkerTheyArePlacedOn) {
    constexpr std::size_t workers = 3;
    Runtime rt(workers);
    struct Seen {
        std::thread::id started;
        std::vector<std::thread::id> resumed;
        std::thread::id child;
        bool shares_services = false;
    };
    // Takes both arguments by reference, which holds because the test joins all tasks before the
    // vector and the runtime end.
    auto observe = [](Runtime& rt, Seen& seen) -> Task<void> {
        seen.started = std::this_thread::get_id();
        const auto ex = co_await asio::this_coro::executor;
        seen.shares_services = &dvk_runtime::io_context_of(ex) == &rt.io_context();
        co_await dvk_runtime::sleep(Duration::from_millis(1));
        seen.resumed.push_back(std::this_thread::get_id());
        co_await dvk_runtime::spawn_blocking([] {});
        seen.resumed.push_back(std::this_thread::get_id());
        auto [tx, rx] = dvk_runtime::mpsc::channel<int>(1);
        // The channel has room for one value, so the send needs no receiver waiting and the feeder
        // thread ends by itself.
        std::thread feeder([tx = std::move(tx)]() mutable { (void)tx.try_send(1); });
        (void)co_await rx.async_receive();
        feeder.join();
        seen.resumed.push_back(std::this_thread::get_id());
        // Spawned on the task's own executor, not the runtime's, which is why it is expected on
        // the same worker.
        auto child = dvk_runtime::spawn(
            ex, []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
        seen.child = (co_await child.join()).value();
    };
    // Sized up front and never resized, since each task keeps a reference to its element.
    std::vector<Seen> seen(workers);
    std::vector<dvk_runtime::JoinHandle<void>> tasks;
    tasks.reserve(workers);
    for (auto& one : seen) {
        tasks.push_back(dvk_runtime::spawn(rt.executor(), observe(rt, one)));
    }
    rt.block_on([](auto& tasks) -> Task<void> {
        for (auto& task : tasks) {
            EXPECT_TRUE((co_await task.join()).has_value());
        }
    }(tasks));
    std::set<std::thread::id> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        threads.insert(seen[i].started);
        EXPECT_NE(seen[i].started, std::this_thread::get_id());
        // One entry for each of the three waits: the timer, the blocking work and the channel.
        EXPECT_EQ(seen[i].resumed, std::vector<std::thread::id>(3, seen[i].started));
        EXPECT_EQ(seen[i].child, seen[i].started);
        EXPECT_TRUE(seen[i].shares_services);
    }
    // Three tasks spawned on the runtime's executor over three workers: taking turns gives each
    // its own thread.
    EXPECT_EQ(threads.size(), workers);
}

// A task's executor takes work inline from inside the task itself or from a
// handler of no task on its worker, and queues it from inside another task,
// so that no task's work runs nested in another's.
TEST(Runtime, WorkHandedToATaskRunsInlineOnlyWhereNoOtherTaskRuns) {
    Runtime rt(1);
    const auto order = rt.block_on([]() -> Task<std::vector<std::string>> {
        const auto own = co_await asio::this_coro::executor;
        const auto other = dvk_runtime::detail::new_task_executor(own);
        std::vector<std::string> seen;
        auto [tx, rx] = dvk_runtime::oneshot::channel<int>();
        // Runs at once, because the calling code is already inside this task, so its entry comes
        // first.
        asio::dispatch(own, [&] { seen.emplace_back("own task, inline"); });
        // Another task is running here, so this is put off until the coroutine waits; "caller goes
        // on" is therefore recorded before it.
        asio::dispatch(other, [&] { seen.emplace_back("other task, queued"); });
        seen.emplace_back("caller goes on");
        // This goes to the worker's own executor and so belongs to no task, which lets the
        // dispatch inside it run inline, before "plain handler goes on". The references into the
        // coroutine's frame hold because the frame waits for the send, which is the handler's last
        // step.
        asio::post(dvk_runtime::worker_of(own).get_executor(), [&, tx = std::move(tx)]() mutable {
            asio::dispatch(other, [&] { seen.emplace_back("other task from a plain handler"); });
            seen.emplace_back("plain handler goes on");
            (void)std::move(tx).send(0);
        });
        (void)co_await rx.async_receive();
        co_return seen;
    }());
    EXPECT_EQ(order, (std::vector<std::string>{
                         "own task, inline", "caller goes on", "other task, queued",
                         "other task from a plain handler", "plain handler goes on"}));
}

// Work handed from task to task on one worker runs from the worker's own list
// within one turn of asio's queue, instead of a turn per hand-over; the list
// yields to the queue after a bounded batch, so that a long chain does not
// hold up the handlers queued behind it.
TEST(Runtime, HandOversBetweenTasksOfAWorkerRunInBoundedBatches) {
    Runtime rt(1);
    // How many hand-overs had run when a plain handler queued after the
    // chain's start ran.
    const auto seen_by_plain_handler = [&rt](int hand_overs) {
        return rt.block_on([](int hand_overs) -> Task<int> {
            const auto own = co_await asio::this_coro::executor;
            const std::array tasks{dvk_runtime::detail::new_task_executor(own),
                                   dvk_runtime::detail::new_task_executor(own)};
            // A plain int is enough, since the chain and the plain handler both run on the one
            // worker.
            int ran = 0;
            auto chain = dvk_runtime::oneshot::channel<int>();
            auto plain = dvk_runtime::oneshot::channel<int>();
            std::function<void(int)> hand_over = [&](int left) {
                ++ran;
                if (left == 0) {
                    (void)std::move(chain.first).send(ran);
                    return;
                }
                // The parity of `left` picks the task. From 10 the first target is `tasks[0]`,
                // where the chain already runs; from then on 9, 8, 7 and so on switch between the
                // two, so each is a real hand-over.
                asio::dispatch(tasks.at(static_cast<std::size_t>(left % 2)),
                               [&, left] { hand_over(left - 1); });
            };
            asio::dispatch(tasks[0], [&] { hand_over(hand_overs); });
            asio::post(dvk_runtime::worker_of(own).get_executor(),
                       [&] { (void)std::move(plain.first).send(ran); });
            // The plain handler's count is taken first, but the coroutine then also waits for the
            // chain's end, because the hand-overs still to come refer to variables in this frame.
            const auto seen = co_await plain.second.async_receive();
            (void)co_await chain.second.async_receive();
            co_return seen.value_or(-1);
        }(hand_overs));
    };
    // The whole short chain, 10 hand-overs and the starting call, ran before the plain handler got
    // its turn.
    EXPECT_EQ(seen_by_plain_handler(10), 11);
    const auto seen_in_long_chain = seen_by_plain_handler(1000);
    // The long chain makes 1001 calls. Going past 11 but staying below 1000 shows that the list
    // gave way in the middle, without tying the test to a batch size.
    EXPECT_GT(seen_in_long_chain, 11);
    EXPECT_LT(seen_in_long_chain, 1000);
}

// Hand-overs that never end: each runs on the other of two tasks of one
// worker and holds the token, so the worker's list always has work in it.
struct EndlessHandOvers {
    std::array<dvk_runtime::detail::OwnTaskExecutor, 2> tasks;
    std::shared_ptr<int> token;
    int ran = 0;
    // Optional so that the sender can be taken out and used once, while the chain goes on without
    // it.
    std::optional<dvk_runtime::oneshot::Sender<int>> started;
};

void hand_over(const std::shared_ptr<EndlessHandOvers>& chain) {
    // Reports once, at the 100th call, that the chain is well under way. The exchange leaves the
    // optional empty, which a plain move out of it would not.
    if (++chain->ran == 100 && chain->started) {
        (void)std::move(*std::exchange(chain->started, std::nullopt)).send(chain->ran);
    }
    // The first call runs on `tasks[0]` and makes the count 1, so the next goes to `tasks[1]`,
    // then back at 2. The target is never the running task, so the call is queued and the stack
    // does not grow.
    asio::dispatch(chain->tasks.at(static_cast<std::size_t>(chain->ran % 2)),
                   [chain, token = chain->token] { hand_over(chain); });
}

// A runtime that ends while a worker's list holds work drops that work with
// what it holds, and runs none of it afterwards.
TEST(Runtime, WorkLeftInAWorkersListWhenItsRuntimeEndsIsDropped) {
    const auto token = std::make_shared<int>(0);
    // Repeated because the runtime ends at a different point of the chain each time.
    for (int round = 0; round < 5; ++round) {
        Runtime rt(2);
        auto started = dvk_runtime::oneshot::channel<int>();
        rt.block_on([](std::shared_ptr<int> token, dvk_runtime::oneshot::Sender<int> tx,
                       dvk_runtime::oneshot::Receiver<int> rx) -> Task<void> {
            const auto own = co_await asio::this_coro::executor;
            auto chain = std::make_shared<EndlessHandOvers>(
                EndlessHandOvers{{dvk_runtime::detail::new_task_executor(own),
                                  dvk_runtime::detail::new_task_executor(own)},
                                 std::move(token),
                                 0,
                                 std::move(tx)});
            asio::dispatch(chain->tasks[0], [chain] { hand_over(chain); });
            // Gives up the coroutine's own reference, so that from here on only the queued
            // hand-over keeps the chain and its token alive.
            chain.reset();
            (void)co_await rx.async_receive();
        }(token, std::move(started.first), std::move(started.second)));
    }
    // Only the test's own reference is left; one hand-over kept from any of the five rounds would
    // still hold the token and raise the count.
    EXPECT_EQ(token.use_count(), 1);
}

// A frame dropped while its runtime shuts down may spawn (a destructor that
// reports): the task goes unstarted, with what it holds, instead of waiting
// on a worker that never runs again.
TEST(Spawn, ATaskSpawnedWhileItsRuntimeShutsDownIsDroppedUnstarted) {
    struct SpawnsWhenDropped {
        dvk_runtime::Executor executor;
        std::shared_ptr<int> held;
        std::shared_ptr<std::atomic<bool>> ran;
        SpawnsWhenDropped(dvk_runtime::Executor e, std::shared_ptr<int> h,
                          std::shared_ptr<std::atomic<bool>> r)
            : executor(std::move(e)), held(std::move(h)), ran(std::move(r)) {}
        // Neither copied nor moved, so that one object means one destructor call and one spawn.
        SpawnsWhenDropped(const SpawnsWhenDropped&) = delete;
        SpawnsWhenDropped& operator=(const SpawnsWhenDropped&) = delete;
        SpawnsWhenDropped(SpawnsWhenDropped&&) = delete;
        SpawnsWhenDropped& operator=(SpawnsWhenDropped&&) = delete;
        ~SpawnsWhenDropped() {
            dvk_runtime::spawn(executor,
                               [](std::shared_ptr<int> /*held*/,
                                  std::shared_ptr<std::atomic<bool>> ran) -> Task<void> {
                                   ran->store(true);
                                   co_return;
                               }(held, ran));
        }
    };
    const auto held = std::make_shared<int>(0);
    const auto ran = std::make_shared<std::atomic<bool>>(false);
    {
        Runtime rt(1);
        std::promise<void> waiting;
        // The holder is a parameter, so it lives in the task's frame and is destroyed with it. The
        // returned handle is dropped at once, which leaves the task running.
        dvk_runtime::spawn(
            rt.executor(),
            [](std::unique_ptr<SpawnsWhenDropped> /*holder*/,
               std::promise<void>& waiting) -> Task<void> {
                waiting.set_value();
                co_await dvk_runtime::sleep(Duration::from_secs(3600));
            }(std::make_unique<SpawnsWhenDropped>(rt.executor(), held, ran), waiting));
        // Makes sure the task has begun before the runtime ends, so that its frame is dropped
        // while it is waiting in the long sleep.
        waiting.get_future().wait();
    }
    EXPECT_FALSE(ran->load());
    EXPECT_EQ(held.use_count(), 1);  // the unstarted task's frame is gone
}

}  // namespace
