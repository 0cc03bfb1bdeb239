/*
 * The fast paths take the lock without suspending; otherwise async_acquire rechecks under the
 * mutex and queues the coroutine until release grants it.
 */
#include "vector_store/rw_lock.hpp"

#include <vector>

namespace korvane::vector_store {

asio::awaitable<AsyncRwLock::SharedGuard> AsyncRwLock::lock_shared() {
    if (!try_acquire(false)) co_await async_acquire(false, asio::use_awaitable);
    co_return SharedGuard(this);
}

asio::awaitable<AsyncRwLock::UniqueGuard> AsyncRwLock::lock() {
    if (!try_acquire(true)) co_await async_acquire(true, asio::use_awaitable);
    co_return UniqueGuard(this);
}

void AsyncRwLock::release(bool exclusive) {
    std::vector<std::unique_ptr<WakerBase>> woken;
    {
        std::lock_guard lock(mutex_);
        if (exclusive)
            writer_ = false;
        else
            --readers_;
        // Grants from the front only: consecutive readers are admitted together, stopping at a
        // waiter that cannot be granted or right after a writer is granted; the wakers run once
        // the mutex is dropped.
        while (!waiters_.empty() && grantable(waiters_.front().exclusive)) {
            grant(waiters_.front().exclusive);
            woken.push_back(std::move(waiters_.front().waker));
            waiters_.pop_front();
            if (writer_) break;
        }
    }
    for (auto& waker : woken) waker->wake();
}

}  // namespace korvane::vector_store
