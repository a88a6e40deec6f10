#pragma once

// Spawning actors and the run loop every actor executes.

#include <asio/bind_executor.hpp>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "dvk_actors/actor_id.hpp"
#include "dvk_actors/context.hpp"
#include "dvk_actors/detail/letter.hpp"
#include "dvk_actors/detail/serve.hpp"
#include "dvk_actors/handle.hpp"
#include "dvk_actors/message.hpp"
#include "dvk_common/error.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/mpsc.hpp"
#include "dvk_runtime/race.hpp"
#include "dvk_runtime/spawn.hpp"
#include "dvk_runtime/watch.hpp"
#include "dvk_tracing.hpp"

namespace dvk_actors {

// What an actor type supplies: its name and module (for ids and log targets)
// and the list of messages it handles, each with
// `Task<M::Result> handle(M, ActorContext<A>&)`, or with
// `M::Result handle(M, ActorContext<A>&)` for a message whose handling never
// waits: the actor runs such a handler where it stands, one message at a time
// as any other, without starting a task for it. As that handler ends before
// its message does, it may take the message by reference. Optionally
// `Task<void> on_stop(ActorContext<A>&)`, run once when the actor stops.
template <class A>
concept ActorType = std::movable<A> && requires {
    { A::actor_name } -> std::convertible_to<std::string_view>;
    { A::module_path } -> std::convertible_to<std::string_view>;
    typename A::Messages;
};

template <class A>
concept HasOnStop = requires(A& actor, ActorContext<A>& ctx) {
    { actor.on_stop(ctx) } -> std::same_as<dvk_runtime::Task<void>>;
};

// An additional source of messages: each call yields the next one, or nothing
// once the stream has ended.
template <class A>
using MessageStream = std::function<dvk_runtime::Task<std::optional<Mail<A>>>()>;

// A tell as a mailbox entry, for message streams.
template <class A, Message M>
requires(Accepts<A, M> && !M::with_reply) Mail<A> make_mail(M message) {
    return Mail<A>{detail::make_letter<A>(Envelope<M>{std::move(message), std::nullopt})};
}

inline constexpr std::size_t default_mailbox_capacity = 10;

// The receiving end of an actor's mailbox, typed by the actor, for what
// reads a mailbox itself (fakes in tests); the actor's own machinery takes
// the letters untyped.
template <class A>
class Mailbox {
  public:
    explicit Mailbox(detail::MailboxReceiver receiver) : receiver_(std::move(receiver)) {}

    // The next mail, or nothing once the mailbox has ended.
    dvk_runtime::Task<std::optional<Mail<A>>> async_receive() {
        auto letter = co_await receiver_.async_receive();
        if (!letter) {
            co_return std::nullopt;
        }
        co_return Mail<A>{std::move(*letter)};
    }

    std::optional<Mail<A>> try_receive() {
        if (auto letter = receiver_.try_receive()) {
            return Mail<A>{std::move(*letter)};
        }
        return std::nullopt;
    }

    [[nodiscard]] std::size_t size() const { return receiver_.size(); }
    void close() { receiver_.close(); }

    // The untyped receiver, for the actor that serves the mailbox.
    detail::MailboxReceiver take() && { return std::move(receiver_); }

  private:
    detail::MailboxReceiver receiver_;
};

template <class A>
struct Channels {
    ActorContext<A> context;
    Handle<A> handle;
    Mailbox<A> mailbox;
    std::vector<MessageStream<A>> streams;
};

template <class A>
struct ActorOptions {
    std::string name;
    std::vector<MessageStream<A>> streams;
    std::size_t mailbox_capacity = default_mailbox_capacity;

    // A name from the actor type's id generator, no streams, 10 places.
    static ActorOptions defaults() {
        return ActorOptions{next_actor_name<A>(), {}, default_mailbox_capacity};
    }

