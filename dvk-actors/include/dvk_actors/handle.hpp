#pragma once

#include <asio/bind_executor.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "dvk_actors/actor_id.hpp"
#include "dvk_actors/message.hpp"
#include "dvk_actors/state.hpp"
#include "dvk_runtime/executor.hpp"
#include "dvk_runtime/mpsc.hpp"
#include "dvk_runtime/oneshot.hpp"
#include "dvk_runtime/watch.hpp"

namespace dvk_actors {

using StateReceiver = dvk_runtime::watch::Receiver<ActorState>;

template <class A>
class WeakHandle;

// What every handle of one actor shares, made once when the actor is
// spawned: a job keeps a dozen handles and watchers of its actors, and each
// carrying its own executor and state receiver would cost more than the
// actor itself.
struct ActorRecord {
    ActorRecord(ActorId id_, StateReceiver state_, dvk_runtime::detail::WorkerExecutor executor_)
        : id(std::move(id_)), state(std::move(state_)), executor(std::move(executor_)) {}

    ActorId id;
    // Positioned at the state the actor started in; never marked as seen.
    StateReceiver state;
    // The bare executor of the actor's worker: one word, where the
    // type-erased form takes seven.
    dvk_runtime::detail::WorkerExecutor executor;
    // Set as a stop is asked for, before the request is queued: a handler
    // that works through a long list (thousands of jobs to create) looks at
    // it between items, so that the stop waits for one item, not the list.
    mutable std::atomic<bool> stop_requested{false};
};

// The cloneable handle of an actor: a live sender of its mailbox and the
// actor's shared record (its id, a receiver of its published state, its
// runtime). The mailbox stays open while any handle exists; the actor's own
// context holds only a WeakHandle.
template <class A>
class Handle {
  public:
    Handle(detail::MailboxSender sender, std::shared_ptr<const ActorRecord> record)
        : sender_(std::move(sender)), record_(std::move(record)) {}

    [[nodiscard]] const ActorId& id() const noexcept { return record_->id; }

    // A new receiver of the actor's state, positioned at the state the actor
    // started in.
    [[nodiscard]] StateReceiver state_receiver() const { return record_->state; }

    // The state the actor publishes now.
    [[nodiscard]] ActorState state() const { return record_->state.borrow(); }

    // True while the mailbox is open: in Running, ShutdownPrevented and
    // PendingShutdown; false from Stopping on.
    [[nodiscard]] bool is_running() const { return !sender_.is_closed(); }
    [[nodiscard]] bool is_open() const { return is_running(); }

    // Messages waiting in the mailbox, and senders waiting for a place in
    // it; for diagnostics and tests.
    [[nodiscard]] std::size_t queued() const { return sender_.queued(); }
    [[nodiscard]] std::size_t waiting_senders() const { return sender_.waiting_senders(); }

    [[nodiscard]] WeakHandle<A> downgrade() const;

    // The runtime the actor runs on; timed sends spawn their tasks there.
    [[nodiscard]] dvk_runtime::Executor executor() const noexcept { return record_->executor; }

    // Queues the message, waiting while the mailbox is full. An ask then
    // waits for the answer and returns it unchanged; a tell succeeds once
    // queued. A closed mailbox gives FailedToSend, an ask whose reply channel
    // is released unanswered FailedMessageHandling, each in the message's own
    // error type.
    template <Message M>
    requires Accepts<A, M> dvk_runtime::Task<typename M::Result> send(M message)
    const {
        // The task gets its own sender so that it stays valid when this
        // handle is a temporary that is gone before the task resumes.
        return send_via<M>(sender_, std::move(message));
    }

    // `send` whose result (the answer, or the error form of a failed
    // delivery) goes through `map` before the caller gets it, inside the
    // send's own frame: a wrapper that converts an answer needs no
    // coroutine of its own.
    template <Message M, class F>
    requires Accepts<A, M> dvk_runtime::Task<std::invoke_result_t<F&, typename M::Result>>
    send_mapped(M message, F map)
    const { return send_via<M>(sender_, std::move(message), std::move(map)); }

