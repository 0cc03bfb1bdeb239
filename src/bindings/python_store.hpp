// Vector stores written in Python: any object whose methods upsert, search, list, count and
// set_payload take and return the dict shapes of korvane.stores.protocol, each method plain or
// async. Their operations run on the thread that awaits them (Runtime-free, see run_here), which
// takes the interpreter lock for each call into Python; coroutines are awaited on an event loop
// the store shares with every bridge over it.
#pragma once

#include "bindings/pyutil/ref.hpp"

#include <memory>

#include "vector_store/store.hpp"

namespace korvane::py {

// A store over `object`, waiting at most `timeout_seconds` for each awaitable it returns.
// nullptr with TypeError set when a method is missing or not callable; the message names them.
std::shared_ptr<vector_store::VectorStore> make_python_store(PyObject* object, double timeout_seconds);

// An interrupt (KeyboardInterrupt, SystemExit) that ended a store call on this thread is kept
// aside while the store's caller unwinds with an error value. Sets it as the current exception
// and returns true if there is one.
bool restore_store_interrupt();

}  // namespace korvane::py
