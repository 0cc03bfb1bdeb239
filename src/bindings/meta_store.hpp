// load_default_store and append_to_default_store: the meta-training record store.
#pragma once

#include "bindings/pyutil/ref.hpp"

namespace korvane::py {

bool add_meta_store_functions(PyObject* module);

}  // namespace korvane::py
