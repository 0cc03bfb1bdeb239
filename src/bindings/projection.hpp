// The projection classes.
#pragma once

#include "bindings/pyutil/ref.hpp"
#include "projection/configured_projection.hpp"
#include "projection/pca.hpp"

namespace korvane::py {

// Registers PcaProjection, RandomProjection, KernelPcaProjection and LaplacianEigenmap.
bool add_projection_types(PyObject* module);

// A new projection object holding (a copy sharing the state of) a pipeline's fitted projection.
PyObject* wrap_fitted_projection(const projection::ConfiguredProjection& fitted);

// The PcaProjection held by `object`, or nullptr when it is not one (no exception set).
const projection::PcaProjection* as_pca_projection(PyObject* object);

}  // namespace korvane::py
