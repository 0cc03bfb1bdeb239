// The InMemoryStore and VectorStoreBridge classes.
#pragma once

#include "bindings/pyutil/ref.hpp"

namespace korvane::py {

bool add_vector_store_types(PyObject* module);

}  // namespace korvane::py
