// What one periodic trigger costs in the whole pipeline, against a direct
// design, at the program's main loads.
//
// The pipeline: a job manager with the scheduler as its observer (random
// start delay), N jobs of one source and one sink each. The source's
// acquisition is an in-process fake that yields six fields; it runs as a task
// of its own and hands its data point back to the source, which delivers it
// to the sink; the sink writes the six values through the binding into a
// running OPC UA server of 60,000 variable nodes. The direct design: one
// timer per job on a plain io_context, calling the same fake acquisition and
// the same six writes.
//
// Each measurement runs in a child process of its own (this program started
// again with --design ...), with the process limited to the given number of
// CPUs, so that the runtime's workers follow that limit and the resident
// memory of one design does not count for the other. Figures: the CPU share
// over the measured window (user and system time of every thread, the
// server's included, over wall time), CPU microseconds and context switches
// per trigger, and the resident memory the jobs added, per job (with the heap
// bytes beside it). The two designs are measured in alternating rounds
// (`--rounds`, default 3, each of `--window-ms`, default 4000), each round's
// figures and ratio printed, then the median ratio. `--design parts` prints
// the heap bytes of a job's building blocks instead.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench_support/child_figures.hpp"
#include "bench_support/counting_new.hpp"
#include "bench_support/median.hpp"
#include "bench_support/must.hpp"
#include "bench_support/process.hpp"
#include "dvk_actors.hpp"
#include "dvk_common/error.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/spawn.hpp"
#include "opcua_binding/node_access.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/server_builder.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "vantic_core_job/job_manager.hpp"
#include "vantic_core_job/job_request.hpp"
#include "vantic_core_scheduler/scheduler.hpp"

namespace {

using dvk_runtime::Task;
using namespace vantic_core_job;

constexpr int node_count = 60'000;
constexpr int fields_per_trigger = 6;
constexpr std::uint32_t first_node = 1000;

using bench_support::must;

// ---------------------------------------------------------------- measuring

// Limits the process (every thread started from here on) to the first
// `count` CPUs it may use now.
void limit_cpus(int count) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        throw std::runtime_error("sched_getaffinity failed");
    }
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &chosen);
            ++taken;
        }
    }
    if (::sched_setaffinity(0, sizeof(chosen), &chosen) != 0) {
        throw std::runtime_error("sched_setaffinity failed");
    }
}

struct Usage {
    std::chrono::steady_clock::time_point wall;
    double cpu_us;
    long switches;
    std::uint64_t allocations;
};

Usage usage_now() {
    return {std::chrono::steady_clock::now(), bench_support::cpu_us(),
            bench_support::context_switches(), bench_support::allocations()};
}

// Counted by the sink and by the direct design once the six values are written.
std::atomic<std::uint64_t> triggers_written{0};

// ---------------------------------------------------------------- shared work

// The in-process stand-in for one acquisition: six fields.
Measurement fake_acquisition(std::uint64_t round) {
    Measurement measurement;
    measurement.fields.reserve(fields_per_trigger);
    for (int field = 0; field < fields_per_trigger; ++field) {
        measurement.fields.insert_or_assign(
            FieldId(field), FieldValue::float_value(static_cast<double>(round) + field * 0.5));
    }
    return measurement;
}

using Nodes = std::array<opcua_binding::NodeId, fields_per_trigger>;

Nodes nodes_of_job(std::int64_t job) {
    Nodes nodes;
    for (int field = 0; field < fields_per_trigger; ++field) {
        nodes[static_cast<std::size_t>(field)] = opcua_binding::node_id_numeric(
            1, first_node + static_cast<std::uint32_t>(job * fields_per_trigger + field));
    }
    return nodes;
}

