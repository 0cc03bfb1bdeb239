// What the pure-Python package reads from the core instead of stating it again: the metadata
// keys of a record's projected position and the default pipeline configuration. Private names
// (`_POSITION_KEYS`, `_default_config`), so the public namespace keeps its registered order.
#pragma once

#include "bindings/pyutil/ref.hpp"

namespace korvane::py {

bool add_package_support(PyObject* module);

}  // namespace korvane::py
