/*
 * Provides an actor that can be held, stopped or made to fail by message, and the tools to watch
 * it from a test. Handlers append lines to a Journal shared with the test, and a Gate decides when
 * a held handler goes on. A test sends messages through a RecorderHandle, steers with the gate,
 * and at the end compares the journal's order and contents. Since the actor runs on the runtime's
 * workers while the test looks on, the shared pieces have to be usable from several threads.
 */
#pragma once

// A small actor whose handlers record what they see, for the framework's tests.

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dvk_actors.hpp"
#include "dvk_common/error.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/time.hpp"
#include "dvk_runtime/watch.hpp"

namespace dvk_actors::testing {

class Journal {
  public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    // Returns a copy made under the lock, so the caller can go through it while handlers keep
    // adding.
    [[nodiscard]] std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// A gate that handlers wait on, so a test can keep an actor busy.
class Gate {
  public:
    // Starts shut. A watch channel keeps its latest value, so a handler that begins to wait after
    // open() passes as well. Nothing shuts the gate again; a test that needs a second stop makes
    // another Gate.
    Gate() : channel_(dvk_runtime::watch::channel<bool>(false)) {}
    void open() { channel_.first.send(true); }
    [[nodiscard]] dvk_runtime::watch::Receiver<bool> receiver() const { return channel_.second; }

  private:
    std::pair<dvk_runtime::watch::Sender<bool>, dvk_runtime::watch::Receiver<bool>> channel_;
};

struct LeafError {
    std::string text;
};
inline std::string to_string(const LeafError& e) {
    return e.text;
}

// A module error that can carry an ActorError, as every message error must.
struct TestError {
    // Keeps the ActorError twice: in actor, where tests can compare it, and as the cause. The text
    // stays "communication failed".
    explicit TestError(ActorError a) : actor(a), inner(a) {}
    // For failures of a handler's own: actor stays empty, which tells them apart from errors of
    // the messaging itself.
    TestError(std::string t, dvk_common::Cause c) : text(std::move(t)), inner(std::move(c)) {}
    [[nodiscard]] const dvk_common::Cause& cause() const { return inner; }
    std::optional<ActorError> actor;
    std::string text = "communication failed";
    dvk_common::Cause inner;
};
inline std::string to_string(const TestError& e) {
    return e.text;
}

struct Record : Tell<dvk_common::Result<void, ActorError>> {
    std::string entry;
};
struct Echo : Ask<dvk_common::Result<std::string, TestError>> {
    std::string text;
};
struct Hold : Ask<dvk_common::Result<void, ActorError>> {
    dvk_runtime::watch::Receiver<bool> gate;
};
struct HoldTell : Tell<dvk_common::Result<void, ActorError>> {
    dvk_runtime::watch::Receiver<bool> gate;
    bool stop_after = false;  // request the actor's own stop once the gate opens
};
struct FailTell : Tell<dvk_common::Result<void, TestError>> {};
struct FailAsk : Ask<dvk_common::Result<void, TestError>> {};
struct Prevent : Tell<dvk_common::Result<void, ActorError>> {};
struct Allow : Tell<dvk_common::Result<void, ActorError>> {};
struct StopMyself : Tell<dvk_common::Result<void, ActorError>> {};
struct BreakInvariant : Tell<dvk_common::Result<void, ActorError>> {};
// Works through items one by one until a stop is asked for.
struct WorkUntilStop : Tell<dvk_common::Result<void, ActorError>> {};
// An answer without an empty form.
struct Counted {
    // Declaring this constructor takes away the default one, so whatever carries the answer cannot
    // create a blank Counted ahead of time.
    explicit Counted(std::size_t n) : entries(n) {}
    std::size_t entries;
};
struct CountEntries : Ask<dvk_common::Result<Counted, ActorError>> {};

class Recorder {
  public:
    static constexpr std::string_view actor_name = "Recorder";
    static constexpr std::string_view module_path = "dvk_actors::testing";
    using Messages =
        dvk_actors::Messages<Record, Echo, Hold, HoldTell, FailTell, FailAsk, Prevent, Allow,
                             StopMyself, BreakInvariant, WorkUntilStop, CountEntries>;