// The six writes, under one lock of the server.
void write_measurement(opcua_binding::Server& server, const Nodes& nodes,
                       const Measurement& measurement) {
    auto lock = server.lock();
    for (int field = 0; field < fields_per_trigger; ++field) {
        const auto& value = measurement.fields.at(FieldId(field));
        must(opcua_binding::write_value_from(
            lock, nodes[static_cast<std::size_t>(field)],
            opcua_binding::Scalar(std::get<double>(value.value().value))));
    }
    triggers_written.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<opcua_binding::Server> server_with_nodes() {
    using namespace opcua_binding;
    auto server = std::make_shared<Server>(
        must(must(ServerBuilder::create(opcua_binding::testing::free_port())).build()));
    auto lock = server->lock();
    for (int i = 0; i < node_count; ++i) {
        const auto name = "v" + std::to_string(i);
        must(add_variable_node(lock, node_id_numeric(1, first_node + static_cast<std::uint32_t>(i)),
                               ns0_node_id(85), name, name, "", variant_from_double(0.0)));
    }
    return server;
}

// ---------------------------------------------------------------- pipeline

struct BenchTrigger : dvk_actors::Ask<dvk_common::Result<void, ProducerError>> {};
struct BenchRegister : dvk_actors::Tell<dvk_common::Result<void, dvk_actors::ActorError>> {
    ConsumerHandleObject consumer;
};
struct BenchAcquired : dvk_actors::Tell<dvk_common::Result<void, dvk_actors::ActorError>> {
    DataPoint data_point;
};

// A source shaped like the program's own: the trigger starts the acquisition
// as a task, holds the stop back while it runs, and the task hands its data
// point back to the source, which delivers it to its sinks one after another.
// As there, the handlers that never wait are handled in place.
class BenchSource {
  public:
    static constexpr std::string_view actor_name = "BenchSource";
    static constexpr std::string_view module_path = "bench_pipeline";
    using Messages = dvk_actors::Messages<BenchTrigger, BenchRegister, BenchAcquired>;
    using Context = dvk_actors::ActorContext<BenchSource>;

    explicit BenchSource(FqComponentId id) : id_(std::move(id)) {}

    BenchTrigger::Result handle(BenchTrigger /*msg*/, Context& ctx) {
        if (!ctx.shutdown_allowed) {
            return dvk_common::unexpected(ProducerError::data_acquisition_in_progress());
        }
        auto self = ctx.handle.upgrade();
        if (!self) {
            return dvk_common::unexpected(
                ProducerError::handle_failure(dvk_actors::ActorError::failed_to_send()));
        }
        dvk_runtime::spawn_detached_in_current_spans(ctx.handle.executor(),
                                                     acquire(id_, std::move(*self), ++rounds_));
        dvk_actors::prevent_shutdown(ctx);
        return {};
    }

    BenchRegister::Result handle(BenchRegister msg, Context& /*ctx*/) {
        consumers_.push_back(std::move(msg.consumer));
        return {};
    }

    Task<BenchAcquired::Result> handle(BenchAcquired msg, Context& ctx) {
        auto shared = std::make_shared<const DataPoint>(std::move(msg.data_point));
        for (const auto& consumer : consumers_) {
            (void)co_await forward_data_point(consumer, shared);
        }
        dvk_actors::allow_shutdown(ctx);
        co_return BenchAcquired::Result();
    }

  private:
    // Built right in the message, as the program's sources do.
    static DataPoint acquired_data_point(const FqComponentId& id, std::uint64_t round) {
        DataPoint data_point;
        data_point.insert_measurement(id, fake_acquisition(round));
        return data_point;
    }

    static Task<void> acquire(FqComponentId id, dvk_actors::Handle<BenchSource> self,
                              std::uint64_t round) {
        (void)co_await self.send(BenchAcquired{{}, acquired_data_point(id, round)});
    }

    FqComponentId id_;
    std::vector<ConsumerHandleObject> consumers_;
    std::uint64_t rounds_ = 0;
};

class BenchSourceHandle final : public HandleComponent<BenchSource, Producer> {
  public:
    using HandleComponent::HandleComponent;

    [[nodiscard]] Task<dvk_common::Result<void, dvk_actors::ActorError>> register_consumer(
        ConsumerHandleObject consumer) const override {
        return handle().send(BenchRegister{{}, std::move(consumer)});
    }
    [[nodiscard]] Task<dvk_common::Result<void, ProducerError>> trigger() const override {
        return handle().send(BenchTrigger{});
    }
};

class BenchSourceFactory final : public ComponentFactory<Producer> {
  public:
    [[nodiscard]] std::string debug_string() const override { return "BenchSourceFactory"; }
    [[nodiscard]] std::string_view component_type() const override { return "bench_source"; }
    [[nodiscard]] Task<dvk_common::Result<std::shared_ptr<Producer>, ComponentError>> create(
        std::string /*config*/, FqComponentId id) const override {
        auto handle = dvk_actors::ActorBuilder<BenchSource>(BenchSource(std::move(id)))
                          .spawn(co_await asio::this_coro::executor);
        co_return std::make_shared<BenchSourceHandle>(std::move(handle));
    }
};

// Writes the six values of its job's source into the job's six nodes, in
// place as the program's sink does.
class BenchSink {
  public:
    static constexpr std::string_view actor_name = "BenchSink";
    static constexpr std::string_view module_path = "bench_pipeline";
    using Messages = dvk_actors::Messages<DataPointMsg, DataDescriptionMsg>;
    using Context = dvk_actors::ActorContext<BenchSink>;

    BenchSink(std::shared_ptr<opcua_binding::Server> server, std::int64_t job)
        : server_(std::move(server)), nodes_(nodes_of_job(job)) {}

    DataPointMsg::Result handle(const DataPointMsg& msg, Context& /*ctx*/) {
        for (const auto& [id, measurement] : msg.data_point->measurements) {
            if (measurement) {
                write_measurement(*server_, nodes_, *measurement);
            }
        }
        return {};
    }
    DataDescriptionMsg::Result handle(const DataDescriptionMsg& /*msg*/, Context& /*ctx*/) {
        return {};
    }

  private:
    std::shared_ptr<opcua_binding::Server> server_;
    Nodes nodes_;
};

class BenchSinkFactory final : public ComponentFactory<Consumer> {
  public:
    explicit BenchSinkFactory(std::shared_ptr<opcua_binding::Server> server)
        : server_(std::move(server)) {}

    [[nodiscard]] std::string debug_string() const override { return "BenchSinkFactory"; }
    [[nodiscard]] std::string_view component_type() const override { return "bench_sink"; }
    [[nodiscard]] Task<dvk_common::Result<std::shared_ptr<Consumer>, ComponentError>> create(
        std::string /*config*/, FqComponentId id) const override {
        auto handle = dvk_actors::ActorBuilder<BenchSink>(BenchSink(server_, id.job.value()))
                          .spawn(co_await asio::this_coro::executor);
        co_return make_consumer(std::move(handle));
    }

  private:
    std::shared_ptr<opcua_binding::Server> server_;
};

struct Settings {
    std::string design;
    std::int64_t jobs = 1000;
    std::uint64_t period_ms = 3000;
    int cpus = 1;
    std::uint64_t window_ms = 4000;
};

// Runs `during` after the jobs are set up and the load is steady; prints the figures.
template <class Setup>
void measure(const Settings& settings, Setup setup) {
    const double before = bench_support::resident_kb();
    const double heap_before = bench_support::heap_kb();
    setup();
    // Every job has started within one period (the random start delay).
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.period_ms + 500));
    const double after = bench_support::resident_kb();
    const double heap_after = bench_support::heap_kb();
    const auto start = usage_now();
    const auto written = triggers_written.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.window_ms));
    const auto end = usage_now();
    const auto triggers = static_cast<double>(triggers_written.load() - written);
    const double wall_us = std::chrono::duration<double, std::micro>(end.wall - start.wall).count();
    const double cpu_us = end.cpu_us - start.cpu_us;
    std::printf(
        "cpu_share=%.4f us_per_trigger=%.2f switches_per_trigger=%.3f "
        "allocations_per_trigger=%.1f kb_per_job=%.3f heap_kb_per_job=%.3f triggers_per_s=%.1f\n",
        cpu_us / wall_us, cpu_us / triggers,
        static_cast<double>(end.switches - start.switches) / triggers,
        static_cast<double>(end.allocations - start.allocations) / triggers,
        (after - before) / static_cast<double>(settings.jobs),
        (heap_after - heap_before) / static_cast<double>(settings.jobs), triggers * 1e6 / wall_us);
    std::fflush(stdout);
}

