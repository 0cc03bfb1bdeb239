// The extension module: one execution step registers every class and function in order.
#include "bindings/pyutil/ref.hpp"

#include "bindings/category_results.hpp"
#include "bindings/core_types.hpp"
#include "bindings/error_classes.hpp"
#include "bindings/feedback.hpp"
#include "bindings/meta_store.hpp"
#include "bindings/navigator.hpp"
#include "bindings/package_support.hpp"
#include "bindings/pipeline.hpp"
#include "bindings/projection.hpp"
#include "bindings/query_results.hpp"
#include "bindings/self_tune.hpp"
#include "bindings/pyutil/log_bridge.hpp"
#include "bindings/tuning.hpp"
#include "bindings/vector_store.hpp"
#include "bindings/viz.hpp"
#ifdef KORVANE_TEST_HOOKS
#include "bindings/testing/test_hooks.hpp"
#endif

namespace {

// Runs as the module's Py_mod_exec slot. The first adder that returns false makes it return -1,
// which fails the import and skips every later adder. The log bridge is installed before any class
// or function is added. The test hooks join only in builds that define KORVANE_TEST_HOOKS.
int exec_module(PyObject* module) {
    korvane::py::install_log_bridge();
    if (!korvane::py::add_core_types(module)) return -1;
    if (!korvane::py::add_projection_types(module)) return -1;
    if (!korvane::py::add_pipeline_type(module)) return -1;
    if (!korvane::py::add_query_result_types(module)) return -1;
    if (!korvane::py::add_category_result_types(module)) return -1;
    if (!korvane::py::add_navigator(module)) return -1;
    if (!korvane::py::add_viz_functions(module)) return -1;
    if (!korvane::py::add_tuning_functions(module)) return -1;
    if (!korvane::py::add_self_tune_function(module)) return -1;
    if (!korvane::py::add_meta_store_functions(module)) return -1;
    if (!korvane::py::add_meta_model_types(module)) return -1;
    if (!korvane::py::add_feedback_types(module)) return -1;
    if (!korvane::py::add_vector_store_types(module)) return -1;
    if (!korvane::py::add_package_support(module)) return -1;
    if (!korvane::py::add_error_classes(module)) return -1;
#ifdef KORVANE_TEST_HOOKS
    if (!korvane::py::add_test_hooks(module)) return -1;
#endif
    return 0;
}

// The exec slot runs exec_module. The module declares that it does not support subinterpreters and
// may run without the GIL on free-threaded builds. The zero entry ends the array.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// Multi-phase initialisation: nothing is created here, and every attribute comes from the exec
// slot.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "korvane",  // m_name
    "",         // m_doc
    0,          // m_size: no per-module state
    nullptr,    // m_methods: functions are added by the exec step, in registration order
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// PyModuleDef_Init only readies the definition; the import machinery creates the module and then
// runs the exec slot.
PyMODINIT_FUNC PyInit_korvane(void) { return PyModuleDef_Init(&kModule); }
