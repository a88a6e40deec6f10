// Throughput of actor messaging against a bare bounded queue of the same
// capacity carrying the same traffic, so that the report shows what the
// framework costs on top of the queue.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "dvk_actors.hpp"
#include "dvk_runtime/mpsc.hpp"
#include "dvk_runtime/oneshot.hpp"
#include "dvk_runtime/runtime.hpp"

namespace {

using dvk_runtime::Task;
using Clock = std::chrono::steady_clock;

// The base class fixes the reply type that handle() returns as Add::Result. Because the struct is
// an aggregate with a base, an initialiser such as Add{{}, 1} needs the empty braces for the base
// before the value.
struct Add : dvk_actors::Tell<dvk_common::Result<void, dvk_actors::ActorError>> {
    std::int64_t value = 0;
};
struct Get : dvk_actors::Ask<dvk_common::Result<std::int64_t, dvk_actors::ActorError>> {};

class Counter {
  public:
    static constexpr std::string_view actor_name = "Counter";
    static constexpr std::string_view module_path = "bench";
    using Messages = dvk_actors::Messages<Add, Get>;

    Task<Add::Result> handle(Add msg, dvk_actors::ActorContext<Counter>&) {
        total_ += msg.value;
        co_return Add::Result();
    }
    Task<Get::Result> handle(Get, dvk_actors::ActorContext<Counter>&) { co_return total_; }

  private:
    // Lives as long as the actor, so in the send benchmark it grows by 10,000 with every iteration
    // and is not reset between them.
    std::int64_t total_ = 0;
};

constexpr int batch = 10'000;

Task<void> actor_sends(dvk_actors::Handle<Counter> counter) {
    for (int i = 0; i < batch; ++i) {
        (void)co_await counter.send(Add{{}, 1});
    }
    // Waiting for this reply keeps the coroutine from ending on the last Add alone; queue_sends()
    // does its matching wait by joining the consumer.
    benchmark::DoNotOptimize(co_await counter.send(Get{}));
}

// Each reply is awaited before the next Get goes out, so this measures consecutive round trips,
// not pipelined requests.
Task<void> actor_asks(dvk_actors::Handle<Counter> counter) {
    for (int i = 0; i < batch; ++i) {
        benchmark::DoNotOptimize(co_await counter.send(Get{}));
    }
}

// Takes the receiver by value so that the coroutine owns it while it runs as a separate task. The
// loop ends when a receive comes back empty.
Task<std::int64_t> sum_values(dvk_runtime::mpsc::Receiver<std::int64_t> rx) {
    std::int64_t total = 0;
    while (auto v = co_await rx.async_receive()) {
        total += *v;
    }
    co_return total;
}

Task<void> queue_sends() {
    auto [tx, rx] = dvk_runtime::mpsc::channel<std::int64_t>(dvk_actors::default_mailbox_capacity);
    auto consumer =
        dvk_runtime::spawn(co_await asio::this_coro::executor, sum_values(std::move(rx)));
    for (int i = 0; i < batch; ++i) {
        (void)co_await tx.async_send(1);
    }
    { auto done = std::move(tx); }
    // The sender must be gone before this join: moving it into the short block above destroys it,
    // which lets sum_values() see the end of the queue and return 10,000. With tx still alive
    // here, the join would not finish.
    benchmark::DoNotOptimize(co_await consumer.join());
}

using Reply = dvk_runtime::oneshot::Sender<std::int64_t>;

Task<void> answer(dvk_runtime::mpsc::Receiver<Reply> rx) {
    std::int64_t n = 0;
    while (auto reply = co_await rx.async_receive()) {
        (void)std::move(*reply).send(++n);
    }
}

Task<void> queue_round_trips() {
    auto [tx, rx] = dvk_runtime::mpsc::channel<Reply>(dvk_actors::default_mailbox_capacity);
    auto server = dvk_runtime::spawn(co_await asio::this_coro::executor, answer(std::move(rx)));
    for (int i = 0; i < batch; ++i) {
        // A sender is used up by its one reply, so every request needs a fresh channel. The server
        // answers 1, 2, 3 and so on.
        auto [reply_tx, reply_rx] = dvk_runtime::oneshot::channel<std::int64_t>();
        (void)co_await tx.async_send(std::move(reply_tx));
        benchmark::DoNotOptimize(co_await reply_rx.async_receive());
    }
    { auto done = std::move(tx); }
    co_await server.join();
}

// Runs both variants in every iteration and reports each rate and their ratio.
template <class ActorTraffic, class QueueTraffic>
void compare(benchmark::State& state, ActorTraffic actor_traffic, QueueTraffic queue_traffic) {
    dvk_runtime::Runtime rt(2);
    // The actor is spawned once, outside the timed part, whereas the queue variants create their
    // channel and consumer task within it on every run.
    auto counter = dvk_actors::ActorBuilder<Counter>(Counter{}).spawn(rt.executor());
    Clock::duration actor_time{};
    Clock::duration queue_time{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        rt.block_on(actor_traffic(counter));
        auto t1 = Clock::now();
        rt.block_on(queue_traffic());
        auto t2 = Clock::now();
        actor_time += t1 - t0;
        queue_time += t2 - t1;
    }
    // Three iterations count as 30,000 messages; the closing Get of actor_sends() is left out. In
    // the ask benchmark one message means one full round trip.
    const auto messages = static_cast<double>(state.iterations()) * batch;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    state.counters["actor_msgs_per_s"] = messages / seconds(actor_time);
    state.counters["queue_msgs_per_s"] = messages / seconds(queue_time);
    // Above 1 the actor is slower: 30 ms against 20 ms gives 1.5.
    state.counters["actor_cost_ratio"] = seconds(actor_time) / seconds(queue_time);
    state.SetItemsProcessed(static_cast<std::int64_t>(messages));
}

void BM_SendVersusBareQueue(benchmark::State& state) {
    compare(state, actor_sends, queue_sends);
}
void BM_AskVersusBareRoundTrip(benchmark::State& state) {
    compare(state, actor_asks, queue_round_trips);
}

BENCHMARK(BM_SendVersusBareQueue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AskVersusBareRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
