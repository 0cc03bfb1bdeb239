// Projecting a whole matrix into a float64 array, without a Python object per row.
#pragma once

#include "bindings/pyutil/ref.hpp"

#include <cstddef>
#include <functional>
#include <span>

#include "geometry/points.hpp"

namespace korvane::py {

struct ArrayProjector {
    std::size_t dimensionality;
    bool accepts_any_dimension;
    // Called from several threads at once; the projections are immutable, so that is safe.
    std::function<geometry::SphericalPoint(std::span<const double>)> project;
};

// The body of `project_array(embeddings, *, out=None, cartesian=False)`: rows of a 2-D float32
// or float64 buffer (any strides) are read a row at a time, checked finite, projected on the
// data-parallel pool with the interpreter lock released, and written into `out` (or a new
// (n, 3) float64 NumPy array) as (r, theta, phi) or, with cartesian=True, (x, y, z).
PyObject* project_array(const ArrayProjector& projector, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);

}  // namespace korvane::py