    explicit Recorder(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

    // Notes the state at the time of handling, not of sending: the entry "tick" handled by a
    // running actor becomes "tick@Running".
    dvk_runtime::Task<Record::Result> handle(Record msg, ActorContext<Recorder>& ctx) {
        journal_->add(msg.entry + "@" + std::string(to_string(current_state(ctx))));
        co_return Record::Result();
    }
    dvk_runtime::Task<Echo::Result> handle(Echo msg, ActorContext<Recorder>&) {
        journal_->add("echo " + msg.text);
        co_return msg.text;
    }
    dvk_runtime::Task<Hold::Result> handle(Hold msg, ActorContext<Recorder>&) {
        co_await msg.gate.async_wait_for([](bool open) { return open; });
        journal_->add("held");
        co_return Hold::Result();
    }
    dvk_runtime::Task<HoldTell::Result> handle(HoldTell msg, ActorContext<Recorder>& ctx) {
        co_await msg.gate.async_wait_for([](bool open) { return open; });
        // The request does not cut this handler short: "held" is still written after it, and
        // messages accepted earlier are handled before on_stop.
        if (msg.stop_after) {
            request_shutdown(ctx);
        }
        journal_->add("held");
        co_return HoldTell::Result();
    }
    dvk_runtime::Task<FailTell::Result> handle(FailTell, ActorContext<Recorder>&) {
        co_return dvk_common::unexpected(TestError("handler failed", LeafError{"root cause"}));
    }
    dvk_runtime::Task<FailAsk::Result> handle(FailAsk, ActorContext<Recorder>&) {
        // The same kind of failure as FailTell, but here the asker receives the error as its
        // answer.
        co_return dvk_common::unexpected(TestError("ask failed", LeafError{"why"}));
    }
    dvk_runtime::Task<Prevent::Result> handle(Prevent, ActorContext<Recorder>& ctx) {
        prevent_shutdown(ctx);
        co_return Prevent::Result();
    }
    dvk_runtime::Task<Allow::Result> handle(Allow, ActorContext<Recorder>& ctx) {
        allow_shutdown(ctx);
        journal_->add("allowed");
        co_return Allow::Result();
    }
    dvk_runtime::Task<StopMyself::Result> handle(StopMyself, ActorContext<Recorder>& ctx) {
        request_shutdown(ctx);
        co_return StopMyself::Result();
    }
    // The exception leaves through this coroutine, so its co_return is not reached.
    dvk_runtime::Task<BreakInvariant::Result> handle(BreakInvariant, ActorContext<Recorder>& ctx) {
        set_state(ctx, ActorState::Created);  // never allowed: a fatal error
        co_return BreakInvariant::Result();
    }

    dvk_runtime::Task<WorkUntilStop::Result> handle(WorkUntilStop, ActorContext<Recorder>& ctx) {
        journal_->add("working");
        // A stop request does not interrupt a running handler, so the loop has to ask for it. The
        // short sleep suspends the coroutine and leaves the worker free between two looks.
        while (!ctx.handle.stop_requested()) {
            co_await dvk_runtime::sleep(dvk_runtime::Duration::from_millis(1));
        }
        journal_->add("stop seen");
        co_return WorkUntilStop::Result();
    }

    // Adds no entry of its own, so the answer counts just what came before it.
    dvk_runtime::Task<CountEntries::Result> handle(CountEntries, ActorContext<Recorder>&) {
        co_return Counted(journal_->entries().size());
    }

    // Gives the journal a last line, "on_stop@Stopping" after an ordinary shutdown, which tests
    // use to see that the handlers were done before it.
    dvk_runtime::Task<void> on_stop(ActorContext<Recorder>& ctx) {
        journal_->add("on_stop@" + std::string(to_string(current_state(ctx))));
        co_return;
    }

  private:
    std::shared_ptr<Journal> journal_;
};

using RecorderHandle = Handle<Recorder>;

inline Handle<Recorder> spawn_recorder(const dvk_runtime::Executor& ex,
                                       std::shared_ptr<Journal> journal) {
    return ActorBuilder<Recorder>(Recorder(std::move(journal))).spawn(ex);
}

// What nearly every test of the framework starts with: a runtime of two
// workers and a journal for the recorders the test spawns.
class RecorderTest : public ::testing::Test {
  protected:
    dvk_runtime::Runtime rt{2};
    // Declared after the runtime and so released before it. That is harmless, since each recorder
    // holds its own reference and can still write while the runtime ends.
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
};

}  // namespace dvk_actors::testing
