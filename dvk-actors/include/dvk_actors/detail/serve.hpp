#pragma once

// The machinery that serves every actor's mailbox, the same for every actor:
// it parks an idle actor, wakes it when a letter can be taken, hands each
// letter to its handler one at a time in mailbox order and runs the stop path
// once the mailbox has ended. What is typed by the actor lives behind
// ParkedCore (its value, context and stop path) and behind each letter (its
// message's handler).

#include <memory>
#include <optional>

#include "dvk_actors/message.hpp"
#include "dvk_runtime/executor.hpp"
#include "dvk_runtime/mpsc.hpp"

namespace dvk_actors {
struct ContextBase;
}  // namespace dvk_actors

namespace dvk_actors::detail {

// An actor's value and context as its letters reach them; the actor's own
// ActorCell (detail/letter.hpp) is the only kind. The context's state part
// is reachable without the actor's type.
class CellBase {
  public:
    CellBase() = default;
    CellBase(const CellBase&) = delete;
    CellBase& operator=(const CellBase&) = delete;
    CellBase(CellBase&&) = delete;
    CellBase& operator=(CellBase&&) = delete;

    // The context's state part; set while the actor has a context, which it
    // has until its stop path has ended.
    ContextBase* context = nullptr;

  protected:
    ~CellBase() = default;
};

// An actor without message streams between two messages: no coroutine frame,
// only this record and one wait parked in its mailbox until a letter can be
// taken. A letter whose handler never waits is handled by that waiting
// handler itself; one whose handler is a task (or the mailbox's end) starts a
// task on the actor's own task context, which handles every letter waiting
// and parks the actor again, or runs the stop path. Only that task or the
// parked wait holds the record, so when either is dropped (the runtime
// shutting down, a handler throwing) the actor's value, context and mailbox
// go with it, as a task's frame would.
class ParkedCore {
  public:
    ParkedCore(MailboxReceiver receiver, dvk_runtime::detail::OwnTaskExecutor task_executor)
        : mailbox(std::move(receiver)), executor(std::move(task_executor)) {}
    ParkedCore(const ParkedCore&) = delete;
    ParkedCore& operator=(const ParkedCore&) = delete;
    ParkedCore(ParkedCore&&) = delete;
    ParkedCore& operator=(ParkedCore&&) = delete;
    virtual ~ParkedCore() = default;

    // The actor's value and context.
    virtual CellBase& cell() noexcept = 0;
    // The stop path once the mailbox has ended: Stopping, on_stop, the
    // actor's value released, then Stopped, and the context released.
    virtual dvk_runtime::Task<void> stop() = 0;

    std::optional<MailboxReceiver> mailbox;
    dvk_runtime::detail::OwnTaskExecutor executor;
};

// Parks the actor until a letter can be taken from its mailbox or the
// mailbox has ended.
void park(std::shared_ptr<ParkedCore> parked);

// After the letter whose handler's task has just delivered its result: the
// letters that follow are handled in place or go through a task that loops
// over them (this runs at the end of a task, where starting one more task per
// letter would nest), or the actor parks again.
void serve_rest(std::shared_ptr<ParkedCore> parked);

// After a letter: a stop that is pending and now allowed closes the mailbox.
void close_if_stopping(ContextBase& ctx, MailboxReceiver& mailbox);

}  // namespace dvk_actors::detail
