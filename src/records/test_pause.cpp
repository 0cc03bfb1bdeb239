/*
 * Holds one process-wide hook in an atomic pointer; pause_at passes it the stage name, and does
 * nothing while none is set.
 */
#include "records/test_pause.hpp"

#include <atomic>

namespace korvane::records {
namespace {
std::atomic<PauseHook> g_hook{nullptr};
}

void set_pause_hook(PauseHook hook) noexcept { g_hook.store(hook, std::memory_order_release); }

void pause_at(const char* stage) noexcept {
    if (PauseHook hook = g_hook.load(std::memory_order_acquire)) hook(stage);
}

}  // namespace korvane::records
