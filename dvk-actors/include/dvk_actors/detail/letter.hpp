#pragma once

// The typed side of a letter: the message's envelope for one actor type, and
// what runs its handler on that actor. Everything that moves letters along is
// the same for every actor (detail/serve.hpp).

#include <concepts>
#include <memory>
#include <optional>
#include <utility>

#include "dvk_actors/context.hpp"
#include "dvk_actors/detail/serve.hpp"
#include "dvk_actors/message.hpp"
#include "dvk_common/error.hpp"
#include "dvk_runtime/detail/block_cache.hpp"
#include "dvk_runtime/spawn.hpp"
#include "dvk_tracing.hpp"

namespace dvk_actors {

// A handler that returns its result itself rather than as a task.
template <class A, class M>
concept HandlesInPlace = requires(A& actor, M message, ActorContext<A>& ctx) {
    { actor.handle(std::move(message), ctx) } -> std::same_as<typename M::Result>;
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

// The actor's value and its context, as its letters reach them.
template <class A>
class ActorCell final : public CellBase {
  public:
    ActorCell(A value, ActorContext<A> context) : actor(std::move(value)), ctx(std::move(context)) {
        this->context = &*ctx;
    }

    std::optional<A> actor;
    std::optional<ActorContext<A>> ctx;
};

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

// A letter of message M to actor A.
template <class A, class M>
// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor): destroy() ends it
class Letter final : public LetterBase {
  public:
    using Allocator = dvk_runtime::detail::CachedAllocator<Letter>;

    explicit Letter(Envelope<M> sealed)
        : LetterBase(message_index<typename A::Messages, M>::value, HandlesInPlace<A, M>),
          envelope(std::move(sealed)) {}
    Letter(const Letter&) = delete;
    Letter& operator=(const Letter&) = delete;
    Letter(Letter&&) = delete;
    Letter& operator=(Letter&&) = delete;

    void handle_in_place(CellBase& base) override {
        if constexpr (HandlesInPlace<A, M>) {
            auto& cell = static_cast<ActorCell<A>&>(base);
            deliver_result(envelope, cell.actor->handle(std::move(envelope.message), *cell.ctx));
        }
    }

    // The first letter of a wake-up whose handler is a task (a wake-up nearly
    // always brings one): its handler's task is the spawned task itself, and
    // its completion hands the result on and goes on with the mailbox, so
    // that no frame wraps the handler. As with a task, an exception that
    // escapes the handler is reported and ends the actor, its reply
    // unanswered. The letter ends once this call has returned, before the
    // handler runs: a handler that took its message by reference would read
    // freed memory.
    void start(CellBase& base, std::shared_ptr<ParkedCore> owner) override {
        if constexpr (!HandlesInPlace<A, M>) {
            using R = typename M::Result;
            static_assert(
                requires {
                    static_cast<dvk_runtime::Task<R> (A::*)(M, ActorContext<A>&)>(&A::handle);
                },
                "a handler takes its message by value");
            auto& cell = static_cast<ActorCell<A>&>(base);
            auto executor = owner->executor;
            auto task = cell.actor->handle(std::move(envelope.message), *cell.ctx);
            dvk_runtime::detail::spawn_then(
                executor, std::move(task),
                [owner = std::move(owner), reply = std::move(envelope.reply)](
                    dvk_runtime::detail::Outcome<R> outcome) mutable {
                    if (!outcome) {
                        dvk_runtime::detail::report_task_exception(outcome.error());
                        return;
                    }
                    deliver_result<M>(reply, std::move(*outcome));
                    reply.reset();  // gone before the next step, as in serve
                    serve_rest(std::move(owner));
                });
        }
    }

    dvk_runtime::Task<void> task(CellBase& base) override {
        auto& cell = static_cast<ActorCell<A>&>(base);
        if constexpr (HandlesInPlace<A, M>) {
            return in_place_as_task(cell);
        } else {
            return dispatch(*cell.actor, *cell.ctx, envelope);
        }
    }

    void destroy() noexcept override {
        Allocator allocator;
        this->~Letter();
        allocator.deallocate(this, 1);
    }

    Envelope<M> envelope;

  private:
    ~Letter() = default;

    dvk_runtime::Task<void> in_place_as_task(ActorCell<A>& cell) {
        handle_in_place(cell);
        co_return;
    }
};

template <class A, class M>
LetterPtr make_letter(Envelope<M> envelope) {
    typename Letter<A, M>::Allocator allocator;
    auto* memory = allocator.allocate(1);
    try {
        // The letter's owner ends it with destroy().
        // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
        return LetterPtr(new (memory) Letter<A, M>(std::move(envelope)));
    } catch (...) {
        allocator.deallocate(memory, 1);
        throw;
    }
}

}  // namespace detail

template <class M, class A>
Envelope<M>* envelope_if(Mail<A>& mail) {
    if (!mail.letter ||
        mail.letter->index() != detail::message_index<typename A::Messages, M>::value) {
        return nullptr;
    }
    return &static_cast<detail::Letter<A, M>&>(*mail.letter).envelope;
}

}  // namespace dvk_actors