void run_pipeline(const Settings& settings) {
    auto server = server_with_nodes();
    dvk_runtime::Runtime runtime;  // workers: the CPUs the process may use
    measure(settings, [&] {
        const auto period = dvk_runtime::Duration::from_millis(settings.period_ms);
        auto executor = runtime.executor();
        auto scheduler = dvk_actors::ActorBuilder<vantic_core_scheduler::Scheduler>(
                             vantic_core_scheduler::Scheduler(period))
                             .spawn(executor);
        Registry<Producer> sources;
        must(sources.register_factory(std::make_unique<BenchSourceFactory>()));
        Registry<Consumer> sinks;
        must(sinks.register_factory(std::make_unique<BenchSinkFactory>(server)));
        JobObservers observers{
            std::make_shared<vantic_core_scheduler::NotificationHandle>(std::move(scheduler))};
        auto manager =
            dvk_actors::ActorBuilder<JobManager>(
                JobManager(JobFactory(std::move(sources), std::move(sinks)), std::move(observers)))
                .spawn(executor);
        runtime.block_on(
            [](dvk_actors::Handle<JobManager> manager, Settings settings) -> Task<void> {
                for (std::int64_t job = 0; job < settings.jobs; ++job) {
                    JobRequest request{JobId(job),
                                       TriggerType::interval_millis(settings.period_ms),
                                       {ComponentSpec{"bench_source", "", std::nullopt}},
                                       {ComponentSpec{"bench_sink", "", std::nullopt}}};
                    must(co_await create_job(manager, std::move(request)));
                }
            }(manager, settings));
        // The manager lives on through its own task; the figures are printed
        // while every job runs.
        static std::optional<dvk_actors::Handle<JobManager>> kept;
        kept = std::move(manager);
    });
    // Tearing 10,000 jobs down is not what is measured.
    std::_Exit(0);
}

