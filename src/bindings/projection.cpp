/*
 * Registers the Python projection classes: PCA, random, kernel PCA, Laplacian eigenmap, neighbour
 * sphere and an unlisted UMAP layout, each boxing one C++ projection value. One macro gives every
 * class the same single, batch and array projection, byte-form, pickling and copying methods,
 * instantiated by templates over the projection type, and each class adds its own fit or
 * constructor, repr and getters. The byte form is the shared currency: to_bytes writes it,
 * from_bytes and the private _load_projection read it through read_bytes, and __reduce__ pickles
 * as a loader applied to it. add_projection_types must run first, because the templates and
 * wrap_fitted_projection box into the type pointers it fills.
 */
#include "bindings/projection.hpp"

#include <array>
#include <optional>
#include <type_traits>
#include <variant>
#include <string>
#include <vector>

#include "bindings/core_types.hpp"
#include "bindings/embedding_args.hpp"
#include "bindings/pyutil/args.hpp"
#include "bindings/pyutil/box.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "bindings/pyutil/gil.hpp"
#include "bindings/projection_array.hpp"
#include "bindings/pyutil/repr.hpp"
#include "bindings/pipeline.hpp"
#include <cmath>

#include "common/number_format.hpp"
#include "config/build_limits.hpp"
#include "projection/kernel_pca.hpp"
#include "projection/laplacian.hpp"
#include "pipeline/projection_selection.hpp"
#include "projection/serialize.hpp"

namespace korvane::py {
namespace {

using projection::KernelPcaProjection;
using projection::LaplacianEigenmapProjection;
using projection::NeighborSphereProjection;
using projection::PcaProjection;
using projection::ProjectedPoint;
using projection::RandomProjection;
using projection::UmapSphereProjection;

// Filled by add_projection_types in this order; any pointer after a failed add stays null.
PyTypeObject* g_pca_type = nullptr;
PyTypeObject* g_random_type = nullptr;
PyTypeObject* g_kernel_type = nullptr;
PyTypeObject* g_laplacian_type = nullptr;
PyTypeObject* g_neighbor_type = nullptr;
// A pipeline's UMAP layout: a class of its own that the module does not list, pickled through
// the private loader below.
PyTypeObject* g_umap_type = nullptr;
PyObject* g_loader = nullptr;  // borrowed; the module keeps it alive


// Every projection failure reaches Python as ValueError carrying the error's display text.
PyObject* raise_projection_error(const projection::ProjectionError& error) {
    return raise_value_error(projection::display(error));
}

// `radial` None means the magnitude strategy.
bool radial_argument(PyObject* object, projection::RadialStrategy& out) {
    // The default is written first, so a missing or None argument yields the magnitude strategy
    // and parse_radial only overrides it.
    out = projection::MagnitudeRadius{};
    if (!object || object == Py_None) return true;
    return parse_radial(object, out);
}

template <class Items, class Wrap>
PyObject* build_list(const Items& items, Wrap&& wrap_item) {
    // PyList_New gives empty slots; if an item fails, Ref frees the partly filled list together
    // with the items already stored in it.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = wrap_item(items[i]);
        if (!item) return nullptr;
        // PyList_SET_ITEM steals the item's reference, so none is dropped here.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// ---- the methods every projection class shares -----------------------------------------------

constexpr std::array<Param, 1> kEmbeddingParam{required("embedding")};
// Single arguments are named "embedding" and "embeddings", matching the Python signatures in the
// macro's docstrings.
constexpr std::array<Param, 1> kEmbeddingsParam{required("embeddings")};

template <class P>
bool check_dimension(const P& p, std::size_t length) {
    // check_input_dimension returns an error only on a mismatch, and its display text becomes the
    // ValueError.
    if (auto wrong = projection::check_input_dimension(p, length)) {
        raise_value_error(wrong->display());
        return false;
    }
    return true;
}

// One instantiation per class and per Rich: with Rich true it returns a ProjectedPoint, with false
// only the SphericalPoint position.
template <class P, bool Rich>
PyObject* project_one(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // The Python-visible method name, used in argument errors so messages name the method that
        // was called.
        const char* name = Rich ? "project_rich" : "project";
        Args<1> a;
        if (!parse_args(name, kEmbeddingParam, args, nargs, kwnames, a)) return nullptr;
        std::vector<double> embedding;
        if (!extract_embedding(a[0], name, "embedding", embedding)) return nullptr;
        const P& p = unbox<P>(self);
        // The length is checked before projecting, so a wrong-length embedding raises ValueError
        // and never reaches the projection.
        if (!check_dimension(p, embedding.size())) return nullptr;
        if constexpr (Rich)
            return wrap(p.project_rich(embedding));
        else
            return wrap(p.project(embedding));
    });
}

// Batch form: a 2-D input gives one output per row, in row order.
template <class P, bool Rich>
PyObject* project_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        const char* name = Rich ? "project_rich_batch" : "project_batch";
        Args<1> a;
        if (!parse_args(name, kEmbeddingsParam, args, nargs, kwnames, a)) return nullptr;
        EmbeddingMatrix matrix;
        if (!extract_embeddings_2d(a[0], name, "embeddings", matrix)) return nullptr;
        const P& p = unbox<P>(self);
        const RowsView rows = matrix.rows();
        // Every row is checked before any projection starts, so a bad row anywhere, say row 7 of
        // 10, raises without doing partial work.
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (!check_dimension(p, rows[i].size())) return nullptr;
        // Sized up front so the loop inside without_gil writes by index and creates no Python
        // objects.
        std::vector<ProjectedPoint> points(rows.size());
        without_gil([&] {
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if constexpr (Rich)
                    points[i] = p.project_rich(rows[i]);
                else
                    points[i].position = p.project(rows[i]);
            }
        });
        // Python objects are created only after without_gil has returned.
        if constexpr (Rich)
            return build_list(points, [](const ProjectedPoint& q) { return wrap(q); });
        else
            return build_list(points, [](const ProjectedPoint& q) { return wrap(q.position); });
    });
}

