// Handlers that return their result directly, run where the actor stands,
// beside handlers that are tasks.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dvk_runtime/oneshot.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/testing.hpp"
#include "dvk_tracing/capture.hpp"
#include "test_actor.hpp"

namespace {

using dvk_actors::ActorContext;
using dvk_actors::ActorError;
using dvk_actors::ActorState;
using dvk_actors::wait_until_stopped;
using dvk_runtime::Task;
using namespace dvk_actors::testing;

// The sender of a tell learns only whether the message was accepted, so the journal entry is what
// shows that it was handled.
struct Note : dvk_actors::Tell<dvk_common::Result<void, ActorError>> {
    std::string entry;
};
// An aggregate with a base class: in Quote{{}, "b"} the empty braces fill the Ask base and the
// string goes to text.
struct Quote : dvk_actors::Ask<dvk_common::Result<std::string, TestError>> {
    std::string text;
};
struct Refuse : dvk_actors::Tell<dvk_common::Result<void, TestError>> {};
struct Break : dvk_actors::Ask<dvk_common::Result<void, ActorError>> {};

// Every message but HoldTell is handled in place.
class Quick {
  public:
    static constexpr std::string_view actor_name = "Quick";
    static constexpr std::string_view module_path = "dvk_actors::testing";
    using Messages = dvk_actors::Messages<Note, Quote, Refuse, Break, HoldTell>;
    using Context = ActorContext<Quick>;

    explicit Quick(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

    Note::Result handle(const Note& msg, Context& /*ctx*/) {
        journal_->add(msg.entry);
        return {};
    }
    Quote::Result handle(Quote msg, Context& /*ctx*/) {
        journal_->add("quote " + msg.text);
        return msg.text;
    }
    // The error is returned, not thrown, so the actor goes on. The log joins its text and its
    // cause as "refused; in place".
    Refuse::Result handle(Refuse /*msg*/, Context& /*ctx*/) {
        return dvk_common::unexpected(TestError("refused", LeafError{"in place"}));
    }
    // set_state throws straight out of this plain function, so the return below it is not reached.
    Break::Result handle(Break /*msg*/, Context& ctx) {
        set_state(ctx, ActorState::Created);  // never allowed: a fatal error
        return {};
    }
    // The one handler here that is a coroutine. While it waits on the gate the actor takes no
    // other message, which lets a test pile up in-place messages behind it.
    Task<HoldTell::Result> handle(HoldTell msg, Context& /*ctx*/) {
        co_await msg.gate.async_wait_for([](bool open) { return open; });
        journal_->add("held");
        co_return HoldTell::Result();
    }

  private:
    std::shared_ptr<Journal> journal_;
};

// The handler's return type decides: Note's gives its Result, HoldTell's a Task. If Note's handler
// became a task, the tests below could still pass without covering in-place calls, so the build
// checks it.
static_assert(dvk_actors::HandlesInPlace<Quick, Note>);
static_assert(!dvk_actors::HandlesInPlace<Quick, HoldTell>);

using InPlace = RecorderTest;

// Mailbox order holds across both kinds, whether a message wakes the actor or
// waits behind a handler that is a task; asks are answered, a failed tell is
// logged and the actor goes on.
TEST_F(InPlace, MessagesKeepMailboxOrderAnswersAndFailureReports) {
    dvk_tracing::ScopedCapture capture;
    auto quick = dvk_actors::ActorBuilder<Quick>(Quick(journal)).spawn(rt.executor());
    Gate gate;
    rt.block_on([](dvk_actors::Handle<Quick> quick, Gate& gate) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        EXPECT_EQ((co_await quick.send(Quote{{}, "woken"})).value(), "woken");
        EXPECT_TRUE(co_await quick.send(HoldTell{{}, gate.receiver()}));
        // An empty queue shows that the actor has taken HoldTell and is held by it, so what is
        // sent next stays queued.
        EXPECT_TRUE(co_await dvk_runtime::testing::eventually([&] { return quick.queued() == 0; }));
        EXPECT_TRUE(co_await quick.send(Note{{}, "a"}));
        // Spawned, not awaited: the answer can come only after the gate opens further down in this
        // same coroutine, so awaiting it here would never end.
        auto quoted = dvk_runtime::spawn(ex, quick.send(Quote{{}, "b"}));
        // The spawned ask reaches the mailbox in its own time. Waiting until both "a" and "b" are
        // counted fixes their place ahead of the sends below.
        EXPECT_TRUE(co_await dvk_runtime::testing::eventually([&] { return quick.queued() == 2; }));
        EXPECT_TRUE(co_await quick.send(Refuse{}));
        // The gate is open for good by the time this is handled, so it checks the change from
        // in-place handler to task and back without a second wait.
        EXPECT_TRUE(co_await quick.send(HoldTell{{}, gate.receiver()}));
        EXPECT_TRUE(co_await quick.send(Note{{}, "c"}));
        gate.open();
        EXPECT_EQ((co_await quoted.join())->value(), "b");
        EXPECT_EQ((co_await quick.send(Quote{{}, "last"})).value(), "last");
        co_await wait_until_stopped(co_await quick.shutdown());
    }(quick, gate));
    // Eight messages give seven entries, because Refuse writes none.
    EXPECT_EQ(journal->entries(), (std::vector<std::string>{"quote woken", "held", "a", "quote b",
                                                            "held", "c", "quote last"}));
    auto logged = capture->find("Failed message processing");
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].target, "dvk_actors::message");
    EXPECT_EQ(logged[0].fields.at("errors"), "refused; in place");
    EXPECT_EQ(capture->count("Shutdown Quick"), 1U);
}