    // The mailbox, the state channel (starting at Running), the caller's
    // Handle and the actor's context, with the context holding only a weak
    // sender. A capacity of 0 is a programming error (FatalError).
    Channels<A> into_channels(const dvk_runtime::Executor& executor) && {
        if (mailbox_capacity == 0) {
            throw FatalError("an actor's mailbox needs at least one place");
        }
        auto [sender, receiver] = dvk_runtime::mpsc::channel<detail::LetterPtr>(mailbox_capacity);
        auto [state_tx, state_rx] = dvk_runtime::watch::channel<ActorState>(ActorState::Running);
        // The bare executor of the actor's worker, also when the actor is
        // spawned from inside a task: the task's executor would keep that
        // task's tracing context alive for as long as the actor
        // lives.
        auto record =
            std::make_shared<const ActorRecord>(ActorId(std::move(name)), std::move(state_rx),
                                                dvk_runtime::worker_of(executor).get_executor());
        WeakHandle<A> weak(sender.downgrade(), record);
        Handle<A> handle(std::move(sender), std::move(record));
        return Channels<A>{
            ActorContext<A>{{std::move(state_tx), true, ActorState::Running}, std::move(weak)},
            std::move(handle), Mailbox<A>(std::move(receiver)), std::move(streams)};
    }
};

namespace detail {

// Feeds the streams into one channel, so that the loop can wait on the
// mailbox and on all streams at once without losing what either yields.
template <class A>
class StreamSet {
  public:
    StreamSet(const dvk_runtime::Executor& executor, std::vector<MessageStream<A>> streams) {
        if (streams.empty()) {
            return;
        }
        auto [tx, rx] = dvk_runtime::mpsc::channel<LetterPtr>(1);
        for (auto& stream : streams) {
            pumps_.push_back(dvk_runtime::spawn(executor, pump(std::move(stream), tx)));
        }
        merged_.emplace(std::move(rx));
    }
    StreamSet(const StreamSet&) = delete;
    StreamSet& operator=(const StreamSet&) = delete;
    StreamSet(StreamSet&&) = delete;
    StreamSet& operator=(StreamSet&&) = delete;
    ~StreamSet() {
        for (auto& p : pumps_) {
            p.cancel();
        }
    }

    // The channel the streams feed, if there are any; the pumps stay with
    // the set, which stops them when it ends.
    std::optional<MailboxReceiver> take_merged() { return std::move(merged_); }

  private:
    static dvk_runtime::Task<void> pump(MessageStream<A> stream, MailboxSender tx) {
        while (auto mail = co_await stream()) {
            if (!co_await tx.async_send(std::move(mail->letter))) {
                co_return;
            }
        }
    }

    std::vector<dvk_runtime::JoinHandle<void>> pumps_;
    std::optional<MailboxReceiver> merged_;
};

// The stop path once the mailbox has ended: Stopping, on_stop, the actor's
// value released, then Stopped.
template <class A>
dvk_runtime::Task<void> stop_actor(std::optional<A>& actor, ActorContext<A>& ctx) {
    if (current_state(ctx) != ActorState::Stopping) {
        set_state(ctx, ActorState::Stopping);
    }
    if constexpr (HasOnStop<A>) {
        co_await actor->on_stop(ctx);
    }
    actor.reset();
    DVK_TRACE(generated_module<A>(), "Shutdown " + std::string(A::actor_name));
    set_state(ctx, ActorState::Stopped);
}

// Takes the next letter from the mailbox or a stream, choosing at random
// which one to look at first; nothing once the mailbox has ended.
dvk_runtime::Task<std::optional<LetterPtr>> next_letter(MailboxReceiver& mailbox,
                                                        std::optional<MailboxReceiver>& streams,
                                                        dvk_runtime::Coin& coin);

}  // namespace detail

// The task body of an actor with message streams: one message at a time in
// mailbox order, the cooperative stop, and the stop path that ends with
// Stopped.
template <ActorType A>
dvk_runtime::Task<void> run_actor(A actor_value, ActorContext<A> context,
                                  detail::MailboxReceiver receiver,
                                  std::vector<MessageStream<A>> stream_list) {
    detail::ActorCell<A> cell(std::move(actor_value), std::move(context));
    std::optional<detail::StreamSet<A>> streams;
    streams.emplace(cell.ctx->handle.executor(), std::move(stream_list));
    auto merged = streams->take_merged();
    dvk_runtime::Coin coin;

    for (;;) {
        // clang-tidy 14 takes a co_await inside a loop as unsequenced with
        // the release of the mailbox after the loop.
        // NOLINTNEXTLINE(bugprone-use-after-move)
        auto letter = co_await detail::next_letter(receiver, merged, coin);
        if (!letter) {
            break;
        }
        auto& current = **letter;
        if (current.in_place()) {
            current.handle_in_place(cell);
        } else {
            co_await current.task(cell);
        }
        letter.reset();
        detail::close_if_stopping(*cell.ctx, receiver);
    }

    co_await detail::stop_actor(cell.actor, *cell.ctx);
    merged.reset();
    streams.reset();
    cell.ctx.reset();
    // The mailbox ends here, not with the frame.
    { const auto ended = std::move(receiver); }
}

namespace detail {

// The record of an actor without message streams (ParkedCore).
template <ActorType A>
class ParkedActor final : public ParkedCore {
  public:
    ParkedActor(A value, ActorContext<A> context, MailboxReceiver receiver,
                dvk_runtime::detail::OwnTaskExecutor task_executor)
        : ParkedCore(std::move(receiver), std::move(task_executor)),
          cell_(std::move(value), std::move(context)) {}

