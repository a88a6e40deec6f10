#pragma once

// Building blocks of the waiting primitives (channels, watch): a type-erased,
// move-only completion handler that always resumes its waiter through the
// waiter's own executor, and a per-runtime registry that drops every handler
// still parked in a primitive when the runtime shuts down. Without the
// registry a task waiting on a channel it owns itself would keep its own frame
// alive for ever (frame -> channel -> parked handler -> frame).

#include <asio/associated_executor.hpp>
#include <asio/defer.hpp>
#include <asio/execution_context.hpp>
#include <asio/recycling_allocator.hpp>
#include <asio/system_executor.hpp>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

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
        impl_.reset(new (memory) Record(std::move(handler)));
    }

    [[nodiscard]] bool has_value() const noexcept { return impl_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }

    // The execution context the waiter runs in.
    [[nodiscard]] asio::execution_context* context() const noexcept {
        return impl_ ? impl_->context() : nullptr;
    }

    // Resumes the waiter later on its own executor, never inline, so that a
    // caller holding a lock cannot re-enter itself through the waiter. The
    // resumption is deferred: a worker of the waiter's runtime that completes
    // it runs it itself once its current handler is done, instead of waking
    // another worker; from any other thread it is posted as usual.
    void complete(Args... args) {
        // The record gives itself back before the resumption is queued.
        impl_.release()->defer(std::move(args)...);
    }

  private:
    struct Base {
        Base() = default;
        Base(const Base&) = delete;
        Base& operator=(const Base&) = delete;
        Base(Base&&) = delete;
        Base& operator=(Base&&) = delete;
        virtual void defer(Args... args) = 0;
        virtual asio::execution_context* context() const noexcept = 0;
        // Destroys the record and gives its memory back where it came from.
        virtual void destroy() noexcept = 0;

      protected:
        ~Base() = default;
    };

    struct Destroy {
        void operator()(Base* base) const noexcept { base->destroy(); }
    };

    // The records come from asio's per-thread recycling cache, so that a
    // waiter parked and completed on the runtime's workers costs no trip to
    // the heap once the cache is warm.
    template <class Handler>
    struct Impl final : Base {
        using Allocator = asio::recycling_allocator<Impl>;

        explicit Impl(Handler h) : handler(std::move(h)) {}
        Impl(const Impl&) = delete;
        Impl& operator=(const Impl&) = delete;
        Impl(Impl&&) = delete;
        Impl& operator=(Impl&&) = delete;
        ~Impl() = default;

        void defer(Args... args) override {
            auto executor = asio::get_associated_executor(handler);
            auto h = std::move(handler);
            destroy();  // `this` is gone from here on
            asio::defer(executor, [h = std::move(h),
                                   tuple = std::make_tuple(std::move(args)...)]() mutable {
                std::apply([&](auto&&... a) { std::move(h)(std::forward<decltype(a)>(a)...); },
                           std::move(tuple));
            });
        }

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

    void add(std::weak_ptr<WaiterOwner> owner) {
        std::lock_guard lock(mutex_);
        if (owners_.size() >= prune_at_) {
            std::erase_if(owners_, [](const auto& w) { return w.expired(); });
            prune_at_ = std::max<std::size_t>(64, owners_.size() * 2);
        }
        owners_.push_back(std::move(owner));
    }

  private:
    void shutdown() override {
        std::vector<std::weak_ptr<WaiterOwner>> owners;
        {
            std::lock_guard lock(mutex_);
            owners.swap(owners_);
        }
        for (auto& weak : owners) {
            if (auto owner = weak.lock()) {
                owner->drop_waiters();
            }
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<WaiterOwner>> owners_;
    std::size_t prune_at_ = 64;
};

// Registers `owner` with the registry of `context` once per context.
class RegistryMembership {
  public:
    void ensure(asio::execution_context* context, const std::shared_ptr<WaiterOwner>& owner) {
        if (context == nullptr) {
            return;
        }
        for (auto* known : contexts_) {
            if (known == context) {
                return;
            }
        }
        contexts_.push_back(context);
        asio::use_service<WaiterRegistry>(*context).add(owner);
    }

  private:
    std::vector<asio::execution_context*> contexts_;
};

}  // namespace dvk_runtime::detail
