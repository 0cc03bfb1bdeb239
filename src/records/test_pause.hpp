// A point where tests can stop a file replacement half-way, to kill the process there.
#pragma once

namespace korvane::records {

// Called with "array_seen" (an append found an array-layout store and is about to migrate it,
// holding no lock), "temp_half_written" (half of the new content is in the temporary file),
// "temp_written" (all of it, flushed, not yet renamed) and "replaced" (renamed over the target).
using PauseHook = void (*)(const char* stage);

void set_pause_hook(PauseHook hook) noexcept;
void pause_at(const char* stage) noexcept;

}  // namespace korvane::records