    // What try_send gives for a message queued at once: for an ask, the
    // receiver of its answer.
    template <Message M>
    using TrySent =
        std::conditional_t<M::with_reply, dvk_runtime::oneshot::Receiver<typename M::Result>,
                           std::monostate>;

    // Queues the message at once, without a task, for a sender that waits
    // for the answer with a parked handler of its own (a periodic send):
    // Full when every place of the mailbox is taken (nothing is queued),
    // Closed once the mailbox has closed.
    template <Message M>
    requires Accepts<A, M> dvk_common::Result<TrySent<M>, dvk_runtime::mpsc::TrySendError> try_send(
        M message) {
        if constexpr (M::with_reply) {
            auto [reply_tx, reply_rx] = dvk_runtime::oneshot::channel<typename M::Result>();
            auto letter =
                detail::make_letter<A>(Envelope<M>{std::move(message), std::move(reply_tx)});
            auto offered = sender_.offer(letter);
            if (!offered) {
                return dvk_common::unexpected(offered.error());
            }
            return std::move(reply_rx);
        } else {
            auto letter = detail::make_letter<A>(Envelope<M>{std::move(message), std::nullopt});
            auto offered = sender_.offer(letter);
            if (!offered) {
                return dvk_common::unexpected(offered.error());
            }
            return std::monostate{};
        }
    }

    // `send` for a message declared with a reply.
    template <Message M>
    requires(Accepts<A, M>&& M::with_reply) dvk_runtime::Task<typename M::Result> ask(M message)
    const { return send(std::move(message)); }

    // Asks the actor to stop and gives a receiver of its state to wait on
    // (wait_until_stopped). Never fails: when the request cannot be delivered
    // or answered, the receiver is made from the handle's own.
    dvk_runtime::Task<StateReceiver> shutdown() const {
        record_->stop_requested.store(true, std::memory_order_relaxed);
        return detail::shutdown_via(sender_, record_->state);
    }

    // True once any handle has asked the actor to stop.
    [[nodiscard]] bool stop_requested() const noexcept {
        return record_->stop_requested.load(std::memory_order_relaxed);
    }

    [[nodiscard]] bool same_actor(const Handle& other) const noexcept {
        return sender_.same_channel(other.sender_);
    }

  private:
    template <class>
    friend class WeakHandle;

    // The result as it is.
    struct Unchanged {
        template <class R>
        R operator()(R result) const {
            return result;
        }
    };

    template <Message M, class F = Unchanged>
    static dvk_runtime::Task<std::invoke_result_t<F&, typename M::Result>> send_via(
        detail::MailboxSender sender, M message, F map = {}) {
        if constexpr (M::with_reply) {
            auto [reply_tx, reply_rx] = dvk_runtime::oneshot::channel<typename M::Result>();
            // Offered in place rather than in a coroutine of its own: a send
            // that finds a place in the mailbox costs no frame and no wait.
            auto queued = detail::queue(sender, detail::make_letter<A>(Envelope<M>{
                                                    std::move(message), std::move(reply_tx)}));
            if (!(queued.index() == 0 ? std::get<0>(queued)
                                      : co_await std::move(std::get<1>(queued)))) {
                co_return map(error_form<M>(ActorError::failed_to_send()));
            }
            // Waited for without the value, so that every ask waits through
            // the same code whatever its answer's type.
            co_await reply_rx.async_wait();
            auto reply = reply_rx.take();
            if (!reply) {
                co_return map(error_form<M>(ActorError::failed_message_handling()));
            }
            co_return map(std::move(*reply));
        } else {
            auto queued = detail::queue(
                sender, detail::make_letter<A>(Envelope<M>{std::move(message), std::nullopt}));
            if (!(queued.index() == 0 ? std::get<0>(queued)
                                      : co_await std::move(std::get<1>(queued)))) {
                co_return map(error_form<M>(ActorError::failed_to_send()));
            }
            co_return map(typename M::Result());
        }
    }

