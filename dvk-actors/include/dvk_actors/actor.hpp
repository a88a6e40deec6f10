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

// A handler that returns its result itself rather than as a task.
template <class A, class M>
concept HandlesInPlace = requires(A& actor, M message, ActorContext<A>& ctx) {
    { actor.handle(std::move(message), ctx) } -> std::same_as<typename M::Result>;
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
    return Mail<A>{Envelope<M>{std::move(message), std::nullopt}};
}

inline constexpr std::size_t default_mailbox_capacity = 10;

template <class A>
struct Channels {
    ActorContext<A> context;
    Handle<A> handle;
    dvk_runtime::mpsc::Receiver<Mail<A>> mailbox;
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
        auto [sender, receiver] = dvk_runtime::mpsc::channel<Mail<A>>(mailbox_capacity);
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
            ActorContext<A>{std::move(weak), std::move(state_tx), true, ActorState::Running},
            std::move(handle), std::move(receiver), std::move(streams)};
    }
};

// Logs the failure of a handler of a message without reply; the actor goes on.
template <class R>
void log_failed_message(const R& result) {
    if (!result.has_value()) {
        DVK_ERROR("dvk_actors::message", "Failed message processing",
                  {"errors", dvk_common::error_chain_text(result.error())});
    }
}

namespace detail {

// What becomes of a handler's result: the answer of an ask, a log line for
// a failed tell.
template <class M>
void deliver_result(std::optional<dvk_runtime::oneshot::Sender<typename M::Result>>& reply,
                    typename M::Result result) {
    if constexpr (M::with_reply) {
        // An asker that has gone away simply does not get the answer.
        (void)std::move(*reply).send(std::move(result));
    } else {
        log_failed_message(result);
    }
}

template <class M>
void deliver_result(Envelope<M>& envelope, typename M::Result result) {
    deliver_result<M>(envelope.reply, std::move(result));
}

template <class A, class M>
dvk_runtime::Task<void> dispatch(A& actor, ActorContext<A>& ctx, Envelope<M>& envelope) {
    deliver_result(envelope, co_await actor.handle(std::move(envelope.message), ctx));
}

// Whether the message is handled in place, its handler called where the
// actor stands; any other has its handler's task awaited or started.
template <class A, class Entry>
inline constexpr bool in_place = true;
template <class A, class M>
inline constexpr bool in_place<A, Envelope<M>> = HandlesInPlace<A, M>;

template <class A, class M>
void handle_in_place(A& actor, ActorContext<A>& ctx, Envelope<M>& envelope) {
    deliver_result(envelope, actor.handle(std::move(envelope.message), ctx));
}

template <class A>
void handle_in_place(A& /*actor*/, ActorContext<A>& ctx, ShutdownRequest& request) {
    request_shutdown(ctx);
    DVK_DEBUG("dvk_actors::shutdown", "registered shutdown");
    (void)std::move(request.reply).send(ctx.state_sender.subscribe());
}

// Handles the message in place and returns `handled` when its handling
// needs no task; otherwise returns what `with_task` makes of its envelope.
template <class A, class R, class WithTask>
R visit_mail(A& actor, ActorContext<A>& ctx, Mail<A>& mail, R handled, WithTask with_task) {
    return std::visit(
        [&](auto& entry) -> R {
            if constexpr (in_place<A, std::decay_t<decltype(entry)>>) {
                handle_in_place(actor, ctx, entry);
                return std::move(handled);
            } else {
                return with_task(entry);
            }
        },
        mail.content);
}

// Handles the message in place when its handling needs no task; otherwise
// hands back the task that runs its handler and delivers its result.
template <class A>
std::optional<dvk_runtime::Task<void>> dispatch_mail(A& actor, ActorContext<A>& ctx,
                                                     Mail<A>& mail) {
    return visit_mail(
        actor, ctx, mail, std::optional<dvk_runtime::Task<void>>(), [&](auto& envelope) {
            return std::optional<dvk_runtime::Task<void>>(dispatch(actor, ctx, envelope));
        });
}

// Feeds the streams into one channel, so that the loop can wait on the
// mailbox and on all streams at once without losing what either yields.
template <class A>
class StreamSet {
  public:
    StreamSet(const dvk_runtime::Executor& executor, std::vector<MessageStream<A>> streams) {
        if (streams.empty()) {
            return;
        }
        auto [tx, rx] = dvk_runtime::mpsc::channel<Mail<A>>(1);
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

    [[nodiscard]] bool active() const { return merged_.has_value(); }
    dvk_runtime::mpsc::Receiver<Mail<A>>& merged() { return *merged_; }
    void finish() { merged_.reset(); }

  private:
    static dvk_runtime::Task<void> pump(MessageStream<A> stream,
                                        dvk_runtime::mpsc::Sender<Mail<A>> tx) {
        while (auto mail = co_await stream()) {
            if (!co_await tx.async_send(std::move(*mail))) {
                co_return;
            }
        }
    }

    std::vector<dvk_runtime::JoinHandle<void>> pumps_;
    std::optional<dvk_runtime::mpsc::Receiver<Mail<A>>> merged_;
};

// After a message: a stop that is pending and now allowed closes the mailbox.
template <class A>
void close_if_stopping(ActorContext<A>& ctx, dvk_runtime::mpsc::Receiver<Mail<A>>& mailbox) {
    if (current_state(ctx) == ActorState::PendingShutdown && ctx.shutdown_allowed) {
        set_state(ctx, ActorState::Stopping);
        mailbox.close();
    }
}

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

// Takes the next message from the mailbox or a stream, choosing at random
// which one to look at first; nothing once the mailbox has ended.
template <class A>
dvk_runtime::Task<std::optional<Mail<A>>> next_mail(dvk_runtime::mpsc::Receiver<Mail<A>>& mailbox,
                                                    StreamSet<A>& streams,
                                                    dvk_runtime::Coin& coin) {
    while (streams.active()) {
        auto winner =
            co_await dvk_runtime::race(coin, mailbox.async_wait_ready(dvk_runtime::deferred),
                                       streams.merged().async_wait_ready(dvk_runtime::deferred));
        if (winner == 0) {
            co_return mailbox.try_receive();
        }
        if (auto mail = streams.merged().try_receive()) {
            co_return mail;
        }
        streams.finish();  // every stream has ended
    }
    // A message already waiting is taken without suspending the actor.
    if (auto mail = mailbox.try_receive()) {
        co_return mail;
    }
    co_return co_await mailbox.async_receive();
}

}  // namespace detail

// The task body of every actor: one message at a time in mailbox order, the
// cooperative stop, and the stop path that ends with Stopped.
template <ActorType A>
dvk_runtime::Task<void> run_actor(A actor_value, ActorContext<A> context,
                                  dvk_runtime::mpsc::Receiver<Mail<A>> receiver,
                                  std::vector<MessageStream<A>> stream_list) {
    std::optional<A> actor(std::move(actor_value));
    std::optional<ActorContext<A>> ctx(std::move(context));
    std::optional<dvk_runtime::mpsc::Receiver<Mail<A>>> mailbox(std::move(receiver));
    std::optional<detail::StreamSet<A>> streams;
    streams.emplace(ctx->handle.executor(), std::move(stream_list));
    dvk_runtime::Coin coin;

    for (;;) {
        // Without streams the mailbox is read here, so that an idle actor
        // parks one wait and no further coroutine frame.
        // Messages need only be movable, not assignable: a received mail is
        // moved into place.
        std::optional<Mail<A>> mail;
        const auto take = [&mail](std::optional<Mail<A>> got) {
            if (got) {
                mail.emplace(std::move(*got));
            }
        };
        if (streams->active()) {
            take(co_await detail::next_mail(*mailbox, *streams, coin));
        } else {
            take(mailbox->try_receive());
            if (!mail) {
                take(co_await mailbox->async_receive());
            }
        }
        if (!mail) {
            break;
        }
        if (auto task = detail::dispatch_mail(*actor, *ctx, *mail)) {
            co_await std::move(*task);
        }
        detail::close_if_stopping(*ctx, *mailbox);
    }

    co_await detail::stop_actor(actor, *ctx);
    streams.reset();
    ctx.reset();
    mailbox.reset();
}

namespace detail {

// An actor without message streams between two messages: no coroutine frame,
// only this record and one receive handler parked in its mailbox. A message
// whose handling never waits is handled by that receive handler itself; one
// whose handler is a task (or the mailbox's end) starts a task on the actor's
// own task context, which handles every message waiting and parks the actor
// again, or runs the stop path. Only that task or the parked handler holds
// the record, so when either is dropped (the runtime shutting down, a handler
// throwing) the actor's value, context and mailbox go with it, as a task's
// frame would.
template <ActorType A>
struct ParkedActor {
    ParkedActor(A value, ActorContext<A> context, dvk_runtime::mpsc::Receiver<Mail<A>> receiver,
                dvk_runtime::detail::OwnTaskExecutor task_executor)
        : actor(std::move(value)),
          ctx(std::move(context)),
          mailbox(std::move(receiver)),
          executor(std::move(task_executor)) {}

