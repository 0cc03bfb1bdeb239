// An asynchronous reader-writer lock for coroutines on an Asio executor.
//
// Asio has no such primitive, so this one queues waiting completion handlers: many readers or
// one writer hold it at a time, and a waiting coroutine is suspended, never blocking its thread.
// Requests are served first come, first served (a reader arriving behind a waiting writer waits
// too), so a steady stream of readers cannot starve a writer; consecutive waiting readers are
// admitted together. Woken handlers are posted to their own executor, never run inline.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace korvane::vector_store {

class AsyncRwLock {
public:
    // Holds the lock until destroyed or moved from; releases on every exit path.
    template <bool Exclusive>
    class Guard {
    public:
        Guard() noexcept = default;
        explicit Guard(AsyncRwLock* lock) noexcept : lock_(lock) {}
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                reset();
                lock_ = std::exchange(other.lock_, nullptr);
            }
            return *this;
        }
        ~Guard() { reset(); }
        bool owns_lock() const noexcept { return lock_ != nullptr; }
        void reset() noexcept {
            if (auto* lock = std::exchange(lock_, nullptr)) lock->release(Exclusive);
        }

    private:
        AsyncRwLock* lock_ = nullptr;
    };
    using SharedGuard = Guard<false>;
    using UniqueGuard = Guard<true>;

    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    asio::awaitable<SharedGuard> lock_shared();
    asio::awaitable<UniqueGuard> lock();

    // Completes (signature void()) once the lock is held; the caller must release it with
    // release(exclusive). Works with any completion token.
    template <class Token>
    auto async_acquire(bool exclusive, Token&& token) {
        return asio::async_initiate<Token, void()>(
            [this, exclusive](auto handler) {
                auto waker = std::make_unique<Waker<decltype(handler)>>(std::move(handler));
                std::unique_lock lock(mutex_);
                if (waiters_.empty() && grantable(exclusive)) {
                    grant(exclusive);
                    lock.unlock();
                    waker->wake();
                    return;
                }
                waiters_.push_back({exclusive, std::move(waker)});
            },
            token);
    }

    // Takes the lock at once if that needs no waiting.
    bool try_acquire(bool exclusive) {
        std::lock_guard lock(mutex_);
        if (!waiters_.empty() || !grantable(exclusive)) return false;
        grant(exclusive);
        return true;
    }

    void release(bool exclusive);

private:
    struct WakerBase {
        virtual ~WakerBase() = default;
        virtual void wake() = 0;
    };
    template <class Handler>
    struct Waker final : WakerBase {
        explicit Waker(Handler h) : handler(std::move(h)) {}
        void wake() override { asio::post(std::move(handler)); }
        Handler handler;
    };
    struct Waiter {
        bool exclusive = false;
        std::unique_ptr<WakerBase> waker;
    };

    bool grantable(bool exclusive) const noexcept { return !writer_ && (!exclusive || readers_ == 0); }
    void grant(bool exclusive) noexcept {
        if (exclusive)
            writer_ = true;
        else
            ++readers_;
    }

    std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> waiters_;
};

}  // namespace korvane::vector_store