// project_array does its own parsing and checks on the array and `out`; this only unboxes self.
template <class P>
PyObject* project_array_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* { return project_array(unbox<P>(self), args, nargs, kwnames); });
}

// ---- byte form, pickling and copying ----------------------------------------------------------

template <class P>
constexpr projection::SerialKind kSerialKind = projection::SerialKind::Pca;
// The primary template gives Pca, so PcaProjection needs no specialization; any type without one
// would also be labelled Pca.
template <>
constexpr projection::SerialKind kSerialKind<RandomProjection> = projection::SerialKind::Random;
template <>
constexpr projection::SerialKind kSerialKind<KernelPcaProjection> = projection::SerialKind::KernelPca;
template <>
constexpr projection::SerialKind kSerialKind<LaplacianEigenmapProjection> = projection::SerialKind::Laplacian;
template <>
constexpr projection::SerialKind kSerialKind<UmapSphereProjection> = projection::SerialKind::Umap;
template <>
constexpr projection::SerialKind kSerialKind<NeighborSphereProjection> = projection::SerialKind::NeighborSphere;

template <class P>
PyTypeObject* type_of() {
    // Chosen at compile time; the final else branch serves UmapSphereProjection and any other
    // type.
    if constexpr (std::is_same_v<P, PcaProjection>)
        return g_pca_type;
    else if constexpr (std::is_same_v<P, RandomProjection>)
        return g_random_type;
    else if constexpr (std::is_same_v<P, KernelPcaProjection>)
        return g_kernel_type;
    else if constexpr (std::is_same_v<P, LaplacianEigenmapProjection>)
        return g_laplacian_type;
    else if constexpr (std::is_same_v<P, NeighborSphereProjection>)
        return g_neighbor_type;
    else
        return g_umap_type;
}

template <class P>
PyObject* to_bytes_method(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        // The full byte form is built in C++, then copied into a new bytes object by
        // PyBytes_FromStringAndSize.
        const std::vector<std::uint8_t> bytes = projection::to_bytes(unbox<P>(self));
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size()));
    });
}

constexpr std::array<Param, 1> kFromBytesParams{required("data")};

// The projection `data` holds; nothing, with ValueError or TypeError set, when it holds none.
std::optional<projection::SerializableProjection> read_bytes(const char* name, PyObject* const* args,
                                                             Py_ssize_t nargs, PyObject* kwnames) {
    Args<1> a;
    // Shared by from_bytes and _load_projection; `name` only labels argument errors.
    if (!parse_args(name, kFromBytesParams, args, nargs, kwnames, a)) return std::nullopt;
    Py_buffer view;
    // PyBUF_SIMPLE accepts any contiguous buffer exporter such as bytes, bytearray or memoryview;
    // the original error is cleared in favour of a TypeError naming the received type.
    if (PyObject_GetBuffer(a[0], &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();
        raise_type_error(std::string(name) + "() argument 'data' must be a bytes-like object, not " + type_name(a[0]));
        return std::nullopt;
    }
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(view.buf),
                                              static_cast<std::size_t>(view.len));
    // Decoding reads straight from the exported buffer, which stays held until PyBuffer_Release
    // just after.
    auto loaded = without_gil([&] { return projection::from_bytes(bytes); });
    // Released on both outcomes, before any error is raised.
    PyBuffer_Release(&view);
    if (!loaded) {
        raise_value_error("invalid projection bytes: " + loaded.error());
        return std::nullopt;
    }
    return std::move(loaded).value();
}

template <class P>
PyObject* from_bytes_method(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto loaded = read_bytes("from_bytes", args, nargs, kwnames);
        if (!loaded) return nullptr;
        P* held = std::get_if<P>(&*loaded);
        if (!held) {
            // The cast reads variant index i as SerialKind value i + 1, e.g. index 2 as kind 3, so
            // the variant's alternatives must follow SerialKind's order from value 1.
            const auto kind = static_cast<projection::SerialKind>(loaded->index() + 1);
            return raise_value_error(std::string("the bytes hold a ") + projection::serial_kind_name(kind) +
                                     ", not a " + projection::serial_kind_name(kSerialKind<P>));
        }
        // Boxed as cls, the class the classmethod was called on, with the decoded value moved in.
        return box(reinterpret_cast<PyTypeObject*>(cls), std::move(*held));
    });
}

