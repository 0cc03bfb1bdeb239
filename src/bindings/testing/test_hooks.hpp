// Internal entry points for the test suite: the `_testhooks` attribute of the compiled module.
// Only a build with KORVANE_TEST_HOOKS=ON compiles them in (the test script's build does); a
// wheel never does, since some of them hold process-wide locks or pause store writes.
#pragma once

#include "bindings/pyutil/ref.hpp"

namespace korvane::py {

bool add_test_hooks(PyObject* module);

}  // namespace korvane::py
