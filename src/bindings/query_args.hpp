// Argument checks the query methods of Pipeline and VectorStoreBridge share. Each returns false
// with the Python exception set.
#pragma once

#include "bindings/pyutil/ref.hpp"

#include <cstddef>

#include "pipeline/query.hpp"

namespace korvane::py {

// An unsigned count; absent keeps `out`.
bool read_count(PyObject* object, const char* function, const char* arg, std::size_t& out);

// Refuses, naming the argument, a request that would give no meaningful answer or not finish over
// `items` items.
bool check_bounds(const char* function, const pipeline::PipelineQuery& request, std::size_t items);

}  // namespace korvane::py
