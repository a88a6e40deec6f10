// The server's background loop against a loop that polls the library and
// sleeps up to 50 ms between polls, on the same minimal library server: a
// client's read round trip (mean and worst), and the loop thread's CPU time
// and wake-ups per second while no client is connected. Prints both figures
// of each pair and their ratio.

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "opcua_binding/testing/server_fixture.hpp"
#include "server_internal.hpp"

namespace {

using namespace opcua_binding;
using Clock = std::chrono::steady_clock;

constexpr int reads = 400;
// Both idle figures are divided by this span, so 60 voluntary switches in 3 s are reported as 20
// wake-ups per second.
constexpr auto idle_span = std::chrono::seconds(3);
constexpr char variable_name[] = "Value";

// The loop thread, seen from outside: its CPU clock and its id.
struct LoopThread {
    // Readable from another thread, but valid only while the loop thread exists, so both servers
    // are stopped after the last reading.
    clockid_t cpu_clock{};
    // The kernel's thread id, which names the thread's directory under /proc/self/task; the
    // pthread handle would not do there.
    pid_t tid{};
};

// Runs `body` on a new thread that first reports itself through `seen`.
std::thread start_observed(std::function<void()> body, std::promise<LoopThread>& seen) {
    // `seen` is captured by reference, so the promise must outlive the thread's report; the
    // callers keep it in their own frame and wait on its future. Reporting before `body` runs
    // means that the wait ends while the loop is still going.
    return std::thread([body = std::move(body), &seen] {
        LoopThread self{.tid = gettid()};
        pthread_getcpuclockid(pthread_self(), &self.cpu_clock);
        seen.set_value(self);
        body();
    });
}

double cpu_seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A thread that blocks gives up the CPU voluntarily and has to be woken to go on, so the growth of
// this count over a span stands for its wake-ups.
long voluntary_switches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // Matching from the start of the line passes over "nonvoluntary_ctxt_switches:", which
        // contains the same words.
        if (line.starts_with("voluntary_ctxt_switches:")) {
            return std::stol(line.substr(line.find(':') + 1));
        }
    }
    throw std::runtime_error("no context switch count for the loop thread");
}

// Both measurements get their server from here, so their figures differ by the loop and not by the
// settings or the address space. The caller owns the result, which is configured but not yet
// started.
detail::LibServer minimal_server(std::uint16_t port) {
    detail::LibServer server(UA_Server_new());
    if (!server || UA_ServerConfig_setMinimal(UA_Server_getConfig(server.get()), port, nullptr) !=
                       UA_STATUSCODE_GOOD) {
        throw std::runtime_error("could not configure the library server");
    }
    UA_VariableAttributes attributes = UA_VariableAttributes_default;
    // A local is enough: the variant just points at it, and the library copies the attributes
    // while it adds the node.
    UA_Double value = 1.5;
    UA_Variant_setScalar(&attributes.value, &value, &UA_TYPES[UA_TYPES_DOUBLE]);
    const auto status = UA_Server_addVariableNode(
        server.get(), UA_NODEID_STRING(1, const_cast<char*>(variable_name)),
        UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
        UA_QUALIFIEDNAME(1, const_cast<char*>(variable_name)),
        UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attributes, nullptr, nullptr);
    if (status != UA_STATUSCODE_GOOD) {
        throw std::runtime_error("could not add the variable");
    }
    return server;
}

// What the server's loop was before it waited on the event loop: one poll
// under the lock, then a sleep until the next timer, at most 50 ms.
class PollingServer {
  public:
    PollingServer(std::uint16_t port, std::promise<LoopThread>& seen)
        : server_(minimal_server(port)) {
        // Start-up has to succeed before the thread exists, because the loop iterates the server
        // from its first turn.
        if (UA_Server_run_startup(server_.get()) != UA_STATUSCODE_GOOD) {
            throw std::runtime_error("could not start the library server");
        }
        thread_ = start_observed([this] { loop(); }, seen);
    }
    // The thread's closure holds `this`, so the object must stay at one address for as long as the
    // loop runs.
    PollingServer(const PollingServer&) = delete;
    PollingServer& operator=(const PollingServer&) = delete;
    PollingServer(PollingServer&&) = delete;
    PollingServer& operator=(PollingServer&&) = delete;
    ~PollingServer() {
        // The order matters: the flag ends the loop, the join waits out a sleep in progress (up to
        // 50 ms, which counts in the stop time), and only then is the server shut down, with no
        // iteration running beside it.
        running_.store(false);
        thread_.join();
        UA_Server_run_shutdown(server_.get());
    }

  private:
    void loop() {
        while (running_.load()) {
            // Declared outside the locked block so that the sleep below runs with the lock
            // released.
            std::uint16_t wait_ms = 0;
            {
                const std::lock_guard held(lock_);
                // With `false` the call handles what is ready and returns at once, giving the
                // milliseconds until the next timer.
                wait_ms = UA_Server_run_iterate(server_.get(), false);
            }
            // A wait of 200 ms is cut to 50, one of 10 stays 10. A request that arrives during the
            // sleep is not handled until the next poll, which is what the round trip shows.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::min<std::uint16_t>(wait_ms, 50)));
        }
    }