// Whichever projection the bytes hold, as an object of its class.
PyObject* load_projection(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        auto loaded = read_bytes("_load_projection", args, nargs, kwnames);
        if (!loaded) return nullptr;
        // std::visit moves whichever alternative is held into a new object of its own class, found
        // through type_of.
        return std::visit(
            [](auto& p) -> PyObject* { return box(type_of<std::decay_t<decltype(p)>>(), std::move(p)); }, *loaded);
    });
}

// Pickles as a loader applied to the byte form, so a pickle carries no more than the fitted
// values and is checked again when it is loaded. The listed classes load through their own
// from_bytes; the unlisted UMAP class through the module's private loader.
template <class P>
PyObject* reduce_method(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Ref loader;
        // UMAP has no listed class to look from_bytes up on, so it uses the module's loader; every
        // other class uses the from_bytes found on the object's own type.
        if constexpr (std::is_same_v<P, UmapSphereProjection>)
            loader = Ref::borrow(g_loader);
        else
            loader = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "from_bytes"));
        if (!loader) return nullptr;
        // Reuses to_bytes_method directly; its new reference is owned by Ref, and a failure there
        // returns null with its error set.
        Ref bytes = Ref::steal(to_bytes_method<P>(self, nullptr));
        if (!bytes) return nullptr;
        // "(O(O))" gives (loader, (bytes,)), so unpickling calls loader(bytes) and every byte
        // check runs again.
        return Py_BuildValue("(O(O))", loader.get(), bytes.get());
    });
}

// Fitted projections never change, so a copy shares the fitted state.
template <class P>
PyObject* copy_method(PyObject* self, PyObject*) {
    // Serves both __copy__ and __deepcopy__; the second parameter, the memo under METH_O, is
    // ignored, and the new box is built from the value unbox returns.
    return guarded([&]() -> PyObject* { return box(Py_TYPE(self), unbox<P>(self)); });
}

template <class P>
PyObject* get_dimensionality(PyObject* self, void*) {
    // Same getter for every class; only the Laplacian's doc says it is the first training
    // embedding's length.
    return PyLong_FromSize_t(unbox<P>(self).dimensionality());
}

template <class P>
PyObject* get_explained_variance_ratio(PyObject* self, void*) {
    // Each class reports its own figure under this name, as the class's getter doc states.
    return PyFloat_FromDouble(unbox<P>(self).explained_variance_ratio());
}

// Ten entries shared by every class, expanded inside each class's method array: five projection
// forms, byte form, pickling and the two copy methods. Each projection form checks the input
// dimension before projecting.
#define KORVANE_PROJECTION_METHODS(P)                                                                        \
    {"project", as_method<project_one<P, false>>(), kFastcall,                                                \
     "project($self, embedding)\n--\n\nProject one embedding to a SphericalPoint."},                          \
        {"project_rich", as_method<project_one<P, true>>(), kFastcall,                                        \
         "project_rich($self, embedding)\n--\n\nProject one embedding to a ProjectedPoint (position, "        \
         "certainty, intensity,\nprojection magnitude)."},                                                    \
        {"project_batch", as_method<project_many<P, false>>(), kFastcall,                                     \
         "project_batch($self, embeddings)\n--\n\nProject every row, in order, to a list of SphericalPoint."}, \
        {"project_rich_batch", as_method<project_many<P, true>>(), kFastcall,                                 \
         "project_rich_batch($self, embeddings)\n--\n\nProject every row, in order, to a list of "            \
         "ProjectedPoint."},                                                                                  \
        {"project_array", as_method<project_array_method<P>>(), kFastcall,                                    \
         "project_array($self, embeddings, *, out=None, cartesian=False)\n--\n\n"                               \
         "Project every row of a 2-D float32 or float64 array into an (n, 3)\n"                                \
         "float64 array of (r, theta, phi), or (x, y, z) with cartesian=True.\n"                               \
         "Row i equals project(embeddings[i]) exactly. Writes into `out` when\n"                               \
         "given (a writable float64 array of shape (n, 3)) and returns it; its\n"                              \
         "contents are unspecified when the call fails."},                                                     \
        {"to_bytes", to_bytes_method<P>, METH_NOARGS,                                                        \
         "to_bytes($self)\n--\n\nThe fitted projection as versioned, checksummed bytes; from_bytes\n"          \
         "reads them back into a projection that projects bit-identically."},                                 \
        {"from_bytes", as_method<from_bytes_method<P>>(), kFastcall | METH_CLASS,                             \
         "from_bytes($cls, data)\n--\n\nThe projection that to_bytes wrote. Raises ValueError when the\n"       \
         "bytes are truncated, altered, of another format version or of another class."},                    \
        {"__reduce__", reduce_method<P>, METH_NOARGS, "__reduce__($self)\n--\n\n"},                           \
        {"__copy__", copy_method<P>, METH_NOARGS, "__copy__($self)\n--\n\n"},                                 \
    {                                                                                                        \
        "__deepcopy__", copy_method<P>, METH_O, "__deepcopy__($self, memo, /)\n--\n\n"                       \
    }

// ---- PcaProjection ----------------------------------------------------------------------------

constexpr std::array<Param, 3> kPcaFitParams{required("embeddings"), keyword("radial"), keyword("volumetric")};

