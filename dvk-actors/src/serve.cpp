#include "dvk_actors/detail/serve.hpp"

#include <asio/bind_executor.hpp>
#include <exception>
#include <system_error>
#include <utility>

#include "dvk_actors/detail/letter.hpp"
#include "dvk_runtime/detail/block_cache.hpp"
#include "dvk_runtime/race.hpp"
#include "dvk_runtime/spawn.hpp"
#include "dvk_tracing.hpp"

namespace dvk_actors::detail {

namespace {

using dvk_runtime::Task;
using StateReceiver = dvk_runtime::watch::Receiver<ActorState>;

// The framework's own stop request: answered in place with a receiver of the
// actor's state, whatever the actor.
// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor): destroy() ends it
class ShutdownLetter final : public LetterBase {
  public:
    using Allocator = dvk_runtime::detail::CachedAllocator<ShutdownLetter>;

    explicit ShutdownLetter(ShutdownRequest sealed)
        : LetterBase(0, true), request(std::move(sealed)) {}
    ShutdownLetter(const ShutdownLetter&) = delete;
    ShutdownLetter& operator=(const ShutdownLetter&) = delete;
    ShutdownLetter(ShutdownLetter&&) = delete;
    ShutdownLetter& operator=(ShutdownLetter&&) = delete;

    static LetterPtr make(ShutdownRequest request) {
        Allocator allocator;
        auto* memory = allocator.allocate(1);
        try {
            // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): ended by destroy()
            return LetterPtr(new (memory) ShutdownLetter(std::move(request)));
        } catch (...) {
            allocator.deallocate(memory, 1);
            throw;
        }
    }

    void handle_in_place(CellBase& cell) override {
        auto& ctx = *cell.context;
        request_shutdown(ctx);
        DVK_DEBUG("dvk_actors::shutdown", "registered shutdown");
        (void)std::move(request.reply).send(ctx.state_sender.subscribe());
    }

    void start(CellBase& /*cell*/, std::shared_ptr<ParkedCore> /*owner*/) override {}

    Task<void> task(CellBase& cell) override {
        handle_in_place(cell);
        co_return;
    }

    void destroy() noexcept override {
        Allocator allocator;
        this->~ShutdownLetter();
        allocator.deallocate(this, 1);
    }

    ShutdownRequest request;

  private:
    ~ShutdownLetter() = default;
};

// After a letter: a stop that is now due closes the mailbox, then the next
// letter waiting, if any, is taken.
std::optional<LetterPtr> take_next(ParkedCore& core) {
    close_if_stopping(*core.cell().context, *core.mailbox);
    return core.mailbox->try_receive();
}

// One letter at a time in mailbox order until the mailbox is empty (the
// actor parks) or has ended (the stop path, ending with Stopped).
Task<void> serve(std::shared_ptr<ParkedCore> parked, std::optional<LetterPtr> letter) {
    auto& core = *parked;
    while (letter) {
        auto& current = **letter;
        if (current.in_place()) {
            current.handle_in_place(core.cell());
        } else {
            co_await current.task(core.cell());
        }
        letter.reset();
        // A letter already waiting is taken without parking the actor.
        if (auto next = take_next(core)) {
            letter.emplace(std::move(*next));
        } else {
            // The wait parked here is queued on this task's worker, so it
            // runs not before this task has let go of the actor.
            park(std::move(parked));
            co_return;
        }
    }

    co_await core.stop();
    core.mailbox.reset();
}

// How the first letter whose handler is a task goes on.
enum class Start : bool {
    // The letter woke the actor: its handler's task is spawned itself.
    Woken,
    // The letter follows a task's result at that task's end: a task that
    // loops over the letters takes it.
    Rest,
};

// Handles in place, in mailbox order, the letters from `letter` on whose
// handling needs no task, then parks the actor again; the first letter whose
// handler is a task starts as `how` says instead. The letters are taken in a
// loop, so a run of them does not deepen the stack. An exception that escapes
// a handler is reported while the letter and the actor are still held, and
// ends the actor with its reply unanswered, as one that escapes a task does.
void serve_in_place(std::shared_ptr<ParkedCore> parked, std::optional<LetterPtr> letter,
                    Start how) {
    auto& core = *parked;
    try {
        while (letter) {
            auto& current = **letter;
            if (!current.in_place()) {
                if (how == Start::Woken) {
                    current.start(core.cell(), std::move(parked));
                } else {
                    auto executor = core.executor;
                    dvk_runtime::detail::spawn_then(executor,
                                                    serve(std::move(parked), std::move(letter)),
                                                    dvk_runtime::detail::ReportEscaped{});
                }
                return;
            }
            current.handle_in_place(core.cell());
            letter.reset();
            if (auto next = take_next(core)) {
                letter.emplace(std::move(*next));
            }
        }
        park(std::move(parked));
    } catch (...) {
        dvk_runtime::detail::report_task_exception(std::current_exception());
    }
}

// What the parked wait found: a letter, handled from here, or the mailbox's
// end, whose stop path runs as a task (on_stop may wait).
void serve_detached(std::shared_ptr<ParkedCore> parked, std::optional<LetterPtr> letter) {
    if (!letter) {
        auto executor = parked->executor;
        dvk_runtime::detail::spawn_then(executor, serve(std::move(parked), std::nullopt),
                                        dvk_runtime::detail::ReportEscaped{});
        return;
    }
    serve_in_place(std::move(parked), std::move(letter), Start::Woken);
}

// The parked wait: it takes the letter only once one can be taken, so the
// letter goes from the mailbox straight to its handler instead of travelling
// with the wake-up, and an idle actor's wait holds no room for one.
struct Wake {
    std::shared_ptr<ParkedCore> parked;

