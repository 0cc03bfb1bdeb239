// The async runtime that drives store operations: a pool of worker threads running coroutines,
// with a blocking entry for synchronous callers.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace korvane::vector_store {

class Runtime {
public:
    // `threads` 0 picks the hardware concurrency (at least 2). Throws std::system_error when
    // the threads cannot be started.
    explicit Runtime(std::size_t threads = 0);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Joins the workers; no operation may still be running on them.
    ~Runtime();

    asio::any_io_executor executor() { return pool_.get_executor(); }
    std::size_t threads() const noexcept { return threads_; }

    // Runs `operation` on the workers and blocks the calling thread until it finishes. Must not
    // be called from a worker. Exceptions thrown by the operation are rethrown here.
    template <class T>
    T block_on(asio::awaitable<T> operation) {
        std::optional<T> out;
        auto done = asio::co_spawn(
            pool_.get_executor(),
            [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(operation)); },
            asio::use_future);
        done.get();
        return std::move(*out);
    }

private:
    std::size_t threads_;
    asio::thread_pool pool_;
};

// Runs `operation` to completion on the calling thread, with no worker involved: for stores
// whose operations must run on the thread that waits for them. Exceptions are rethrown here.
template <class T>
T run_here(asio::awaitable<T> operation) {
    asio::io_context context(1);
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(
        context, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(operation)); },
        [&](std::exception_ptr e) { failure = e; });
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace korvane::vector_store