// Only this fit converts embeddings with FiniteCheck::Here and SingleRows::InPlace; radial
// defaults to magnitude and volumetric to false.
PyObject* pca_fit(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<3> a;
        if (!parse_args("fit", kPcaFitParams, args, nargs, kwnames, a)) return nullptr;
        EmbeddingMatrix matrix;
        projection::RadialStrategy radial;
        bool volumetric = false;
        // An absent optional argument is null, so `a[2] &&` leaves volumetric false unless it was
        // passed.
        if (!extract_embeddings_2d(a[0], "fit", "embeddings", matrix, FiniteCheck::Here, SingleRows::InPlace) ||
            !radial_argument(a[1], radial) || (a[2] && !to_bool(a[2], "fit", "volumetric", volumetric)))
            return nullptr;
        auto fitted = without_gil([&] {
            // holds_single() chooses which fit overload reads the converted matrix.
            return matrix.holds_single() ? PcaProjection::fit(matrix.single(), radial)
                                         : PcaProjection::fit(matrix.rows(), radial);
        });
        if (!fitted) return raise_projection_error(fitted.error());
        // Volumetric is not part of the fit and is set on the result afterwards.
        fitted->set_volumetric(volumetric);
        return box(reinterpret_cast<PyTypeObject*>(cls), std::move(*fitted));
    });
}

PyObject* pca_repr(PyObject* self) {
    const auto& p = unbox<PcaProjection>(self);
    // dim as an integer and explained variance to four decimals, e.g. 0.81234 shows as 0.8123.
    return ReprBuilder("PcaProjection")
        .integer("dim", p.dimensionality())
        .fixed("explained_variance", p.explained_variance_ratio(), 4)
        .build();
}

