// Projecting a whole matrix into a float64 array, without a Python object per row.
//
// project_array(embeddings, *, out=None, cartesian=False): rows of a 2-D float32 or float64
// buffer (any strides) are read a row at a time, checked finite, projected on the data-parallel
// pool with the interpreter lock released, and written into `out` (or a new (n, 3) float64 NumPy
// array) as (r, theta, phi) or, with cartesian=True, (x, y, z). Every row is projected on its own,
// so the result is the same whatever the chunking.
#pragma once

#include "bindings/pyutil/ref.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bindings/embedding_args.hpp"
#include "bindings/pyutil/gil.hpp"
#include "common/norm.hpp"
#include "common/parallel.hpp"
#include "geometry/points.hpp"

namespace korvane::py {

// One call's converted arguments and held buffers.
class ArrayCall {
public:
    // Parses and checks the arguments; false with a Python exception set.
    bool begin(std::size_t dimensionality, bool accepts_any_dimension, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames);
    // The output array, or the first non-finite value as ValueError.
    PyObject* finish();

    std::size_t size() const noexcept { return n_; }
    std::size_t grain() const noexcept { return grain_; }
    std::optional<NonFinite>& failure(std::size_t chunk) noexcept { return failures_[chunk]; }

    // Row i in place when it is a contiguous, aligned float32 row; nullptr otherwise.
    const float* float_row(std::size_t i) const noexcept;
    // Row i as float64: in place when possible, else converted into `scratch` (d values).
    std::span<const double> double_row(std::size_t i, std::vector<double>& scratch) const noexcept;
    void write(std::size_t i, const geometry::SphericalPoint& position) const noexcept;

    std::size_t width() const noexcept { return d_; }

private:
    BufferHandle input_, output_;
    Ref out_object_;
    const char* in_base_ = nullptr;
    Py_ssize_t in_row_ = 0, in_column_ = 0;
    FloatKind kind_ = FloatKind::None;
    char* out_base_ = nullptr;
    Py_ssize_t out_row_ = 0, out_column_ = 0;
    std::size_t n_ = 0, d_ = 0, grain_ = 1;
    bool cartesian_ = false;
    std::vector<std::optional<NonFinite>> failures_;
};

// v·0 is 0 for every finite v and NaN otherwise: one vectorisable sum says whether a row needs
// scanning for its first non-finite value.
bool all_finite(std::span<const double> row) noexcept;

// The first non-finite value of row i (flat index i·d + j), if any.
template <class T>
std::optional<NonFinite> first_non_finite(std::span<const T> row, std::size_t i) noexcept {
    for (std::size_t j = 0; j < row.size(); ++j) {
        if (!std::isfinite(row[j])) return NonFinite{static_cast<double>(row[j]), i * row.size() + j};
    }
    return std::nullopt;
}

// Row i when its values are finite but its length overflows.
template <class T>
std::optional<NonFinite> overlong_row(std::span<const T> row, std::size_t i) noexcept {
    if (!length_overflows(row.data(), row.size())) return std::nullopt;
    return NonFinite{0.0, i * row.size(), true};
}

// Families that expose their magnitude pass get the finiteness check for free from its sum (a
// non-finite sum means a non-finite value or an overflow, told apart by a scan) and read float32
// rows without widening them first.
template <class P>
concept SplitMagnitude = requires(const P& p, std::span<const float> f, std::span<const double> d) {
    { P::squared_magnitude(f) } -> std::same_as<double>;
    { P::squared_magnitude(d) } -> std::same_as<double>;
    { p.project_from(f, 0.0) } -> std::same_as<geometry::SphericalPoint>;
    { p.project_from(d, 0.0) } -> std::same_as<geometry::SphericalPoint>;
};

template <class P>
bool project_row(const P& p, const ArrayCall& call, std::size_t i, std::vector<double>& scratch,
                 std::optional<NonFinite>& bad, geometry::SphericalPoint& position) {
    if constexpr (SplitMagnitude<P>) {
        const auto project_checked = [&](auto row) {
            const double squared = P::squared_magnitude(row);
            if (!std::isfinite(squared)) {
                if ((bad = first_non_finite(row, i))) return false;
                if ((bad = overlong_row(row, i))) return false;
            }
            position = p.project_from(row, squared);
            return true;
        };
        if (const float* f = call.float_row(i)) return project_checked(std::span<const float>(f, call.width()));
        return project_checked(call.double_row(i, scratch));
    } else {
        const std::span<const double> row = call.double_row(i, scratch);
        if (!all_finite(row) && (bad = first_non_finite(row, i))) return false;
        if ((bad = overlong_row(row, i))) return false;
        position = p.project(row);
        return true;
    }
}

template <class P>
PyObject* project_array(const P& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ArrayCall call;
    if (!call.begin(p.dimensionality(), P::accepts_any_dimension, args, nargs, kwnames)) return nullptr;
    without_gil([&] {
        parallel::for_each_chunk(call.size(), call.grain(), [&](std::size_t chunk, std::size_t begin, std::size_t end) {
            std::vector<double> scratch(call.width());
            geometry::SphericalPoint position;
            for (std::size_t i = begin; i < end; ++i) {
                if (!project_row(p, call, i, scratch, call.failure(chunk), position)) return;
                call.write(i, position);
            }
        });
    });
    return call.finish();
}

}  // namespace korvane::py