    detail::MailboxSender sender_;
    std::shared_ptr<const ActorRecord> record_;
};

// Debug text: Handle { id: ActorId("Job0"), state: Running }, the state read now.
template <class A>
std::string to_debug_string(const Handle<A>& handle) {
    return "Handle { id: " + to_debug_string(handle.id()) +
           ", state: " + std::string(to_string(handle.state())) + " }";
}

template <class A>
std::ostream& operator<<(std::ostream& out, const Handle<A>& handle) {
    return out << to_debug_string(handle);
}

// Reaches an actor without keeping its mailbox open.
template <class A>
class WeakHandle {
  public:
    WeakHandle(detail::MailboxWeakSender sender, std::shared_ptr<const ActorRecord> record)
        : sender_(std::move(sender)), record_(std::move(record)) {}

    // A Handle while a live sender of the mailbox remains, else nothing.
    [[nodiscard]] std::optional<Handle<A>> upgrade() const {
        if (auto sender = sender_.upgrade()) {
            return Handle<A>(std::move(*sender), record_);
        }
        return std::nullopt;
    }

    [[nodiscard]] const ActorId& id() const noexcept { return record_->id; }
    [[nodiscard]] StateReceiver state_receiver() const { return record_->state; }
    [[nodiscard]] dvk_runtime::Executor executor() const noexcept { return record_->executor; }
    [[nodiscard]] bool stop_requested() const noexcept {
        return record_->stop_requested.load(std::memory_order_relaxed);
    }

    // Sends through a sender upgraded for this send only; FailedToSend when
    // no live sender is left.
    template <Message M>
    requires Accepts<A, M> dvk_runtime::Task<typename M::Result> send(M message)
    const { return send_upgraded<M>(sender_, std::move(message)); }

  private:
    template <Message M>
    static dvk_runtime::Task<typename M::Result> send_upgraded(detail::MailboxWeakSender weak,
                                                               M message) {
        auto sender = weak.upgrade();
        if (!sender) {
            co_return error_form<M>(ActorError::failed_to_send());
        }
        // The upgraded sender lives only for this send.
        co_return co_await Handle<A>::template send_via<M>(std::move(*sender), std::move(message));
    }

    detail::MailboxWeakSender sender_;
    std::shared_ptr<const ActorRecord> record_;
};

template <class A>
WeakHandle<A> Handle<A>::downgrade() const {
    return WeakHandle<A>(sender_.downgrade(), record_);
}

// Completes when the state is Stopped or the actor's state channel has lost
// its sender (the actor's task ended, normally or not). Never fails.
dvk_runtime::Task<void> wait_until_stopped(StateReceiver state);

// Calls `on_stopped()` on the runtime behind `executor` once the state is
// Stopped or its channel has lost its sender, as wait_until_stopped would
// complete; it waits as a parked handler, without a task of its own, so that
// a watcher costs a few bytes instead of a task. Nothing is called when the
// runtime shuts down first.
template <class F>
void when_stopped(StateReceiver state, const dvk_runtime::Executor& executor, F on_stopped) {
    // Bound to the bare io_context of the executor's worker: a handler
    // parked for the whole life of an actor should not carry a type-erased
    // executor.
    state.async_wait_for(
        [](ActorState s) { return s == ActorState::Stopped; },
        asio::bind_executor(dvk_runtime::worker_of(executor).get_executor(),
                            [on_stopped = std::move(on_stopped)](
                                std::error_code error, std::optional<ActorState>) mutable {
                                if (!error) {
                                    std::move(on_stopped)();
                                }
                            }));
}

}  // namespace dvk_actors

// The letters that Handle's sends make come with the actor's context, whose
// definition needs this header's.
#include "dvk_actors/context.hpp"  // IWYU pragma: export
