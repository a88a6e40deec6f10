#pragma once

// Building blocks of the waiting primitives (channels, watch): a type-erased,
// move-only completion handler that always resumes its waiter through the
// waiter's own executor, and a per-runtime registry that drops every handler
// still parked in a primitive when the runtime shuts down. Without the
// registry a task waiting on a channel it owns itself would keep its own frame
// alive for ever (frame -> channel -> parked handler -> frame).

#include <algorithm>
#include <array>
#include <asio/associated_executor.hpp>
#include <asio/defer.hpp>
#include <asio/execution_context.hpp>
#include <asio/system_executor.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "dvk_runtime/detail/block_cache.hpp"
#include "dvk_runtime/detail/word_mutex.hpp"
#include "dvk_runtime/executor.hpp"

namespace dvk_runtime::detail {

template <class... Args>
class Completion {
  public:
    Completion() = default;

    template <class Handler>
    explicit Completion(Handler handler) {
        using Record = Impl<std::decay_t<Handler>>;
        typename Record::Allocator allocator;
        auto* memory = allocator.allocate(1);
        // The record is owned by impl_ from here on; its deleter gives the
        // memory back to the cache it came from.
        // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
        impl_.reset(new (memory) Record(std::move(handler)));
    }

    [[nodiscard]] bool has_value() const noexcept { return impl_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }

    // The execution context the waiter runs in.
    [[nodiscard]] asio::execution_context* context() const noexcept {
        return impl_ ? impl_->context() : nullptr;
    }

    // Resumes the waiter later on its own executor, never inline, so that a
    // caller holding a lock cannot re-enter itself through the waiter. A
    // worker of the waiter's runtime that completes the waiter of one of its
    // own tasks lists the record itself, values and all, in its own list of
    // work (see WorkerQueue): it runs once the current handler is done,
    // without another record, a type-erased hand-over or a wake-up of
    // another worker; from any other thread it is deferred through the
    // waiter's executor as usual. The values are taken by reference and moved
    // once, into the record.
    void complete(Args&&... args) { impl_.release()->complete(std::move(args)...); }

  private:
    struct Base : WorkerQueue::Item {
        Base() = default;
        Base(const Base&) = delete;
        Base& operator=(const Base&) = delete;
        Base(Base&&) = delete;
        Base& operator=(Base&&) = delete;
        // Takes the record over: it ends once the waiter is resumed.
        virtual void complete(Args&&... args) = 0;
        virtual asio::execution_context* context() const noexcept = 0;
        // Destroys the record and gives its memory back where it came from.
        virtual void destroy() noexcept = 0;

      protected:
        ~Base() = default;
    };

    struct Destroy {
        void operator()(Base* base) const noexcept { base->destroy(); }
    };

    // The records come from the per-thread block cache, so that a waiter
    // parked and completed on the runtime's workers costs no trip to the heap
    // once the cache is warm. Not from asio's recycling cache: that hands out
    // any cached block large enough, and a waiter parked for an actor's whole
    // idle time would then keep a block sized for a larger one.
    // Its destructor is private: only destroy() ends a record.
    template <class Handler>
    // NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor)
    struct Impl final : Base {
        using Allocator = CachedAllocator<Impl>;

        explicit Impl(Handler h) : handler(std::move(h)) {}
        Impl(const Impl&) = delete;
        Impl& operator=(const Impl&) = delete;
        Impl(Impl&&) = delete;
        Impl& operator=(Impl&&) = delete;

        void complete(Args&&... args) override {
            const auto executor = asio::get_associated_executor(handler);
            if (const auto* task = task_executor_of(executor)) {
                if (auto* list = WorkerQueue::of_this_thread(task->inner().context())) {
                    values.emplace(std::move(args)...);
                    list->push(this);
                    return;
                }
            }
            auto h = std::move(handler);
            destroy();  // `this` is gone from here on
            auto resume = [h = std::move(h),
                           tuple = std::make_tuple(std::move(args)...)]() mutable {
                std::apply([&](auto&&... a) { std::move(h)(std::forward<decltype(a)>(a)...); },
                           std::move(tuple));
            };
            asio::defer(executor, std::move(resume));
        }

        // Listed by complete(): resumes the waiter as work of its task.
        void run() override {
            const auto executor = asio::get_associated_executor(handler);
            auto h = std::move(handler);
            auto tuple = std::move(*values);
            destroy();  // `this` is gone from here on
            run_as_task(task_executor_of(executor)->state(), [&] {
                std::apply([&](auto&&... a) { std::move(h)(std::forward<decltype(a)>(a)...); },
                           std::move(tuple));
            });
        }

        void drop() noexcept override { destroy(); }

        asio::execution_context* context() const noexcept override {
            auto executor = asio::get_associated_executor(handler);
            if constexpr (std::is_same_v<decltype(executor), asio::system_executor>) {
                return nullptr;
            } else {
                return &asio::query(executor, asio::execution::context);
            }
        }

        void destroy() noexcept override {
            Allocator allocator;
            this->~Impl();
            allocator.deallocate(this, 1);
        }

        Handler handler;
        // The values the waiter is resumed with, once it is listed.
        std::optional<std::tuple<Args...>> values;

      private:
        // Only destroy() ends a record: its memory is not the heap's.
        ~Impl() = default;
    };

