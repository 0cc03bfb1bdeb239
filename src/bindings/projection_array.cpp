#include "bindings/projection_array.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bindings/embedding_args.hpp"
#include "bindings/pyutil/args.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "bindings/pyutil/gil.hpp"
#include "common/number_format.hpp"
#include "common/parallel.hpp"
#include "geometry/conversions.hpp"

namespace korvane::py {
namespace {

constexpr std::array<Param, 3> kParams{required("embeddings"), keyword("out"), keyword("cartesian")};

// Rows per task: about 256 KiB of float64 input. Every row is projected on its own, so the cut
// changes nothing in the result; it only balances the work.
std::size_t rows_per_task(std::size_t d) { return std::max<std::size_t>(16, (std::size_t{1} << 15) / std::max<std::size_t>(d, 1)); }

// v·0 is 0 for every finite v and NaN otherwise, so one vectorisable sum tells whether a row
// holds a non-finite value; only then is it scanned for the first one.
double finiteness_probe(const double* __restrict v, std::size_t d) noexcept {
    double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0;
    std::size_t j = 0;
    for (; j + 4 <= d; j += 4) {
        p0 += v[j] * 0.0;
        p1 += v[j + 1] * 0.0;
        p2 += v[j + 2] * 0.0;
        p3 += v[j + 3] * 0.0;
    }
    for (; j < d; ++j) p0 += v[j] * 0.0;
    return (p0 + p1) + (p2 + p3);
}

struct InputRows {
    const char* base;
    Py_ssize_t row_stride, column_stride;
    std::size_t d;
    FloatKind kind;

    // Row i as float64: the buffer itself when it already is one, else converted into `scratch`.
    // Sets `bad` to the first non-finite value (with its flat index) and returns nothing instead
    // when the row holds one.
    std::span<const double> row(std::size_t i, std::vector<double>& scratch, std::optional<NonFinite>& bad) const {
        const char* p = base + static_cast<Py_ssize_t>(i) * row_stride;
        const double* values = scratch.data();
        if (kind == FloatKind::F64 && column_stride == sizeof(double) &&
            reinterpret_cast<std::uintptr_t>(p) % alignof(double) == 0) {
            values = reinterpret_cast<const double*>(p);
        } else if (kind == FloatKind::F32 && column_stride == sizeof(float)) {
            for (std::size_t j = 0; j < d; ++j) {
                float f;
                std::memcpy(&f, p + j * sizeof(float), sizeof f);
                scratch[j] = static_cast<double>(f);
            }
        } else {
            for (std::size_t j = 0; j < d; ++j) {
                const char* q = p + static_cast<Py_ssize_t>(j) * column_stride;
                if (kind == FloatKind::F64) {
                    std::memcpy(&scratch[j], q, sizeof(double));
                } else {
                    float f;
                    std::memcpy(&f, q, sizeof f);
                    scratch[j] = static_cast<double>(f);
                }
            }
        }
        if (finiteness_probe(values, d) == 0.0) return {values, d};
        for (std::size_t j = 0; j < d; ++j) {
            if (!std::isfinite(values[j])) {
                bad = NonFinite{values[j], i * d + j};
                break;
            }
        }
        return {};
    }
};

std::string shape_message(std::size_t n) {
    return "project_array() argument 'out' must be a writable float64 array of shape (" + std::to_string(n) +
           ", 3)";
}

// A new (n, 3) float64 NumPy array.
PyObject* new_output(std::size_t n) {
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return nullptr;
    return PyObject_CallMethod(numpy.get(), "empty", "((nn)s)", static_cast<Py_ssize_t>(n), Py_ssize_t{3}, "float64");
}

}  // namespace

PyObject* project_array(const ArrayProjector& projector, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<3> a;
        if (!parse_args("project_array", kParams, args, nargs, kwnames, a)) return nullptr;
        bool cartesian = false;
        if (a.given(2) && !to_bool(a[2], "project_array", "cartesian", cartesian)) return nullptr;

        BufferHandle input;
        if (PyObject_GetBuffer(a[0], input.acquire_slot(), PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            return raise_type_error("project_array() argument 'embeddings' must be a 2-D float32 or float64 array, not " +
                                    type_name(a[0]));
        }
        input.mark_held();
        const Py_buffer& in = input.view();
        const FloatKind kind = float_kind(in);
        if (kind == FloatKind::None || in.ndim != 2)
            return raise_type_error("project_array() argument 'embeddings' must be a 2-D float32 or float64 array");
        const std::size_t n = static_cast<std::size_t>(in.shape[0]);
        const std::size_t d = static_cast<std::size_t>(in.shape[1]);
        if (n > 0 && !projector.accepts_any_dimension && d != projector.dimensionality)
            return raise_value_error("expected dimension " + std::to_string(projector.dimensionality) + ", got " +
                                     std::to_string(d));

        Ref out_object = a.given(1) ? Ref::borrow(a[1]) : Ref::steal(new_output(n));
        if (!out_object) return nullptr;
        BufferHandle output;
        if (PyObject_GetBuffer(out_object.get(), output.acquire_slot(), PyBUF_RECORDS) < 0) {
            PyErr_Clear();
            return raise_type_error(shape_message(n));
        }
        output.mark_held();
        const Py_buffer& out = output.view();
        if (float_kind(out) != FloatKind::F64 || out.ndim != 2)
            return raise_type_error(shape_message(n));
        if (static_cast<std::size_t>(out.shape[0]) != n || out.shape[1] != 3) return raise_value_error(shape_message(n));

        const InputRows rows{static_cast<const char*>(in.buf), in.strides[0], in.strides[1], d, kind};
        char* const out_base = static_cast<char*>(out.buf);
        const Py_ssize_t out_row = out.strides[0], out_column = out.strides[1];
        const std::size_t grain = rows_per_task(d);
        std::vector<std::optional<NonFinite>> failures(parallel::chunk_count(n, grain));

        without_gil([&] {
            parallel::for_each_chunk(n, grain, [&](std::size_t chunk, std::size_t begin, std::size_t end) {
                std::vector<double> scratch(d);
                for (std::size_t i = begin; i < end; ++i) {
                    const std::span<const double> row = rows.row(i, scratch, failures[chunk]);
                    if (failures[chunk]) return;
                    const geometry::SphericalPoint p = projector.project(row);
                    std::array<double, 3> values{p.r, p.theta, p.phi};
                    if (cartesian) {
                        const geometry::CartesianPoint c = geometry::spherical_to_cartesian(p);
                        values = {c.x, c.y, c.z};
                    }
                    char* target = out_base + static_cast<Py_ssize_t>(i) * out_row;
                    for (std::size_t c = 0; c < 3; ++c)
                        std::memcpy(target + static_cast<Py_ssize_t>(c) * out_column, &values[c], sizeof(double));
                }
            });
        });
        // Chunks stop at their first bad row, so the first failing chunk holds the first bad value.
        for (const auto& bad : failures) {
            if (bad)
                return raise_value_error("embedding values must be finite (no NaN or Inf), found " +
                                         format_display(bad->value) + " at index " + std::to_string(bad->index));
        }
        return out_object.release();
    });
}

}  // namespace korvane::py
