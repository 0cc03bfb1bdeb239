/*
 * Tests AsyncRwLock, which hands out shared and exclusive access to coroutines. Access comes
 * either as guards from lock()/lock_shared() or through async_acquire, which is paired with an
 * explicit release(). One test shows the order of service: readers share, a queued writer blocks
 * readers that arrive after it, and it is served once the earlier readers leave. The other spawns
 * many coroutines on the shared runtime and checks that writers never overlap anyone while readers
 * do overlap.
 */
#include "vector_store/rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "fixtures.hpp"

namespace korvane::vector_store {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::runtime;

// A wait of 100 ms is taken as long enough to tell a granted acquisition from one that is still
// queued.
bool completes_soon(std::future<void>& f) { return f.wait_for(100ms) == std::future_status::ready; }

TEST(AsyncRwLock, ReadersShareAndWritersWaitInArrivalOrder) {
    AsyncRwLock lock;
    auto first = run(lock.lock_shared());
    auto second = run(lock.lock_shared());  // readers share
    ASSERT_TRUE(first.owns_lock() && second.owns_lock());

    // Passing true requests exclusive access. With use_future, the grant shows up as a ready
    // future instead of a guard.
    std::future<void> writer = lock.async_acquire(true, asio::use_future);
    EXPECT_FALSE(completes_soon(writer));
    // A reader arriving behind a waiting writer queues too, so writers are not starved.
    std::future<void> late_reader = lock.async_acquire(false, asio::use_future);
    // Only readers hold the lock at this point, yet a shared try_acquire fails because a writer is
    // waiting ahead of it.
    EXPECT_FALSE(lock.try_acquire(false));

    first.reset();
    EXPECT_FALSE(completes_soon(writer));
    second.reset();
    // The writer is granted only after both earlier readers have dropped their guards.
    ASSERT_TRUE(completes_soon(writer));
    EXPECT_FALSE(completes_soon(late_reader));
    // An acquisition made through async_acquire has no guard, so it has to be released by hand in
    // the same mode.
    lock.release(true);
    ASSERT_TRUE(completes_soon(late_reader));
    lock.release(false);
    EXPECT_TRUE(lock.try_acquire(true));
    lock.release(true);
}

// Many coroutines interleave through timers inside their critical sections; a writer must never
// overlap anyone, and readers must actually overlap each other.
TEST(AsyncRwLock, ExcludesWritersUnderContention) {
    AsyncRwLock lock;
    std::atomic<int> readers{0}, writers{0}, max_readers{0}, violations{0}, done{0};
    constexpr int kTasks = 60;
    auto executor = runtime().executor();
    std::promise<void> all_done;
    for (int i = 0; i < kTasks; ++i) {
        asio::co_spawn(
            executor,
            [&, i]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                // Every fourth task, 15 of the 60, takes the lock exclusively, and the rest take
                // it shared.
                if (i % 4 == 0) {
                    auto guard = co_await lock.lock();
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
                    timer.expires_after(1ms);
                    co_await timer.async_wait(asio::use_awaitable);
                    writers.fetch_sub(1);
                } else {
                    auto guard = co_await lock.lock_shared();
                    const int now = readers.fetch_add(1) + 1;
                    int seen = max_readers.load();
                    // The compare-exchange loop raises max_readers to the current reader count
                    // without ever lowering it when another thread races.
                    while (now > seen && !max_readers.compare_exchange_weak(seen, now)) {
                    }
                    if (writers.load() != 0) ++violations;
                    timer.expires_after(2ms);
                    co_await timer.async_wait(asio::use_awaitable);
                    readers.fetch_sub(1);
                }
                // Only the task that brings the count to 60 fulfils the promise, so it is set
                // exactly once.
                if (done.fetch_add(1) + 1 == kTasks) all_done.set_value();
            },
            asio::detached);
    }
    // The 10-second bound turns a deadlock into a test failure instead of a hang.
    ASSERT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(violations.load(), 0);
    // A peak above 1 proves that shared holders really ran at the same time.
    EXPECT_GT(max_readers.load(), 1);
    EXPECT_TRUE(lock.try_acquire(true));  // everything was released
    lock.release(true);
}

}  // namespace
}  // namespace korvane::vector_store