// One timer per job, each calling the fake acquisition and the six writes.
struct DirectJob {
    DirectJob(asio::io_context& io, std::int64_t job) : timer(io), nodes(nodes_of_job(job)) {}
    asio::steady_timer timer;
    Nodes nodes;
    std::uint64_t rounds = 0;
};

void arm(DirectJob& job, opcua_binding::Server& server, std::chrono::milliseconds period) {
    job.timer.async_wait([&job, &server, period](std::error_code error) {
        if (error) {
            return;
        }
        write_measurement(server, job.nodes, fake_acquisition(++job.rounds));
        job.timer.expires_at(job.timer.expiry() + period);
        arm(job, server, period);
    });
}

void run_direct(const Settings& settings) {
    auto server = server_with_nodes();
    asio::io_context io;
    const auto work = asio::make_work_guard(io);  // NOLINT(clang-analyzer-deadcode.DeadStores)
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(settings.cpus));
    for (int i = 0; i < settings.cpus; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }
    std::vector<std::unique_ptr<DirectJob>> jobs;
    measure(settings, [&] {
        const std::chrono::milliseconds period(settings.period_ms);
        std::mt19937_64 engine(7);
        std::uniform_int_distribution<std::int64_t> offset(0, period.count() - 1);
        const auto now = std::chrono::steady_clock::now();
        for (std::int64_t job = 0; job < settings.jobs; ++job) {
            auto& direct = *jobs.emplace_back(std::make_unique<DirectJob>(io, job));
            direct.timer.expires_at(now + std::chrono::milliseconds(offset(engine)));
            arm(direct, *server, period);
        }
    });
    std::_Exit(0);
}

// ---------------------------------------------------------------- driver

std::map<std::string, double> run_child(const char* self, const Settings& settings) {
    const auto command = std::string(self) + " --design " + settings.design + " --jobs " +
                         std::to_string(settings.jobs) + " --period-ms " +
                         std::to_string(settings.period_ms) + " --cpus " +
                         std::to_string(settings.cpus) + " --window-ms " +
                         std::to_string(settings.window_ms);
    return bench_support::child_figures(command);
}

