// run_self_tune: the corpus self-tuning loop with the synthetic embedder.
#pragma once

#include "bindings/pyutil/ref.hpp"

namespace korvane::py {

bool add_self_tune_function(PyObject* module);

}  // namespace korvane::py
