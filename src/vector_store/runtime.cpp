/*
 * Sizes and owns the worker pool: a request of 0 threads becomes the hardware concurrency, raised
 * to 2 when that reports 0 or 1, and destruction joins the pool.
 */
#include "vector_store/runtime.hpp"

#include <algorithm>
#include <thread>

namespace korvane::vector_store {
namespace {

std::size_t pick_threads(std::size_t requested) {
    if (requested > 0) return requested;
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(std::size_t threads) : threads_(pick_threads(threads)), pool_(threads_) {}

Runtime::~Runtime() { pool_.join(); }

}  // namespace korvane::vector_store