    std::unique_ptr<Base, Destroy> impl_;
};

// A primitive that can park waiters.
class WaiterOwner {
  public:
    WaiterOwner() = default;
    WaiterOwner(const WaiterOwner&) = delete;
    WaiterOwner& operator=(const WaiterOwner&) = delete;
    WaiterOwner(WaiterOwner&&) = delete;
    WaiterOwner& operator=(WaiterOwner&&) = delete;
    virtual ~WaiterOwner() = default;
    // Destroys every parked handler without resuming it.
    virtual void drop_waiters() noexcept = 0;
};

class WaiterRegistry final : public asio::execution_context::service {
  public:
    using key_type = WaiterRegistry;
    static inline asio::execution_context::id id;  // NOLINT(cert-err58-cpp): cannot throw

    explicit WaiterRegistry(asio::execution_context& context) : service(context) {}
    WaiterRegistry(const WaiterRegistry&) = delete;
    WaiterRegistry& operator=(const WaiterRegistry&) = delete;
    WaiterRegistry(WaiterRegistry&&) = delete;
    WaiterRegistry& operator=(WaiterRegistry&&) = delete;
    // A later registry may get the address of this one: the threads' cached
    // look-ups must not find it.
    ~WaiterRegistry() override { generation().fetch_add(1, std::memory_order_acq_rel); }

    // Every channel registers here once, from whichever thread first parks a
    // waiter in it. The list is split in shards, each thread keeping to one,
    // so that registering takes a lock no other worker is likely to hold.
    // An expired entry still holds the whole block of a channel made with
    // make_shared (the weak count keeps it), and a reply channel registers
    // for nearly every ask: the dead are dropped once they could make up a
    // quarter of the live, which keeps that memory small beside what lives
    // and still costs a few checks per registration.
    //
    // A reply channel lives for one ask, so the one registered last has
    // mostly ended by the time the next registers: the dead at the end of
    // the list go at once, which gives their blocks back for the next asks
    // instead of holding them until the next pruning.
    void add(std::weak_ptr<WaiterOwner> owner) {
        auto& shard = shards_[shard_of_this_thread()];
        std::lock_guard lock(shard.mutex);
        while (!shard.owners.empty() && shard.owners.back().expired()) {
            shard.owners.pop_back();
        }
        if (shard.owners.size() >= shard.prune_at) {
            std::erase_if(shard.owners, [](const auto& w) { return w.expired(); });
            shard.prune_at =
                shard.owners.size() + std::max<std::size_t>(64, shard.owners.size() / 4);
        }
        shard.owners.push_back(std::move(owner));
    }

    // Entries held now, the ended not yet dropped among them; for tests.
    [[nodiscard]] std::size_t entries() {
        std::size_t count = 0;
        for (auto& shard : shards_) {
            std::lock_guard lock(shard.mutex);
            count += shard.owners.size();
        }
        return count;
    }

    // The registry of `context`, looked up once per thread and context (the
    // look-up takes the context's service lock) until any registry ends.
    static WaiterRegistry& of(asio::execution_context& context) {
        thread_local asio::execution_context* cached_context = nullptr;
        thread_local WaiterRegistry* cached = nullptr;
        thread_local std::uint64_t cached_generation = 0;
        const auto now = generation().load(std::memory_order_acquire);
        if (cached_context != &context || cached_generation != now) {
            cached = &asio::use_service<WaiterRegistry>(context);
            cached_context = &context;
            cached_generation = now;
        }
        return *cached;
    }

  private:
    static constexpr std::size_t shard_count = 16;

    static std::atomic<std::uint64_t>& generation() {
        static std::atomic<std::uint64_t> ended{0};
        return ended;
    }

    struct Shard {
        // Taken on nearly every ask, by one thread nearly always: one word
        // and one atomic operation each way.
        WordMutex mutex;
        std::vector<std::weak_ptr<WaiterOwner>> owners;
        std::size_t prune_at = 64;
    };

    static std::size_t shard_of_this_thread() {
        static std::atomic<std::size_t> next{0};
        thread_local const std::size_t shard =
            next.fetch_add(1, std::memory_order_relaxed) % shard_count;
        return shard;
    }

    void shutdown() override {
        for (auto& shard : shards_) {
            std::vector<std::weak_ptr<WaiterOwner>> owners;
            {
                std::lock_guard lock(shard.mutex);
                owners.swap(shard.owners);
            }
            for (auto& weak : owners) {
                if (auto owner = weak.lock()) {
                    owner->drop_waiters();
                }
            }
        }
    }

    std::array<Shard, shard_count> shards_;
};

// Registers `owner` with the registry of `context` once per context. A
// primitive nearly always serves one runtime: that one is held in place.
class RegistryMembership {
  public:
    void ensure(asio::execution_context* context, const std::shared_ptr<WaiterOwner>& owner) {
        if (context == nullptr || context == first_) {
            return;
        }
        if (first_ == nullptr) {
            first_ = context;
        } else {
            if (!others_) {
                others_ = std::make_unique<std::vector<asio::execution_context*>>();
            }
            for (auto* known : *others_) {
                if (known == context) {
                    return;
                }
            }
            others_->push_back(context);
        }
        WaiterRegistry::of(*context).add(owner);
    }

  private:
    asio::execution_context* first_ = nullptr;
    // Every mailbox and state channel has one of these: the rare others
    // cost a pointer until there are any.
    std::unique_ptr<std::vector<asio::execution_context*>> others_;
};

}  // namespace dvk_runtime::detail