// An exception out of a handler run in place ends that actor as one out of a
// task does: reported, its ask unanswered, the rest of the program going on.
TEST_F(InPlace, AFatalErrorInPlaceEndsOnlyThatActor) {
    dvk_tracing::ScopedCapture capture;
    auto broken = dvk_actors::ActorBuilder<Quick>(Quick(journal)).spawn(rt.executor());
    auto healthy = dvk_actors::ActorBuilder<Quick>(Quick(journal)).spawn(rt.executor());
    rt.block_on(
        [](dvk_actors::Handle<Quick> broken, dvk_actors::Handle<Quick> healthy) -> Task<void> {
            auto lost = co_await broken.send(Break{});
            EXPECT_TRUE(!lost.has_value() && lost.error() == ActorError::failed_message_handling());
            // This wait has to end although the actor never reaches Stopped, as the next check
            // shows: the failed actor leaves its last state behind.
            co_await wait_until_stopped(broken.state_receiver());
            EXPECT_NE(broken.state(), ActorState::Stopped);
            EXPECT_FALSE(broken.is_running());
            EXPECT_EQ((co_await healthy.send(Quote{{}, "fine"})).value(), "fine");
        }(broken, healthy));
    auto fatal = capture->wait_for_message("Task ended by an error");
    ASSERT_TRUE(fatal.has_value());
    EXPECT_EQ(fatal->fields.at("error"), "State transition from Running to Created is not allowed");
}

// A token handed round a ring of actors whose handlers run in place, each
// queueing the next hand-over without waiting; the test watches how deep
// the handlers' stack goes.
struct Pass : dvk_actors::Tell<dvk_common::Result<void, ActorError>> {
    std::uint64_t left = 0;
};

class Relay;

// Shared by the relays and the test without a lock: the test fills it before the first Pass is
// sent and reads the depths only after done has been signalled.
struct Ring {
    // Weak, because each relay owns the ring through a shared_ptr: strong handles here would form
    // a cycle that keeps the actors alive.
    std::vector<dvk_actors::WeakHandle<Relay>> members;
    // The limits start crossed over, so the first handler call sets both.
    std::uintptr_t lowest = std::numeric_limits<std::uintptr_t>::max();
    std::uintptr_t highest = 0;
    std::optional<dvk_runtime::oneshot::Sender<bool>> done;
};

class Relay {
  public:
    static constexpr std::string_view actor_name = "Relay";
    static constexpr std::string_view module_path = "dvk_actors::testing";
    using Messages = dvk_actors::Messages<Pass>;

    Relay(std::shared_ptr<Ring> ring, std::size_t place) : ring_(std::move(ring)), place_(place) {}

    Pass::Result handle(Pass msg, ActorContext<Relay>& /*ctx*/) {
        // The address of a local variable stands for the stack depth of this call.
        const char marker = 0;
        const auto depth = std::bit_cast<std::uintptr_t>(&marker);
        ring_->lowest = std::min(ring_->lowest, depth);
        ring_->highest = std::max(ring_->highest, depth);
        if (msg.left == 0) {
            (void)std::move(*ring_->done).send(true);
            return {};
        }
        // The place wraps round: of three relays, place 2 hands over to place 0, and a single
        // relay to itself. The check for zero above keeps left - 1 from wrapping.
        auto next = ring_->members[(place_ + 1) % ring_->members.size()].upgrade();
        if (!next || !next->try_send(Pass{{}, msg.left - 1})) {
            return dvk_common::unexpected(ActorError::failed_to_send());
        }
        return {};
    }

  private:
    std::shared_ptr<Ring> ring_;
    std::size_t place_;
};

TEST(InPlaceChain, ALongChainOfHandOversOnOneWorkerKeepsTheStackFlat) {
    for (const std::size_t relays : {1U, 2U, 3U}) {
        SCOPED_TRACE("relays: " + std::to_string(relays));
        dvk_tracing::ScopedCapture capture;
        // One worker, so that the handlers' marker addresses belong to one stack and can be
        // compared.
        dvk_runtime::Runtime rt(1);
        auto ring = std::make_shared<Ring>();
        auto [done_tx, done_rx] = dvk_runtime::oneshot::channel<bool>();
        ring->done.emplace(std::move(done_tx));
        std::vector<dvk_actors::Handle<Relay>> handles;
        for (std::size_t place = 0; place < relays; ++place) {
            handles.push_back(
                dvk_actors::ActorBuilder<Relay>(Relay(ring, place)).spawn(rt.executor()));
            ring->members.push_back(handles.back().downgrade());
        }
        // The token is handled 100,001 times, with left going from 100,000 down to 0.
        constexpr std::uint64_t hand_overs = 100'000;
        rt.block_on([](dvk_actors::Handle<Relay> first,
                       dvk_runtime::oneshot::Receiver<bool> done) -> Task<void> {
            EXPECT_TRUE(co_await first.send(Pass{{}, hand_overs}));
            EXPECT_TRUE((co_await done.async_receive()).has_value());
        }(handles.front(), std::move(done_rx)));
        EXPECT_EQ(capture->count("Failed message processing"), 0U);
        // A hand-over that nested would take at least a frame per step.
        EXPECT_LT(ring->highest - ring->lowest, 64U * 1024U);
    }
}

}  // namespace