void print_figures(const char* name, const std::map<std::string, double>& figures) {
    std::printf(
        "  %-8s %6.2f %% of a core  %8.1f us/trigger  %6.2f switches/trigger  "
        "%6.1f allocations/trigger  %7.2f KB/job (heap %5.2f)  %7.1f triggers/s\n",
        name, 100.0 * figures.at("cpu_share"), figures.at("us_per_trigger"),
        figures.at("switches_per_trigger"), figures.at("allocations_per_trigger"),
        figures.at("kb_per_job"), figures.at("heap_kb_per_job"), figures.at("triggers_per_s"));
}

// The two designs in alternating rounds, the order swapped every other round
// (pipeline then direct, direct then pipeline, ...): the machine's own drift,
// which moves the direct design's time by half between runs, then weighs on
// both designs of a round nearly alike, and what is left of it favours each
// design in turn instead of the same one in every round. Each round's ratio
// is of that round's two designs; the median over the rounds is the figure
// to hold against the target.
void report(const char* self, const std::string& load, Settings settings, int rounds,
            double target) {
    std::printf("%s, %lld jobs every %llu ms on %d CPU(s), %d rounds of %llu ms:\n", load.c_str(),
                static_cast<long long>(settings.jobs),
                static_cast<unsigned long long>(settings.period_ms), settings.cpus, rounds,
                static_cast<unsigned long long>(settings.window_ms));
    std::vector<double> ratios;
    std::vector<double> pipeline_us;
    std::vector<double> direct_us;
    for (int round = 1; round <= rounds; ++round) {
        const bool pipeline_first = round % 2 == 1;
        const auto run = [&](const char* design) {
            settings.design = design;
            return run_child(self, settings);
        };
        std::map<std::string, double> pipeline;
        std::map<std::string, double> direct;
        if (pipeline_first) {
            pipeline = run("pipeline");
            direct = run("direct");
        } else {
            direct = run("direct");
            pipeline = run("pipeline");
        }
        const double ratio = pipeline.at("us_per_trigger") / direct.at("us_per_trigger");
        ratios.push_back(ratio);
        pipeline_us.push_back(pipeline.at("us_per_trigger"));
        direct_us.push_back(direct.at("us_per_trigger"));
        std::printf(" round %d (%s first)\n", round, pipeline_first ? "pipeline" : "direct");
        print_figures("pipeline", pipeline);
        print_figures("direct", direct);
        std::printf("  ratio    %.2f, CPU share %.2f, switches %.2f\n", ratio,
                    pipeline.at("cpu_share") / direct.at("cpu_share"),
                    pipeline.at("switches_per_trigger") / direct.at("switches_per_trigger"));
        std::fflush(stdout);
    }
    const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf(
        " median   ratio %.2f (target at most %.0f; rounds %.2f to %.2f), pipeline %.1f "
        "us/trigger, direct %.1f us/trigger\n\n",
        bench_support::median(ratios), target, *lowest, *highest,
        bench_support::median(pipeline_us), bench_support::median(direct_us));
    std::fflush(stdout);
}

// The heap bytes of the building blocks of a job, each made 10,000 times on
// an otherwise idle runtime: where the memory per job goes.
struct Idle {
    static constexpr std::string_view actor_name = "Idle";
    static constexpr std::string_view module_path = "bench_pipeline";
    struct Ping : dvk_actors::Ask<dvk_common::Result<void, dvk_actors::ActorError>> {};
    using Messages = dvk_actors::Messages<Ping>;
    Task<Ping::Result> handle(Ping /*msg*/, dvk_actors::ActorContext<Idle>& /*ctx*/) {
        co_return Ping::Result();
    }
};