    ParkedActor(const ParkedActor&) = delete;
    ParkedActor& operator=(const ParkedActor&) = delete;
    ParkedActor(ParkedActor&&) = delete;
    ParkedActor& operator=(ParkedActor&&) = delete;
    // An actor dropped unstopped (its handler threw, its runtime ended)
    // closes its mailbox before its state channel ends: whoever sees the
    // actor gone then finds its mailbox closed.
    ~ParkedActor() override { mailbox.reset(); }

    CellBase& cell() noexcept override { return cell_; }

    dvk_runtime::Task<void> stop() override {
        co_await stop_actor(cell_.actor, *cell_.ctx);
        cell_.ctx.reset();
    }

  private:
    ActorCell<A> cell_;
};

}  // namespace detail

template <ActorType A>
class ActorBuilder {
  public:
    explicit ActorBuilder(A actor)
        : actor_(std::move(actor)), options_(ActorOptions<A>::defaults()) {}
    ActorBuilder(A actor, ActorOptions<A> options)
        : actor_(std::move(actor)), options_(std::move(options)) {}

    // Starts the actor as a task of the runtime behind `executor` and returns
    // its Handle at once; the actor is Running from then on.
    // The actor and every task started on its Handle's executor share one
    // worker (see dvk_runtime::Runtime).
    Handle<A> spawn(const dvk_runtime::Executor& executor) && {
        const auto worker = dvk_runtime::detail::place(executor);
        auto channels = std::move(options_).into_channels(worker);
        start(worker, std::move(actor_), channels);
        return std::move(channels.handle);
    }

    // Creates the channels, then awaits `init(handle)` before any task of the
    // actor runs. `init` returns the actor value or an error; on an error no
    // actor runs, its mailbox closes, and the error is returned unchanged.
    template <class Init>
    static auto spawn_with_init(dvk_runtime::Executor executor, ActorOptions<A> options, Init init)
        -> dvk_runtime::Task<dvk_common::Result<
            Handle<A>, typename std::invoke_result_t<Init&, Handle<A>>::value_type::error_type>> {
        const auto worker = dvk_runtime::detail::place(executor);
        auto channels = std::move(options).into_channels(worker);
        auto initialised = co_await init(channels.handle);
        if (!initialised) {
            co_return dvk_common::unexpected(std::move(initialised).error());
        }
        auto handle = channels.handle;
        start(worker, std::move(*initialised), channels);
        co_return handle;
    }

    template <class Init>
    static auto spawn_async(dvk_runtime::Executor executor, ActorOptions<A> options, Init init) {
        return spawn_with_init(std::move(executor), std::move(options), std::move(init));
    }

  private:
    static void start(const dvk_runtime::Executor& executor, A actor, Channels<A>& channels) {
        if (channels.streams.empty()) {
            // The actor starts parked: its first message starts its first task.
            detail::park(std::make_shared<detail::ParkedActor<A>>(
                std::move(actor), std::move(channels.context), std::move(channels.mailbox).take(),
                dvk_runtime::detail::new_task_executor(executor)));
            return;
        }
        dvk_runtime::spawn(executor, run_actor<A>(std::move(actor), std::move(channels.context),
                                                  std::move(channels.mailbox).take(),
                                                  std::move(channels.streams)));
    }

    A actor_;
    ActorOptions<A> options_;
};

}  // namespace dvk_actors