    void operator()(std::error_code /*never cancelled*/) {
        // The actor is the mailbox's only receiver: what made it ready is
        // still there, a letter or the mailbox's end.
        auto letter = parked->mailbox->try_receive();
        serve_detached(std::move(parked), std::move(letter));
    }
};

// True when the letter could not be queued at once because the mailbox is
// closed, not merely full.
bool refused(const dvk_common::Result<void, dvk_runtime::mpsc::TrySendError>& offered) {
    return !offered && offered.error() == dvk_runtime::mpsc::TrySendError::Closed;
}

}  // namespace

void park(std::shared_ptr<ParkedCore> parked) {
    auto& mailbox = *parked->mailbox;
    const auto executor = parked->executor;
    mailbox.async_wait_ready(asio::bind_executor(executor, Wake{std::move(parked)}));
}

void serve_rest(std::shared_ptr<ParkedCore> parked) {
    auto next = take_next(*parked);
    serve_in_place(std::move(parked), std::move(next), Start::Rest);
}

void close_if_stopping(ContextBase& ctx, MailboxReceiver& mailbox) {
    if (current_state(ctx) == ActorState::PendingShutdown && ctx.shutdown_allowed) {
        set_state(ctx, ActorState::Stopping);
        mailbox.close();
    }
}

Queued queue(MailboxSender& sender, LetterPtr letter) {
    auto offered = sender.offer(letter);
    if (offered) {
        return true;
    }
    if (refused(offered)) {
        return false;
    }
    return sender.async_send(std::move(letter));
}

Task<std::optional<LetterPtr>> next_letter(MailboxReceiver& mailbox,
                                           std::optional<MailboxReceiver>& streams,
                                           dvk_runtime::Coin& coin) {
    while (streams) {
        auto winner =
            co_await dvk_runtime::race(coin, mailbox.async_wait_ready(dvk_runtime::deferred),
                                       streams->async_wait_ready(dvk_runtime::deferred));
        if (winner == 0) {
            co_return mailbox.try_receive();
        }
        if (auto letter = streams->try_receive()) {
            co_return letter;
        }
        streams.reset();  // every stream has ended
    }
    // A letter already waiting is taken without suspending the actor.
    if (auto letter = mailbox.try_receive()) {
        co_return letter;
    }
    co_return co_await mailbox.async_receive();
}

Task<StateReceiver> shutdown_via(MailboxSender sender, StateReceiver own) {
    auto [reply_tx, reply_rx] = dvk_runtime::oneshot::channel<StateReceiver>();
    if (co_await sender.async_send(ShutdownLetter::make(ShutdownRequest{std::move(reply_tx)}))) {
        if (auto receiver = co_await reply_rx.async_receive()) {
            co_return std::move(*receiver);
        }
    }
    co_return own;
}

}  // namespace dvk_actors::detail