    std::optional<A> actor;
    std::optional<ActorContext<A>> ctx;
    std::optional<dvk_runtime::mpsc::Receiver<Mail<A>>> mailbox;
    dvk_runtime::detail::OwnTaskExecutor executor;
};

template <ActorType A>
void park(std::shared_ptr<ParkedActor<A>> parked);

// The completion of an actor's task: an exception that escaped it is
// reported; the actor ends with the task.
struct ReportEscaped {
    void operator()(const dvk_runtime::detail::Outcome<void>& outcome) const {
        if (!outcome) {
            dvk_runtime::detail::report_task_exception(outcome.error());
        }
    }
};

// After a message: a stop that is now due closes the mailbox, then the next
// message waiting, if any, is taken.
template <ActorType A>
std::optional<Mail<A>> take_next(ParkedActor<A>& cell) {
    close_if_stopping(*cell.ctx, *cell.mailbox);
    return cell.mailbox->try_receive();
}

// One message at a time in mailbox order until the mailbox is empty (the
// actor parks) or has ended (the stop path, ending with Stopped).
template <ActorType A>
dvk_runtime::Task<void> serve(std::shared_ptr<ParkedActor<A>> parked, std::optional<Mail<A>> mail) {
    auto& cell = *parked;
    while (mail) {
        if (auto task = dispatch_mail(*cell.actor, *cell.ctx, *mail)) {
            co_await std::move(*task);
        }
        mail.reset();
        // A message already waiting is taken without parking the actor.
        if (auto next = take_next(cell)) {
            mail.emplace(std::move(*next));
        } else {
            // The handler parked here is queued on this task's worker,
            // so it runs not before this task has let go of the actor.
            park(std::move(parked));
            co_return;
        }
    }

    co_await stop_actor(cell.actor, *cell.ctx);
    cell.ctx.reset();
    cell.mailbox.reset();
}

// Handles in place, in mailbox order, the messages from `mail` on whose
// handling needs no task, then parks the actor again; the first message whose
// handler is a task goes to `start` with the actor instead. The messages are
// taken in a loop, so a run of them does not deepen the stack. An exception
// that escapes a handler is reported while the message and the actor are
// still held, and ends the actor with its reply unanswered, as one that
// escapes a task does.
template <ActorType A, class Start>
void serve_in_place(std::shared_ptr<ParkedActor<A>> parked, std::optional<Mail<A>> mail,
                    Start start) {
    auto& cell = *parked;
    try {
        while (mail) {
            const bool handled =
                visit_mail(*cell.actor, *cell.ctx, *mail, true, [&](auto& envelope) {
                    start(std::move(parked), envelope);
                    return false;
                });
            if (!handled) {
                return;
            }
            mail.reset();
            if (auto next = take_next(cell)) {
                mail.emplace(std::move(*next));
            }
        }
        park(std::move(parked));
    } catch (...) {
        dvk_runtime::detail::report_task_exception(std::current_exception());
    }
}

// After the message that woke a parked actor: the messages that follow it
// are handled in place or go through serve (a task that loops over them, as
// this runs at the end of a task, where starting one more task per message
// would nest), or the actor parks again.
template <ActorType A>
void serve_rest(std::shared_ptr<ParkedActor<A>> parked) {
    auto next = take_next(*parked);
    serve_in_place(std::move(parked), std::move(next), [](auto owner, auto& envelope) {
        auto executor = owner->executor;
        dvk_runtime::detail::spawn_then(
            executor, serve<A>(std::move(owner), Mail<A>{std::move(envelope)}), ReportEscaped{});
    });
}

// The first message of a wake-up whose handler is a task (a wake-up nearly
// always brings one): its handler's task is the spawned task itself, and its
// completion hands the result on and goes on with the mailbox, so that no
// frame wraps the handler. As with a task, an exception that escapes the
// handler is reported and ends the actor, its reply unanswered.
template <ActorType A, class M>
void serve_woken(std::shared_ptr<ParkedActor<A>> parked, Envelope<M>& envelope) {
    using R = typename M::Result;
    auto executor = parked->executor;
    // The envelope stays in the woken mail, so that its message is moved once,
    // into the handler; the mail ends once this call has returned, before
    // the handler runs: a handler that took its message by reference would
    // read freed memory.
    static_assert(
        requires { static_cast<dvk_runtime::Task<R> (A::*)(M, ActorContext<A>&)>(&A::handle); },
        "a handler takes its message by value");
    auto task = parked->actor->handle(std::move(envelope.message), *parked->ctx);
    dvk_runtime::detail::spawn_then(
        executor, std::move(task),
        [parked = std::move(parked),
         reply = std::move(envelope.reply)](dvk_runtime::detail::Outcome<R> outcome) mutable {
            if (!outcome) {
                dvk_runtime::detail::report_task_exception(outcome.error());
                return;
            }
            deliver_result<M>(reply, std::move(*outcome));
            reply.reset();  // gone before the next step, as in serve
            serve_rest(std::move(parked));
        });
}

// What the parked receive handler got: messages, handled from here, or the
// mailbox's end, whose stop path runs as a task (on_stop may wait).
template <ActorType A>
void serve_detached(std::shared_ptr<ParkedActor<A>> parked, std::optional<Mail<A>> mail) {
    if (!mail) {
        auto executor = parked->executor;
        dvk_runtime::detail::spawn_then(executor, serve<A>(std::move(parked), std::nullopt),
                                        ReportEscaped{});
        return;
    }
    serve_in_place(std::move(parked), std::move(mail),
                   [](auto owner, auto& envelope) { serve_woken(std::move(owner), envelope); });
}

// The parked handler waits until a message can be taken and takes it only
// then: the mail goes from the mailbox straight to its handler, instead of
// travelling with the wake-up, and an idle actor's parked handler holds no
// room for one.
template <ActorType A>
void park(std::shared_ptr<ParkedActor<A>> parked) {
    auto& mailbox = *parked->mailbox;
    auto executor = parked->executor;
    mailbox.async_wait_ready(asio::bind_executor(
        std::move(executor),
        [parked = std::move(parked)](std::error_code /*never cancelled*/) mutable {
            // The actor is the mailbox's only receiver: what made it ready
            // is still there, a message or the mailbox's end.
            auto mail = parked->mailbox->try_receive();
            serve_detached<A>(std::move(parked), std::move(mail));
        }));
}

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
                std::move(actor), std::move(channels.context), std::move(channels.mailbox),
                dvk_runtime::detail::new_task_executor(executor)));
            return;
        }
        dvk_runtime::spawn(executor,
                           run_actor<A>(std::move(actor), std::move(channels.context),
                                        std::move(channels.mailbox), std::move(channels.streams)));
    }

    A actor_;
    ActorOptions<A> options_;
};

}  // namespace dvk_actors