// fit is a classmethod, and its result is boxed as the class it was called on.
PyMethodDef kPcaMethods[] = {
    {"fit", as_method<pca_fit>(), kFastcall | METH_CLASS,
     "fit($cls, embeddings, *, radial=None, volumetric=False)\n--\n\n"},
    KORVANE_PROJECTION_METHODS(PcaProjection),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kPcaGetters[] = {
    {"dimensionality", get_dimensionality<PcaProjection>, nullptr, "Input dimension.", nullptr},
    {"explained_variance_ratio", get_explained_variance_ratio<PcaProjection>, nullptr,
     "Share of the centred training variance the three axes capture, in [0, 1].", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kPcaSlots[] = {
    {Py_tp_doc, const_cast<char*>("Principal component analysis onto three axes, fitted with PcaProjection.fit.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<PcaProjection>)},
    {Py_tp_repr, reinterpret_cast<void*>(pca_repr)},
    {Py_tp_methods, kPcaMethods},
    {Py_tp_getset, kPcaGetters},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION makes PcaProjection() raise TypeError; instances come from fit,
// from_bytes, copies, the loader and wrap_fitted_projection.
PyType_Spec kPcaSpec{"korvane.PcaProjection", sizeof(Box<PcaProjection>), 0,
                     box_flags<PcaProjection>() | Py_TPFLAGS_DISALLOW_INSTANTIATION, kPcaSlots};

// ---- RandomProjection -------------------------------------------------------------------------

constexpr std::array<Param, 3> kRandomParams{required("dim"), keyword("radial"), keyword("seed")};

PyObject* random_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args<3> a;
        if (!parse_call_args("RandomProjection", kRandomParams, args, kwargs, a)) return nullptr;
        // seed defaults to 42 when it is not passed.
        std::uint64_t dim = 0, seed = 42;
        projection::RadialStrategy radial;
        if (!to_u64(a[0], "RandomProjection", "dim", dim) || !radial_argument(a[1], radial) ||
            (a[2] && !to_u64(a[2], "RandomProjection", "seed", seed)))
            return nullptr;
        // The upper bound is checked before make, e.g. a dim one above kMaxDimensionality raises
        // here with both numbers in the message.
        if (dim > RandomProjection::kMaxDimensionality) {
            return raise_value_error("dim " + std::to_string(dim) + " is too large: at most " +
                                     std::to_string(RandomProjection::kMaxDimensionality) + " is supported");
        }
        auto made = RandomProjection::make(dim, radial, seed);
        // Any failure of make is reported as a dimension below 3.
        if (!made) return raise_value_error("embedding dimension must be >= 3");
        return box(type, std::move(*made));
    });
}

PyObject* random_repr(PyObject* self) {
    return ReprBuilder("RandomProjection").integer("dim", unbox<RandomProjection>(self).dimensionality()).build();
}

// No fit entry: RandomProjection is built by its constructor and is the only class here without
// DISALLOW_INSTANTIATION.
PyMethodDef kRandomMethods[] = {
    KORVANE_PROJECTION_METHODS(RandomProjection),
    {nullptr, nullptr, 0, nullptr},
};

// Only dimensionality: this class has no explained_variance_ratio getter.
PyGetSetDef kRandomGetters[] = {
    {"dimensionality", get_dimensionality<RandomProjection>, nullptr, "Input dimension.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kRandomSlots[] = {
    {Py_tp_doc, const_cast<char*>("RandomProjection(dim, *, radial=None, seed=42)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(random_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<RandomProjection>)},
    {Py_tp_repr, reinterpret_cast<void*>(random_repr)},
    {Py_tp_methods, kRandomMethods},
    {Py_tp_getset, kRandomGetters},
    {0, nullptr},
};

PyType_Spec kRandomSpec{"korvane.RandomProjection", sizeof(Box<RandomProjection>), 0,
                        box_flags<RandomProjection>(), kRandomSlots};

// ---- KernelPcaProjection ----------------------------------------------------------------------

constexpr std::array<Param, 4> kKernelFitParams{required("embeddings"), keyword("sigma"), keyword("radial"),
                                                keyword("volumetric")};

// The argument order here is embeddings, then keyword-only sigma, radial and volumetric.
PyObject* kernel_fit(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<4> a;
        if (!parse_args("fit", kKernelFitParams, args, nargs, kwnames, a)) return nullptr;
        EmbeddingMatrix matrix;
        projection::RadialStrategy radial;
        bool volumetric = false;
        double sigma = 0.0;
        // Whether sigma was passed decides between fit_with_sigma and fit; sigma is converted only
        // when given.
        const bool fixed_sigma = a.given(1);
        if (!extract_embeddings_2d(a[0], "fit", "embeddings", matrix) ||
            (fixed_sigma && !to_f64(a[1], "fit", "sigma", sigma)) || !radial_argument(a[2], radial) ||
            (a[3] && !to_bool(a[3], "fit", "volumetric", volumetric)))
            return nullptr;
        auto fitted = without_gil([&] {
            return fixed_sigma ? KernelPcaProjection::fit_with_sigma(matrix.rows(), sigma, radial)
                               : KernelPcaProjection::fit(matrix.rows(), radial);
        });
        if (!fitted) return raise_projection_error(fitted.error());
        // As with PCA, volumetric is applied after fitting.
        fitted->set_volumetric(volumetric);
        return box(reinterpret_cast<PyTypeObject*>(cls), std::move(*fitted));
    });
}

// Shows dim, the sigma actually used and explained variance, the last two to four decimals.
PyObject* kernel_repr(PyObject* self) {
    const auto& p = unbox<KernelPcaProjection>(self);
    return ReprBuilder("KernelPcaProjection")
        .integer("dim", p.dimensionality())
        .fixed("sigma", p.sigma(), 4)
        .fixed("explained_variance", p.explained_variance_ratio(), 4)
        .build();
}

// Reads the bandwidth held by the fitted projection, whether it was passed to fit or not.
PyObject* kernel_sigma(PyObject* self, void*) { return PyFloat_FromDouble(unbox<KernelPcaProjection>(self).sigma()); }

// Count of training embeddings kept inside the fitted projection.
PyObject* kernel_training_points(PyObject* self, void*) {
    return PyLong_FromSize_t(unbox<KernelPcaProjection>(self).num_training_points());
}

PyMethodDef kKernelMethods[] = {
    {"fit", as_method<kernel_fit>(), kFastcall | METH_CLASS,
     "fit($cls, embeddings, *, sigma=None, radial=None, volumetric=False)\n--\n\n"},
    KORVANE_PROJECTION_METHODS(KernelPcaProjection),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kKernelGetters[] = {
    {"dimensionality", get_dimensionality<KernelPcaProjection>, nullptr, "Input dimension.", nullptr},
    {"explained_variance_ratio", get_explained_variance_ratio<KernelPcaProjection>, nullptr,
     "Share of the centred kernel variance the three components capture, in [0, 1].", nullptr},
    {"sigma", kernel_sigma, nullptr, "Kernel bandwidth used.", nullptr},
    {"num_training_points", kernel_training_points, nullptr, "Number of training embeddings kept.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kKernelSlots[] = {
    {Py_tp_doc, const_cast<char*>("Gaussian-kernel PCA onto three components, fitted with KernelPcaProjection.fit.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<KernelPcaProjection>)},
    {Py_tp_repr, reinterpret_cast<void*>(kernel_repr)},
    {Py_tp_methods, kKernelMethods},
    {Py_tp_getset, kKernelGetters},
    {0, nullptr},
};

PyType_Spec kKernelSpec{"korvane.KernelPcaProjection", sizeof(Box<KernelPcaProjection>), 0,
                        box_flags<KernelPcaProjection>() | Py_TPFLAGS_DISALLOW_INSTANTIATION, kKernelSlots};

// ---- LaplacianEigenmap ------------------------------------------------------------------------

constexpr std::array<Param, 4> kLaplacianFitParams{required("embeddings"), keyword("radial"),
                                                   keyword("k_neighbors"), keyword("active_threshold")};

PyObject* laplacian_fit(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<4> a;
        if (!parse_args("fit", kLaplacianFitParams, args, nargs, kwnames, a)) return nullptr;
        EmbeddingMatrix matrix;
        projection::RadialStrategy radial;
        // Class defaults, overridden only when the argument is given.
        std::uint64_t k = LaplacianEigenmapProjection::kDefaultNeighbors;
        double threshold = LaplacianEigenmapProjection::kDefaultActiveThreshold;
        if (!extract_embeddings_2d(a[0], "fit", "embeddings", matrix) || !radial_argument(a[1], radial) ||
            (a.given(2) && !to_u64(a[2], "fit", "k_neighbors", k)) ||
            (a.given(3) && !to_f64(a[3], "fit", "active_threshold", threshold)))
            return nullptr;
        // Only active_threshold is checked for finiteness here; NaN or infinity raises ValueError
        // before any fitting.
        if (!std::isfinite(threshold))
            return raise_value_error("fit() argument 'active_threshold' must be finite, got " + format_display(threshold));
        auto fitted = without_gil(
            [&] { return LaplacianEigenmapProjection::fit_with_params(matrix.rows(), k, radial, threshold); });
        if (!fitted) return raise_projection_error(fitted.error());
        return box(reinterpret_cast<PyTypeObject*>(cls), std::move(*fitted));
    });
}

PyObject* laplacian_repr(PyObject* self) {
    const auto& p = unbox<LaplacianEigenmapProjection>(self);
    const auto& l = p.eigenvalues();
    std::string eigenvalues = "[";
    // Exactly the first three eigenvalues at three decimals, e.g. "[0.912, 0.874, 0.801]".
    for (std::size_t k = 0; k < 3; ++k) {
        if (k) eigenvalues += ", ";
        append_fixed(eigenvalues, l[k], 3);
    }
    eigenvalues += "]";
    return ReprBuilder("LaplacianEigenmap")
        .integer("dim", p.dimensionality())
        .fixed("connectivity", p.connectivity_ratio(), 4)
        .raw("eigenvalues", eigenvalues)
        .build();
}

// Same value as explained_variance_ratio, read through connectivity_ratio.
PyObject* laplacian_connectivity(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<LaplacianEigenmapProjection>(self).connectivity_ratio());
}

PyObject* laplacian_eigenvalues(PyObject* self, void*) {
    const auto& l = unbox<LaplacianEigenmapProjection>(self).eigenvalues();
    // A new three-element list on each access, in the order eigenvalues() holds them.
    return Py_BuildValue("[ddd]", l[0], l[1], l[2]);
}

PyMethodDef kLaplacianMethods[] = {
    {"fit", as_method<laplacian_fit>(), kFastcall | METH_CLASS,
     "fit($cls, embeddings, *, radial=None, k_neighbors=None, active_threshold=None)\n--\n\n"
     "Fit a Laplacian-eigenmap projection to a corpus.\n"
     "\n"
     "- `embeddings`: 2-D numpy array (f32/f64) or list-of-lists; needs\n"
     "  at least 4 rows and any positive dimensionality.\n"
     "- `radial`: `\"magnitude\"` (default) or a finite float to fix the\n"
     "  radial coordinate.\n"
     "- `k_neighbors`: density of the sparsified k-NN graph. Higher =\n"
     "  smoother embedding, less noise-sensitivity, but more blurred\n"
     "  category boundaries. Typical range 10–30; defaults to 15.\n"
     "- `active_threshold`: absolute-weight cutoff for the active-axis\n"
     "  filter. Axes with `|v| ≤ threshold` are dropped before computing\n"
     "  Jaccard similarity. Defaults to 0.05."},
    KORVANE_PROJECTION_METHODS(LaplacianEigenmapProjection),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kLaplacianGetters[] = {
    {"dimensionality", get_dimensionality<LaplacianEigenmapProjection>, nullptr,
     "Length of the first training embedding.", nullptr},
    {"explained_variance_ratio", get_explained_variance_ratio<LaplacianEigenmapProjection>, nullptr,
     "Mean of `|μ_k|` across the three retained eigenvalues, in `[0, 1]`.\n"
     "Exposed under the same name as PCA's EVR for adaptive-threshold\n"
     "compatibility — but the two quantities have distinct meaning.",
     nullptr},
    {"connectivity_ratio", laplacian_connectivity, nullptr,
     "Same scalar as `explained_variance_ratio`, but under the\n"
     "spectrally-accurate name.",
     nullptr},
    {"eigenvalues", laplacian_eigenvalues, nullptr,
     "The three retained non-trivial eigenvalues, in descending order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kLaplacianSlots[] = {
    {Py_tp_doc, const_cast<char*>("Laplacian eigenmap over active-axis Jaccard similarity, fitted with\n"
                                  "LaplacianEigenmap.fit.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<LaplacianEigenmapProjection>)},
    {Py_tp_repr, reinterpret_cast<void*>(laplacian_repr)},
    {Py_tp_methods, kLaplacianMethods},
    {Py_tp_getset, kLaplacianGetters},
    {0, nullptr},
};

PyType_Spec kLaplacianSpec{"korvane.LaplacianEigenmap", sizeof(Box<LaplacianEigenmapProjection>), 0,
                           box_flags<LaplacianEigenmapProjection>() | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           kLaplacianSlots};

// ---- NeighborSphereProjection -------------------------------------------------------------------

constexpr std::array<Param, 9> kNeighborFitParams{
    required("embeddings"),      keyword("categories"),       keyword("radial"),
    keyword("perplexity"),       keyword("n_iterations"),     keyword("exaggeration_iterations"),
    keyword("category_weight"),  keyword("negative_samples"), keyword("seed")};

PyObject* neighbor_fit(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<9> a;
        if (!parse_args("fit", kNeighborFitParams, args, nargs, kwnames, a)) return nullptr;
        EmbeddingMatrix matrix;
        projection::RadialStrategy radial;
        std::vector<std::string> categories;
        // A full PipelineConfig is built only so check_fit_knobs can validate the neighbour-sphere
        // knobs; fields not passed keep their NeighborSphereConfig defaults.
        config::PipelineConfig config;
        config.projection_kind = config::ProjectionKind::NeighborSphere;
        config::NeighborSphereConfig& c = config.neighbor_sphere;
        // categories may be omitted or None, leaving the label list empty.
        if (!extract_embeddings_2d(a[0], "fit", "embeddings", matrix) ||
            (a.given(1) && a[1] != Py_None && !read_categories(a[1], "fit", categories)) ||
            !radial_argument(a[2], radial) || (a.given(3) && !to_f64(a[3], "fit", "perplexity", c.perplexity)) ||
            (a.given(4) && !to_u64(a[4], "fit", "n_iterations", c.n_iterations)) ||
            (a.given(5) && !to_u64(a[5], "fit", "exaggeration_iterations", c.exaggeration_iterations)) ||
            (a.given(6) && !to_f64(a[6], "fit", "category_weight", c.category_weight)) ||
            (a.given(7) && !to_u64(a[7], "fit", "negative_samples", c.negative_samples)) ||
            (a.given(8) && !to_u64(a[8], "fit", "seed", c.seed)))
            return nullptr;
        // Knob checks run before any conversion to labels or fitting, and report the message
        // check_fit_knobs gives.
        if (auto bad = config::check_fit_knobs(config)) return raise_value_error(bad->message);
        // Labels become numeric ids through pipeline::category_ids, which receives an empty list
        // when no categories were given.
        const std::vector<std::uint32_t> labels = pipeline::category_ids(categories);
        auto fitted = without_gil([&] {
            // The validated knobs reach the fit through pipeline::neighbor_sphere_params.
            return NeighborSphereProjection::fit(matrix.rows(), labels, radial, pipeline::neighbor_sphere_params(c));
        });
        if (!fitted) return raise_projection_error(fitted.error());
        return box(reinterpret_cast<PyTypeObject*>(cls), std::move(*fitted));
    });
}

PyObject* neighbor_repr(PyObject* self) {
    const auto& p = unbox<NeighborSphereProjection>(self);
    // Shows dim, the number of laid-out points and neighbour recall to four decimals.
    return ReprBuilder("NeighborSphereProjection")
        .integer("dim", p.dimensionality())
        .integer("points", p.size())
        .fixed("neighbor_recall", p.neighbor_recall(), 4)
        .build();
}

PyObject* neighbor_recall(PyObject* self, void*) {
    return PyFloat_FromDouble(unbox<NeighborSphereProjection>(self).neighbor_recall());
}

PyObject* neighbor_training_points(PyObject* self, void*) {
    // size() is the number of laid-out training points, the same count the repr shows.
    return PyLong_FromSize_t(unbox<NeighborSphereProjection>(self).size());
}

PyMethodDef kNeighborMethods[] = {
    {"fit", as_method<neighbor_fit>(), kFastcall | METH_CLASS,
     "fit($cls, embeddings, *, categories=None, radial=None, perplexity=30.0, n_iterations=500,\n"
     "    exaggeration_iterations=250, category_weight=0.0, negative_samples=0, seed=0x5EED5EED)\n--\n\n"
     "Lay a corpus out on the sphere so that items near each other in the\n"
     "embedding space stay near each other (t-SNE on the sphere).\n"
     "\n"
     "- `embeddings`: 2-D array (f32/f64) or list-of-lists; at least 4 rows\n"
     "  of dimension 3 or more.\n"
     "- `categories`: one label per row, or None. Used only when\n"
     "  `category_weight` > 0, to pull items of a category together.\n"
     "- `radial`: `\"magnitude\"` (default) or a finite float to fix the radius.\n"
     "- `perplexity`: effective neighbour count of each item's affinities,\n"
     "  1 to 1000; 3·perplexity neighbours are searched.\n"
     "- `n_iterations`, `exaggeration_iterations`: the normal and the\n"
     "  early-exaggeration phases of the optimisation.\n"
     "- `negative_samples`: 0 takes the repulsion from a Barnes-Hut octree;\n"
     "  a positive count estimates it from that many samples per item.\n"
     "- `seed`: the layout is a function of the data and the seed only."},
    KORVANE_PROJECTION_METHODS(NeighborSphereProjection),
    {nullptr, nullptr, 0, nullptr},
};

// explained_variance_ratio and neighbor_recall are separate getters that read separate accessors.
PyGetSetDef kNeighborGetters[] = {
    {"dimensionality", get_dimensionality<NeighborSphereProjection>, nullptr, "Input dimension.", nullptr},
    {"explained_variance_ratio", get_explained_variance_ratio<NeighborSphereProjection>, nullptr,
     "The layout's neighbour recall, reported under the name the other families use.", nullptr},
    {"neighbor_recall", neighbor_recall, nullptr,
     "Share of each item's 10 nearest input neighbours that are among its 10\n"
     "nearest on the sphere, averaged over the training items.",
     nullptr},
    {"num_training_points", neighbor_training_points, nullptr, "Number of training embeddings laid out.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kNeighborSlots[] = {
    {Py_tp_doc, const_cast<char*>("A neighbour-preserving layout on the sphere (t-SNE on the sphere), fitted\n"
                                  "with NeighborSphereProjection.fit.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<NeighborSphereProjection>)},
    {Py_tp_repr, reinterpret_cast<void*>(neighbor_repr)},
    {Py_tp_methods, kNeighborMethods},
    {Py_tp_getset, kNeighborGetters},
    {0, nullptr},
};

PyType_Spec kNeighborSpec{"korvane.NeighborSphereProjection", sizeof(Box<NeighborSphereProjection>), 0,
                          box_flags<NeighborSphereProjection>() | Py_TPFLAGS_DISALLOW_INSTANTIATION, kNeighborSlots};

// ---- UmapSphereProjection (a pipeline's UMAP layout; not listed in the module) ---------------

PyObject* umap_repr(PyObject* self) {
    // Shows dim, laid-out point count and neighbour preservation to four decimals.
    const auto& p = unbox<UmapSphereProjection>(self);
    return ReprBuilder("UmapSphereProjection")
        .integer("dim", p.dimensionality())
        .integer("points", p.size())
        .fixed("neighbor_preservation", p.neighbor_preservation(), 4)
        .build();
}

// Only the shared methods: with no fit and no constructor, a UMAP layout comes only from
// wrap_fitted_projection, from_bytes on an existing object, copies or the loader.
PyMethodDef kUmapMethods[] = {
    KORVANE_PROJECTION_METHODS(UmapSphereProjection),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kUmapGetters[] = {
    {"dimensionality", get_dimensionality<UmapSphereProjection>, nullptr, "Input dimension.", nullptr},
    {"explained_variance_ratio", get_explained_variance_ratio<UmapSphereProjection>, nullptr,
     "The layout's neighbour preservation, reported under the name the other families use.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kUmapSlots[] = {
    {Py_tp_doc, const_cast<char*>("A pipeline's spherical UMAP layout, from Pipeline.fitted_projection().")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<UmapSphereProjection>)},
    {Py_tp_repr, reinterpret_cast<void*>(umap_repr)},
    {Py_tp_methods, kUmapMethods},
    {Py_tp_getset, kUmapGetters},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION, like the fitted classes, so the type cannot be called directly.
PyType_Spec kUmapSpec{"korvane.UmapSphereProjection", sizeof(Box<UmapSphereProjection>), 0,
                      box_flags<UmapSphereProjection>() | Py_TPFLAGS_DISALLOW_INSTANTIATION, kUmapSlots};

// Module-level function; add_loader binds it to the module with PyCMethod_New.
PyMethodDef kLoaderDef{"_load_projection", as_method<load_projection>(), kFastcall,
                       "_load_projection(data)\n--\n\nThe fitted projection that to_bytes wrote, whatever its class."};

// The loader pickles by reference, so it names the extension module it lives in.
bool add_loader(PyObject* module) {
    // The module's name is passed as the function's module name, which pickle uses to find
    // _load_projection again.
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!name) return false;
    Ref loader = Ref::steal(PyCMethod_New(&kLoaderDef, module, name.get(), nullptr));
    if (!loader || PyModule_AddObjectRef(module, kLoaderDef.ml_name, loader.get()) < 0) return false;
    // Borrowed: after Ref drops its reference, the module attribute keeps the function alive.
    g_loader = loader.get();
    return true;
}

}  // namespace

PyObject* wrap_fitted_projection(const projection::ConfiguredProjection& fitted) {
    return guarded([&]() -> PyObject* {
        // Each branch copies the held projection into a new object of its class; RandomProjection
        // is not among the families checked.
        if (const auto* p = fitted.get<PcaProjection>()) return box(g_pca_type, *p);
        if (const auto* p = fitted.get<KernelPcaProjection>()) return box(g_kernel_type, *p);
        if (const auto* p = fitted.get<LaplacianEigenmapProjection>()) return box(g_laplacian_type, *p);
        if (const auto* p = fitted.get<NeighborSphereProjection>()) return box(g_neighbor_type, *p);
        // Precondition: any projection that is none of the four above is a UmapSphereProjection,
        // whose get result is dereferenced here without a check.
        return box(g_umap_type, *fitted.get<UmapSphereProjection>());
    });
}

const PcaProjection* as_pca_projection(PyObject* object) {
    // Also accepts subtypes; while g_pca_type is null, nothing matches.
    if (!g_pca_type || !PyObject_TypeCheck(object, g_pca_type)) return nullptr;
    // Borrowed pointer into the object, valid only while the caller keeps it alive.
    return &unbox<PcaProjection>(object);
}

bool add_projection_types(PyObject* module) {
    // A failure stops at once, leaving the later type pointers null.
    if (!(g_pca_type = add_type(module, kPcaSpec))) return false;
    if (!(g_random_type = add_type(module, kRandomSpec))) return false;
    if (!(g_kernel_type = add_type(module, kKernelSpec))) return false;
    if (!(g_laplacian_type = add_type(module, kLaplacianSpec))) return false;
    if (!(g_neighbor_type = add_type(module, kNeighborSpec))) return false;
    // Made directly with PyType_FromModuleAndSpec instead of add_type, and not set on the module
    // here.
    g_umap_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kUmapSpec, nullptr));
    // The loader is added last, after the UMAP type exists, because UMAP objects pickle through
    // it.
    return g_umap_type != nullptr && add_loader(module);
}

}  // namespace korvane::py
