// Forwards the core's structured log events to Python's `logging`.
#pragma once

namespace korvane::py {

// Installs the core's log sink. Events go to the logger named after their target ("::" becomes
// "."), with the event's fields as attributes of the record. No handler is installed: where the
// records end up is the host's choice.
void install_log_bridge();

#ifdef KORVANE_TEST_HOOKS
// For tests: a native thread takes the queue's lock and keeps it for `milliseconds`, as a
// thread queueing an event would; returns once the lock is held.
void hold_log_queue(unsigned milliseconds);
#endif

}  // namespace korvane::py