    detail::LibServer server_;
    std::mutex lock_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

struct Figures {
    double mean_round_trip_us = 0;
    double worst_round_trip_us = 0;
    // CPU seconds per second of wall time: 0.03 s over the 3 s span is 0.01, printed as 1 % of a
    // core.
    double idle_cpu_share = 0;
    double idle_wakeups_per_s = 0;
    double stop_ms = 0;  // from the release of the server to the end of its loop
};

// The loop thread idle for a while, then a client's reads one after another.
Figures measure(std::uint16_t port, const LoopThread& loop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the start-up
    const double cpu_before = cpu_seconds(loop.cpu_clock);
    const long switches_before = voluntary_switches(loop.tid);
    std::this_thread::sleep_for(idle_span);
    const double span = std::chrono::duration<double>(idle_span).count();
    Figures figures{
        .idle_cpu_share = (cpu_seconds(loop.cpu_clock) - cpu_before) / span,
        .idle_wakeups_per_s =
            static_cast<double>(voluntary_switches(loop.tid) - switches_before) / span,
    };

    UA_Client* client = UA_Client_new();
    UA_ClientConfig_setDefault(UA_Client_getConfig(client));
    const auto url = testing::endpoint_url(port);
    if (UA_Client_connect(client, url.c_str()) != UA_STATUSCODE_GOOD) {
        UA_Client_delete(client);
        throw std::runtime_error("the client could not connect");
    }
    Clock::duration total{};
    Clock::duration worst{};
    for (int i = 0; i < reads; ++i) {
        UA_Variant value;
        // Makes the variant valid to clear even when the read fails before filling it.
        UA_Variant_init(&value);
        const auto start = Clock::now();
        const auto status = UA_Client_readValueAttribute(
            client, UA_NODEID_STRING(1, const_cast<char*>(variable_name)), &value);
        // Taken before the variant is cleared, so that freeing the value is not part of the round
        // trip.
        const auto took = Clock::now() - start;
        UA_Variant_clear(&value);
        if (status != UA_STATUSCODE_GOOD) {
            // The client is a raw pointer, so it is deleted by hand before each throw.
            UA_Client_delete(client);
            throw std::runtime_error("a read failed");
        }
        total += took;
        worst = std::max(worst, took);
    }
    UA_Client_disconnect(client);
    UA_Client_delete(client);
    const auto micros = [](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count();
    };
    // A total of 40 ms over the 400 reads gives a mean of 100 us.
    figures.mean_round_trip_us = micros(total) / reads;
    figures.worst_round_trip_us = micros(worst);
    return figures;
}

// `release` must destroy the server before it returns, since the clock is read right after it.
template <class Release>
void time_stop(Figures& figures, Release release) {
    const auto start = Clock::now();
    release();
    figures.stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Figures measure_polling() {
    const auto port = testing::free_port();
    std::promise<LoopThread> seen;
    auto server = std::make_unique<PollingServer>(port, seen);
    // The future blocks until the loop thread has reported its clock and id.
    Figures figures = measure(port, seen.get_future().get());
    time_stop(figures, [&server] { server.reset(); });
    return figures;
}

Figures measure_server() {
    const auto port = testing::free_port();
    std::promise<LoopThread> seen;
    // The callback lets the benchmark create the loop's thread itself, and so observe it in the
    // same way as the polling one.
    auto started = detail::start_server(
        minimal_server(port), port,
        [&seen](std::function<void()> body) { return start_observed(std::move(body), seen); });
    if (!started) {
        throw std::runtime_error("could not start the server");
    }
    // Held in an optional so that `reset` can destroy the server at a chosen moment, inside the
    // timed call.
    std::optional<Server> server(std::move(*started));
    Figures figures = measure(port, seen.get_future().get());
    time_stop(figures, [&server] { server.reset(); });
    return figures;
}

// The ratio is the server's figure over the polling one, so below 1 the server takes less; a
// polling figure of zero prints 0 instead of dividing by it.
void print(const char* what, const char* unit, double polling, double server) {
    std::printf("%-22s %12.2f %12.2f %s   ratio %.4g\n", what, polling, server, unit,
                polling > 0 ? server / polling : 0.0);
}

}  // namespace

int main() {
    try {
        // One after the other: the polling server is destroyed before the next one starts, so the
        // two loops do not compete for the CPU.
        const Figures polling = measure_polling();
        const Figures server = measure_server();
        std::printf("%-22s %12s %12s\n", "", "polling", "server");
        print("read round trip mean", "us", polling.mean_round_trip_us, server.mean_round_trip_us);
        print("read round trip worst", "us", polling.worst_round_trip_us,
              server.worst_round_trip_us);
        print("idle CPU", "% core", polling.idle_cpu_share * 100, server.idle_cpu_share * 100);
        print("idle wake-ups", "/s", polling.idle_wakeups_per_s, server.idle_wakeups_per_s);
        print("stop", "ms", polling.stop_ms, server.stop_ms);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "server loop benchmark: %s\n", error.what());
        return 1;
    }
}
