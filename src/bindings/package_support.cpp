/*
 * Publishes two private module attributes for the pure-Python package: the three position metadata
 * keys as a tuple, and a no-argument function that converts a default-constructed PipelineConfig
 * into a dict. Both are added with PyModule_AddObjectRef, so the module holds its own references
 * and each Ref still drops the one made here.
 */
#include "bindings/package_support.hpp"

#include "bindings/pyutil/errors.hpp"
#include "bindings/pyutil/json_convert.hpp"
#include "config/pipeline_config.hpp"
#include "vector_store/bridge.hpp"

namespace korvane::py {
namespace {

PyObject* default_config(PyObject*, PyObject*) {
    return guarded([] { return from_json_value(config::to_value(config::PipelineConfig{})); });
}

PyMethodDef kDefaultConfig = {"_default_config", default_config, METH_NOARGS,
                              "_default_config()\n--\n\nThe default pipeline configuration as a dict."};

}  // namespace

bool add_package_support(PyObject* module) {
    namespace vs = vector_store;
    // "(sss)" builds a three-tuple in radius, theta, phi order; if building it fails, nothing is
    // added and false is returned with the Python error set.
    Ref keys = Ref::steal(Py_BuildValue("(sss)", vs::kRadiusKey, vs::kThetaKey, vs::kPhiKey));
    if (!keys || PyModule_AddObjectRef(module, "_POSITION_KEYS", keys.get()) < 0) return false;
    // No self object is bound to the function, so `_default_config()` is called with no arguments
    // at all, as METH_NOARGS requires.
    Ref function = Ref::steal(PyCFunction_NewEx(&kDefaultConfig, nullptr, nullptr));
    return function && PyModule_AddObjectRef(module, "_default_config", function.get()) == 0;
}

}  // namespace korvane::py
