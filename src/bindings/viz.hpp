// The two functions that write the interactive sphere page.
#pragma once

#include "bindings/pyutil/ref.hpp"

namespace korvane::py {

// Registers visualize and visualize_pipeline, in that order.
bool add_viz_functions(PyObject* module);

}  // namespace korvane::py
