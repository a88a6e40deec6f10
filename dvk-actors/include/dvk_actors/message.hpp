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
#include <optional>
#include <type_traits>
#include <variant>

#include "dvk_actors/state.hpp"
#include "dvk_common/result.hpp"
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
template <class List>
struct MailVariant;
template <class... Ms>
struct MailVariant<Messages<Ms...>> {
    using type = std::variant<ShutdownRequest, Envelope<Ms>...>;
};
}  // namespace detail

// One entry of the mailbox of actor type A. A class (not an alias) so that
// naming it does not need A to be complete.
template <class A>
struct Mail {
    typename detail::MailVariant<typename A::Messages>::type content;
};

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