void run_parts() {
    dvk_runtime::Runtime runtime(1);
    constexpr int count = 10'000;
    auto measure_part = [&](const char* what, auto make) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settled
        const double before = bench_support::heap_kb();
        for (int i = 0; i < count; ++i) {
            make(i);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::printf("%-40s %6.0f bytes\n", what,
                    (bench_support::heap_kb() - before) * 1024.0 / count);
    };
    std::vector<dvk_actors::Handle<Idle>> actors;
    actors.reserve(count);
    measure_part("idle actor", [&](int) {
        actors.push_back(dvk_actors::ActorBuilder<Idle>(Idle{}).spawn(runtime.executor()));
    });
    std::vector<std::pair<dvk_actors::detail::MailboxSender, dvk_actors::detail::MailboxReceiver>>
        mailboxes;
    mailboxes.reserve(count);
    measure_part("  of which its mailbox", [&](int) {
        mailboxes.push_back(dvk_runtime::mpsc::channel<dvk_actors::detail::LetterPtr>(10));
    });
    std::vector<dvk_runtime::detail::OwnTaskExecutor> executors;
    executors.reserve(count);
    measure_part("  of which its task executor", [&](int) {
        executors.push_back(dvk_runtime::detail::new_task_executor(runtime.executor()));
    });
    measure_part("stop watcher (when_stopped)", [&](int i) {
        dvk_actors::when_stopped(actors[static_cast<std::size_t>(i)].state_receiver(),
                                 runtime.executor(), [] {});
    });
    std::vector<dvk_runtime::JoinHandle<void>> tasks;
    tasks.reserve(std::size_t{2} * count);
    measure_part("periodic send (send_interval)", [&](int i) {
        tasks.push_back(*dvk_actors::send_interval(actors[static_cast<std::size_t>(i)],
                                                   Idle::Ping{},
                                                   dvk_runtime::Duration::from_secs(3600)));
    });
    measure_part("spawned task waiting on a state", [&](int) {
        tasks.push_back(dvk_runtime::spawn(
            runtime.executor(), dvk_actors::wait_until_stopped(actors[0].state_receiver())));
    });
    measure_part("  of which asio's co_spawn alone", [&](int) {
        asio::co_spawn(runtime.executor(),
                       dvk_actors::wait_until_stopped(actors[0].state_receiver()), asio::detached);
    });
    std::fflush(stdout);
    std::_Exit(0);
}
// The value of a count or a duration given on the command line: a whole
// number of at least 1, as anything less would leave nothing to measure.
std::int64_t positive_number(const std::string& option, const std::string& value) {
    std::int64_t number = 0;
    const auto* const end = value.data() + value.size();
    const auto [rest, error] = std::from_chars(value.data(), end, number);
    if (error != std::errc() || rest != end || number < 1) {
        throw std::runtime_error(option + " needs a whole number of at least 1, not \"" + value +
                                 "\"");
    }
    return number;
}
}  // namespace

int main(int argc, char** argv) {
    try {
        Settings settings;
        // The driver's own options: how many rounds of how long.
        int rounds = 3;
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string option = argv[i];
            const std::string value = argv[i + 1];
            if (option == "--design") {
                settings.design = value;
            } else if (option == "--jobs") {
                settings.jobs = std::stoll(value);
            } else if (option == "--period-ms") {
                settings.period_ms = std::stoull(value);
            } else if (option == "--cpus") {
                settings.cpus = std::stoi(value);
            } else if (option == "--window-ms") {
                settings.window_ms = static_cast<std::uint64_t>(positive_number(option, value));
            } else if (option == "--rounds") {
                const auto count = positive_number(option, value);
                if (count > std::numeric_limits<int>::max()) {
                    throw std::runtime_error("--rounds is too large: " + value);
                }
                rounds = static_cast<int>(count);
            } else {
                throw std::runtime_error("unknown option " + option);
            }
        }
        if (settings.design.empty()) {
            report(argv[0], "333 triggers/s", Settings{"", 1000, 3000, 1, settings.window_ms},
                   rounds, 2);
            report(argv[0], "3,333 triggers/s", Settings{"", 10'000, 3000, 2, settings.window_ms},
                   rounds, 3);
            return 0;
        }
        if (settings.design == "parts") {
            run_parts();
        }
        limit_cpus(settings.cpus);
        if (settings.design == "pipeline") {
            run_pipeline(settings);
        } else if (settings.design == "direct") {
            run_direct(settings);
        }
        throw std::runtime_error("unknown design " + settings.design);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pipeline: %s\n", e.what());
        return 1;
    }
}
