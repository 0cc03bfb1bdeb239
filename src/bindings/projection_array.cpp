/*
 * Checks and adapts the arrays for project_array(). begin() parses the arguments and takes a
 * read-only buffer on the 2-D float32 or float64 embeddings. It also takes a writable buffer on an
 * (n, 3) float64 output, either the caller's out array or a new one, and records base pointers and
 * byte strides for both. Between begin() and finish(), rows are read through float_row() or
 * double_row() and points are stored with write(). failures_ holds one slot per chunk of grain_
 * rows, and finish() turns the first filled slot into a Python exception or returns the output
 * array.
 */
#include "bindings/projection_array.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "bindings/pyutil/args.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "common/number_format.hpp"
#include "geometry/conversions.hpp"

namespace korvane::py {
namespace {

// Order fixes the indices used in begin(): a[0] is embeddings, a[1] out, a[2] cartesian.
constexpr std::array<Param, 3> kParams{required("embeddings"), keyword("out"), keyword("cartesian")};

// Rows per task: about 256 KiB of float64 input. It only balances the work: no result depends on it.
std::size_t rows_per_task(std::size_t d) {
    // 2^15 doubles is 256 KiB. For d = 128 this gives 256 rows, for d = 4096 the floor of 16
    // applies, and d = 0 counts as 1 so the division is defined.
    return std::max<std::size_t>(16, (std::size_t{1} << 15) / std::max<std::size_t>(d, 1));
}

std::string shape_message(std::size_t n) {
    return "project_array() argument 'out' must be a writable float64 array of shape (" + std::to_string(n) +
           ", 3)";
}

// A new (n, 3) float64 NumPy array.
PyObject* new_output(std::size_t n) {
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return nullptr;
    // The "((nn)s)" format passes the shape tuple (n, 3) and the dtype string. numpy.empty leaves
    // the contents uninitialised, so every row must be written.
    return PyObject_CallMethod(numpy.get(), "empty", "((nn)s)", static_cast<Py_ssize_t>(n), Py_ssize_t{3}, "float64");
}

bool aligned(const void* p, std::size_t alignment) noexcept {
    return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

}  // namespace

// Multiplying by zero gives 0 for finite values but NaN for NaN or ±Inf, and NaN survives
// addition, so the sum is 0 only when every element is finite. An empty row yields true. With d =
// 6, the four-wide loop covers elements 0–3 and the tail covers 4–5.
bool all_finite(std::span<const double> row) noexcept {
    const double* v = row.data();
    const std::size_t d = row.size();
    double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0;
    std::size_t j = 0;
    for (; j + 4 <= d; j += 4) {
        p0 += v[j] * 0.0;
        p1 += v[j + 1] * 0.0;
        p2 += v[j + 2] * 0.0;
        p3 += v[j + 3] * 0.0;
    }
    for (; j < d; ++j) p0 += v[j] * 0.0;
    return (p0 + p1) + (p2 + p3) == 0.0;
}

bool ArrayCall::begin(std::size_t dimensionality, bool accepts_any_dimension, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) {
    Args<3> a;
    if (!parse_args("project_array", kParams, args, nargs, kwnames, a)) return false;
    // When cartesian is not given, cartesian_ keeps its existing value.
    if (a.given(2) && !to_bool(a[2], "project_array", "cartesian", cartesian_)) return false;

    // PyBUF_RECORDS_RO requests format and strides, so read-only and non-contiguous arrays are
    // accepted. Any buffer error is replaced by one uniform TypeError.
    if (PyObject_GetBuffer(a[0], input_.acquire_slot(), PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();
        raise_type_error("project_array() argument 'embeddings' must be a 2-D float32 or float64 array, not " +
                         type_name(a[0]));
        return false;
    }
    input_.mark_held();
    const Py_buffer& in = input_.view();
    kind_ = float_kind(in);
    if (kind_ == FloatKind::None || in.ndim != 2) {
        raise_type_error("project_array() argument 'embeddings' must be a 2-D float32 or float64 array");
        return false;
    }
    n_ = static_cast<std::size_t>(in.shape[0]);
    d_ = static_cast<std::size_t>(in.shape[1]);
    // With zero rows the width is not checked, so a (0, k) array passes for any k.
    if (n_ > 0 && !accepts_any_dimension && d_ != dimensionality) {
        raise_value_error("expected dimension " + std::to_string(dimensionality) + ", got " + std::to_string(d_));
        return false;
    }
    in_base_ = static_cast<const char*>(in.buf);
    in_row_ = in.strides[0];
    in_column_ = in.strides[1];

    out_object_ = a.given(1) ? Ref::borrow(a[1]) : Ref::steal(new_output(n_));
    if (!out_object_) return false;
    // PyBUF_RECORDS requires a writable buffer, so a read-only out fails here.
    if (PyObject_GetBuffer(out_object_.get(), output_.acquire_slot(), PyBUF_RECORDS) < 0) {
        PyErr_Clear();
        raise_type_error(shape_message(n_));
        return false;
    }
    output_.mark_held();
    const Py_buffer& out = output_.view();
    if (float_kind(out) != FloatKind::F64 || out.ndim != 2) {
        raise_type_error(shape_message(n_));
        return false;
    }
    // A wrong kind or rank raises TypeError, while a wrong shape raises ValueError.
    if (static_cast<std::size_t>(out.shape[0]) != n_ || out.shape[1] != 3) {
        raise_value_error(shape_message(n_));
        return false;
    }
    out_base_ = static_cast<char*>(out.buf);
    out_row_ = out.strides[0];
    out_column_ = out.strides[1];
    grain_ = rows_per_task(d_);
    failures_.assign(parallel::chunk_count(n_, grain_), std::nullopt);
    return true;
}

PyObject* ArrayCall::finish() {
    // Chunks stop at their first bad row, so the first failing chunk holds the first bad value.
    for (const auto& bad : failures_) {
        if (bad && bad->overlong)
            return raise_overlong("project_array() argument 'embeddings', row " + std::to_string(bad->index / d_) + ",");
        if (bad)
            return raise_value_error("embedding values must be finite (no NaN or Inf), found " +
                                     format_display(bad->value) + " at index " + std::to_string(bad->index));
    }
    return out_object_.release();
}

const float* ArrayCall::float_row(std::size_t i) const noexcept {
    // A direct float view needs float32, adjacent columns and an aligned row start; otherwise this
    // returns nullptr.
    if (kind_ != FloatKind::F32 || in_column_ != sizeof(float)) return nullptr;
    const char* p = in_base_ + static_cast<Py_ssize_t>(i) * in_row_;
    return aligned(p, alignof(float)) ? reinterpret_cast<const float*>(p) : nullptr;
}

// scratch must hold at least d_ elements. The span points either into the input buffer or into
// scratch, so it is valid only until scratch is reused.
std::span<const double> ArrayCall::double_row(std::size_t i, std::vector<double>& scratch) const noexcept {
    const char* p = in_base_ + static_cast<Py_ssize_t>(i) * in_row_;
    if (kind_ == FloatKind::F64 && in_column_ == sizeof(double) && aligned(p, alignof(double)))
        return {reinterpret_cast<const double*>(p), d_};
    for (std::size_t j = 0; j < d_; ++j) {
        const char* q = p + static_cast<Py_ssize_t>(j) * in_column_;
        if (kind_ == FloatKind::F64) {
            // memcpy reads strided or misaligned values without any alignment requirement.
            std::memcpy(&scratch[j], q, sizeof(double));
        } else {
            float f;
            std::memcpy(&f, q, sizeof f);
            scratch[j] = static_cast<double>(f);
        }
    }
    return {scratch.data(), d_};
}

void ArrayCall::write(std::size_t i, const geometry::SphericalPoint& p) const noexcept {
    std::array<double, 3> values{p.r, p.theta, p.phi};
    if (cartesian_) {
        const geometry::CartesianPoint c = geometry::spherical_to_cartesian(p);
        values = {c.x, c.y, c.z};
    }
    // Writing through both output strides lets out be a non-contiguous view.
    char* target = out_base_ + static_cast<Py_ssize_t>(i) * out_row_;
    for (std::size_t c = 0; c < 3; ++c)
        std::memcpy(target + static_cast<Py_ssize_t>(c) * out_column_, &values[c], sizeof(double));
}

}  // namespace korvane::py
