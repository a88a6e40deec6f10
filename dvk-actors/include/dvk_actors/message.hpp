#pragma once

// How an actor type declares its messages, as the job core's Job does:
//
//     struct TriggerWork : dvk_actors::Ask<dvk_common::Result<void, ProducerError>> {};
//
//     class Job {
//       public:
//         static constexpr std::string_view actor_name = "Job";
//         static constexpr std::string_view module_path = "vantic_core_job::job";
//         using Messages = dvk_actors::Messages<TriggerWork>;
//         dvk_runtime::Task<TriggerWork::Result> handle(TriggerWork msg,
//                                                       dvk_actors::ActorContext<Job>& ctx);
//     };
//
// A message without reply derives from Tell instead, with a Result whose value
// is void: `struct Record : dvk_actors::Tell<> { std::string entry; };`.
//
// An Ask carries a one-shot reply channel and its sender awaits the handler's
// result; a Tell completes once queued and a failing handler is only logged.
// Every result's error type is ActorError or can be made from one, so that a
// failed delivery reaches the sender as its own module's error.
//
// Asks go one way only, down the pipeline: job manager -> scheduler ->
// scheduled job -> job -> source -> sink. An actor never asks one above it
// (it would wait on an actor that may be waiting on it), and a handler never
// asks its own actor. What has to travel the other way (a job that stopped,
// data a source's acquisition brought back) is sent by a task of its own that
// no actor waits on, or is a state the upper actor watches.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "dvk_actors/state.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/executor.hpp"
#include "dvk_runtime/mpsc.hpp"
#include "dvk_runtime/oneshot.hpp"
#include "dvk_runtime/watch.hpp"

namespace dvk_actors {

template <class R>
struct Ask {
    using Result = R;
    static constexpr bool with_reply = true;
};

template <class R = dvk_common::Result<void, ActorError>>
struct Tell {
    static_assert(std::is_void_v<typename R::value_type>, "a message without reply has no value");
    using Result = R;
    static constexpr bool with_reply = false;
};

template <class... Ms>
struct Messages {};

template <class M>
concept Message = requires {
    typename M::Result;
    { M::with_reply } -> std::convertible_to<bool>;
};

namespace detail {
template <class List, class M>
struct contains;
template <class... Ms, class M>
struct contains<Messages<Ms...>, M> : std::bool_constant<(std::is_same_v<Ms, M> || ...)> {};
}  // namespace detail

template <class A, class M>
concept Accepts = Message<M> && detail::contains<typename A::Messages, M>::value;

// A message in the mailbox, with the reply channel of an ask.
template <Message M>
struct Envelope {
    M message;
    std::optional<dvk_runtime::oneshot::Sender<typename M::Result>> reply;
};

// The framework's control message: the actor answers with a receiver of its state.
struct ShutdownRequest {
    dvk_runtime::oneshot::Sender<dvk_runtime::watch::Receiver<ActorState>> reply;
};

namespace detail {

// The place of M among the messages of the list, counted from 1: 0 is the
// framework's own shutdown request.
template <class List, class M>
struct message_index;
template <class M, class... Rest>
struct message_index<Messages<M, Rest...>, M> : std::integral_constant<std::uint8_t, 1> {};
template <class First, class... Rest, class M>
struct message_index<Messages<First, Rest...>, M>
    : std::integral_constant<std::uint8_t, 1 + message_index<Messages<Rest...>, M>::value> {};

class CellBase;
class ParkedCore;

// One message on its way to an actor, whatever the actor and the message:
// what every mailbox holds. Each mailbox of every actor is then the same
// channel of pointers, and what moves a letter along, wakes its actor and
// parks it again is one piece of machine code for every actor, not one per
// actor type and message: a trigger passes through half a dozen actors,
// whose own copies of that code did not fit the processor's instruction
// cache together. The letter knows its own message's handler; nothing else
// about it is typed.
class LetterBase {
  public:
    LetterBase(std::uint8_t index, bool in_place) noexcept : index_(index), in_place_(in_place) {}
    LetterBase(const LetterBase&) = delete;
    LetterBase& operator=(const LetterBase&) = delete;
    LetterBase(LetterBase&&) = delete;
    LetterBase& operator=(LetterBase&&) = delete;

    // Which message it carries: its place in the actor's list (message_index).
    [[nodiscard]] std::uint8_t index() const noexcept { return index_; }
    // Whether its handler runs where the actor stands, without a task.
    [[nodiscard]] bool in_place() const noexcept { return in_place_; }

    // Runs its handler on the actor of `cell` and delivers the result (only
    // for a letter in_place).
    virtual void handle_in_place(CellBase& cell) = 0;
    // Starts its handler as a task of `owner`'s own, with a completion that
    // delivers the result and goes on with `owner`'s mailbox.
    virtual void start(CellBase& cell, std::shared_ptr<ParkedCore> owner) = 0;
    // Its handler and the delivery of the result as one task, for an actor's
    // loop that awaits it; the letter must outlive the task.
    virtual dvk_runtime::Task<void> task(CellBase& cell) = 0;
    // Ends the letter and gives its memory back.
    virtual void destroy() noexcept = 0;

  protected:
    ~LetterBase() = default;

  private:
    std::uint8_t index_;
    bool in_place_;
};

struct LetterDeleter {
    void operator()(LetterBase* letter) const noexcept { letter->destroy(); }
};

// The owner of a letter, what a mailbox holds.
using LetterPtr = std::unique_ptr<LetterBase, LetterDeleter>;

// The letter of `envelope` for actor A (detail/letter.hpp).
template <class A, class M>
LetterPtr make_letter(Envelope<M> envelope);

// Every actor's mailbox: one channel type for all of them.
using MailboxSender = dvk_runtime::mpsc::Sender<LetterPtr>;
using MailboxReceiver = dvk_runtime::mpsc::Receiver<LetterPtr>;
using MailboxWeakSender = dvk_runtime::mpsc::WeakSender<LetterPtr>;

// A letter queued at once (true), refused by a closed mailbox (false), or
// waiting for a place in a full one: then the letter lives in that wait's
// frame, so that a send that finds a place keeps none in its own.
using Queued = std::variant<bool, dvk_runtime::Task<bool>>;
Queued queue(MailboxSender& sender, LetterPtr letter);

// Sends the framework's stop request through `sender` and gives the state
// receiver the actor answers with, or `own` when the request cannot be
// delivered or is left unanswered.
dvk_runtime::Task<dvk_runtime::watch::Receiver<ActorState>> shutdown_via(
    MailboxSender sender, dvk_runtime::watch::Receiver<ActorState> own);

}  // namespace detail

// One entry of the mailbox of actor type A, typed by the actor for what
// reads a mailbox itself (message streams, fakes in tests). A class (not an
// alias) so that naming it does not need A to be complete.
template <class A>
struct Mail {
    detail::LetterPtr letter;
};

// The envelope of a mail when it carries M, else none (detail/letter.hpp).
template <class M, class A>
Envelope<M>* envelope_if(Mail<A>& mail);

// The error of a message's result type that carries `error`.
template <Message M>
typename M::Result error_form(ActorError error) {
    using E = typename M::Result::error_type;
    if constexpr (std::is_same_v<E, ActorError>) {
        return dvk_common::unexpected(error);
    } else {
        static_assert(std::is_constructible_v<E, ActorError>,
                      "a message's error type must be constructible from ActorError");
        return dvk_common::unexpected(E(error));
    }
}

}  // namespace dvk_actors
