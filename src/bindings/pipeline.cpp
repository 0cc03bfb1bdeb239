/*
 * Exposes a built KorvanePipeline to Python as the Pipeline type. Each object boxes a
 * PipelineObject whose const, shared pipeline is never changed, so accessors, exports and queries
 * all read it directly, and the stored input dimension is what PipelineHost gives the shared query
 * table to check query vectors against. Objects come from the constructor, from the static
 * from_json, or from wrap_pipeline and wrap_shared_pipeline; the last three box into
 * g_pipeline_type, which add_pipeline_type must set first. Builds and queries run inside
 * without_gil, after every Python argument has been read into C++ values.
 */
#include "bindings/pipeline.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/embedding_args.hpp"
#include "bindings/error_classes.hpp"
#include "bindings/faithfulness.hpp"
#include "bindings/query_table.hpp"
#include "bindings/projection.hpp"
#include "bindings/pyutil/args.hpp"
#include "bindings/pyutil/box.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "bindings/pyutil/gil.hpp"
#include "bindings/pyutil/json_convert.hpp"
#include "bindings/pyutil/repr.hpp"
#include "bindings/attributes.hpp"
#include "common/json_reader.hpp"
#include "config/pipeline_config.hpp"
#include "pipeline/export.hpp"
#include "pipeline/pipeline_json.hpp"
#include "pipeline/result_json.hpp"

namespace korvane::py {
namespace {

using pipeline::KorvaneOutput;
using pipeline::KorvanePipeline;
using pipeline::PipelineQuery;

// Shared, because a vector-store bridge hands out the pipeline it built without copying it; a
// built pipeline is immutable apart from its own locked caches.
struct PipelineObject {
    // Non-null in every object built here, because each path fills it from make_shared or from a
    // pointer already dereferenced; all accessors dereference it without a check.
    std::shared_ptr<const KorvanePipeline> pipeline;
    // Input dimension that PipelineHost::dimension reports; the constructor takes it from the
    // first embedding row, from_json from the parsed input, and wrap_shared_pipeline from the
    // pipeline itself.
    std::size_t dim = 0;
};

// Null until add_pipeline_type runs; as_pipeline tests for that, while from_json and the wrap
// functions box into it without a check.
PyTypeObject* g_pipeline_type = nullptr;

// Unboxes without a type check, so it must only receive self from this type's own slots, getters
// and methods.
const PipelineObject& self_of(PyObject* self) { return unbox<PipelineObject>(self); }

// ---- construction ----------------------------------------------------------------------------

constexpr std::array<Param, 4> kNewParams{required("categories"), required("embeddings"), keyword("projection"),
                                          keyword("config")};

// Checks arguments before building: categories, the projection's type, the config's type, the
// embeddings, their count against the categories, and only then parses the config dict, so cheap
// type errors are raised before any conversion work is done.
PyObject* pipeline_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args<4> a;
        if (!parse_call_args("Pipeline", kNewParams, args, kwargs, a)) return nullptr;
        std::vector<std::string> categories;
        if (!read_categories(a[0], "Pipeline", categories)) return nullptr;
        const projection::PcaProjection* supplied = nullptr;
        // Only a PcaProjection can be supplied; as_pca_projection returns null for any other
        // object, including other projection classes, and that raises TypeError naming the
        // received type.
        if (a.given(2) && !(supplied = as_pca_projection(a[2])))
            return raise_type_error("Pipeline() argument 'projection' must be PcaProjection or None, not " +
                                    type_name(a[2]));
        if (a.given(3) && !PyDict_Check(a[3]))
            return raise_type_error("Pipeline() argument 'config' must be dict or None, not " + type_name(a[3]));
        EmbeddingMatrix matrix;
        if (!extract_embeddings_2d(a[1], "Pipeline", "embeddings", matrix)) return nullptr;
        if (!check_lengths(categories.size(), matrix)) return nullptr;
        // The first row's length stands for the dimension of every row; with no rows it is 0.
        const std::size_t dim = matrix.size() == 0 ? 0 : matrix[0].size();
        std::optional<config::PipelineConfig> config;
        if (a.given(3)) {
            config.emplace();
            if (!read_config(a[3], *config)) return nullptr;
        }
        std::optional<projection::PcaProjection> projection;
        // Copied out of the Python PcaProjection, which keeps its own value; the copy is then
        // moved into the pipeline.
        if (supplied) projection = *supplied;

        // A view into matrix, which stays alive until the build below has finished.
        const RowsView rows = matrix.rows();
        // One of four constructors is chosen by which of projection and config were supplied; the
        // lambda touches only C++ values read above.
        auto built = without_gil([&] {
            if (projection && config)
                return KorvanePipeline::with_projection_and_config(std::move(categories), rows, std::move(*projection),
                                                                   *config);
            if (projection) return KorvanePipeline::with_projection(std::move(categories), rows, std::move(*projection));
            if (config) return KorvanePipeline::new_with_config(std::move(categories), rows, *config);
            return KorvanePipeline::create(std::move(categories), rows);
        });
        // A failed build becomes a Python exception through raise_pipeline_error, and nothing is
        // boxed.
        if (!built) return raise_pipeline_error(built.error());
        // Boxed as `type`, the class actually called, with the built pipeline moved into a new
        // shared const owner.
        return box(type, PipelineObject{std::make_shared<const KorvanePipeline>(std::move(built).value()), dim});
    });
}

// ---- special methods and properties ----------------------------------------------------------

Py_ssize_t pipeline_len(PyObject* self) { return static_cast<Py_ssize_t>(self_of(self).pipeline->size()); }
// Truth follows the item count, so an empty pipeline is falsy.
int pipeline_bool(PyObject* self) { return self_of(self).pipeline->size() > 0 ? 1 : 0; }

PyObject* pipeline_repr(PyObject* self) {
    // Shows only the item count, read from the pipeline on each call.
    return ReprBuilder("Pipeline").integer("items", self_of(self).pipeline->size()).build();
}

PyObject* get_num_items(PyObject* self, void*) {
    // Same count as len(), but as a Python int property.
    return to_python(static_cast<std::uint64_t>(self_of(self).pipeline->size()));
}

PyObject* get_categories(PyObject* self, void*) {
    return guarded([&] { return to_list(self_of(self).pipeline->categories()); });
}

PyObject* get_projection_kind(PyObject* self, void*) {
    // The family actually held, which differs from the configuration when a projection was supplied.
    const auto index = self_of(self).pipeline->projection().family().index();
    // The cast reads variant index i as the ProjectionKind with value i, so family()'s
    // alternatives must be declared in ProjectionKind's order.
    return to_python(config::short_name(static_cast<config::ProjectionKind>(index)));
}

PyObject* get_evr(PyObject* self, void*) { return PyFloat_FromDouble(self_of(self).pipeline->explained_variance_ratio()); }

// Every setter slot is null, so assigning to any of these properties raises AttributeError.
PyGetSetDef kGetters[] = {
    {"num_items", get_num_items, nullptr, nullptr, nullptr},
    {"categories", get_categories, nullptr, nullptr, nullptr},
    {"projection_kind", get_projection_kind, nullptr,
     "Short stable name of the projection family — \"pca\", \"kernel_pca\",\n\"laplacian_eigenmap\", "
     "\"umap_sphere\" or \"neighbor_sphere\".",
     nullptr},
    {"explained_variance_ratio", get_evr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- plain accessors (the lock is kept) ------------------------------------------------------

PyObject* config_method(PyObject* self, PyObject*) {
    // A conversion failure other than MemoryError is re-raised as ValueError that carries the
    // original exception's text; MemoryError, or success, passes straight through.
    return guarded([&]() -> PyObject* {
        PyObject* dict = from_json_value(config::to_value(self_of(self).pipeline->config()));
        if (dict || PyErr_ExceptionMatches(PyExc_MemoryError)) return dict;
        // PyErr_GetRaisedException takes and clears the pending exception, so PyObject_Str below
        // runs with no error set.
        Ref raised = Ref::steal(PyErr_GetRaisedException());
        Ref text = Ref::steal(raised ? PyObject_Str(raised.get()) : nullptr);
        const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        // Clears anything PyObject_Str or PyUnicode_AsUTF8 may have set; if either failed, the
        // message is simply left empty.
        PyErr_Clear();
        return raise_value_error(std::string("failed to serialize config: ") + (message ? message : ""));
    });
}

PyObject* unique_categories_method(PyObject* self, PyObject*) {
    return guarded([&] { return to_list(self_of(self).pipeline->unique_categories()); });
}

// Takes ownership of the new reference in `value` and always drops it, because
// PyDict_SetItemString keeps its own; a null value means its constructor already set an error,
// passed on as false.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    if (!value) return false;
    const int rc = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return rc == 0;
}

PyObject* exported_points_method(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const auto points = pipeline::exported_points(*self_of(self).pipeline);
        // PyList_New leaves every slot empty; if a later step fails, Ref drops the partly filled
        // list, whose deallocation skips empty slots.
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(points.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const auto& p = points[i];
            Ref dict = Ref::steal(PyDict_New());
            if (!dict) return nullptr;
            // Ten keys per point in this order; the || chain stops at the first failed conversion
            // or insertion, leaving that error set and returning null.
            if (!set_item(dict.get(), "id", to_python(std::string_view(p.id))) ||
                !set_item(dict.get(), "category", to_python(std::string_view(p.category))) ||
                !set_item(dict.get(), "r", PyFloat_FromDouble(p.r)) ||
                !set_item(dict.get(), "theta", PyFloat_FromDouble(p.theta)) ||
                !set_item(dict.get(), "phi", PyFloat_FromDouble(p.phi)) ||
                !set_item(dict.get(), "x", PyFloat_FromDouble(p.x)) ||
                !set_item(dict.get(), "y", PyFloat_FromDouble(p.y)) ||
                !set_item(dict.get(), "z", PyFloat_FromDouble(p.z)) ||
                !set_item(dict.get(), "certainty", PyFloat_FromDouble(p.certainty)) ||
                !set_item(dict.get(), "intensity", PyFloat_FromDouble(p.intensity)))
                return nullptr;
            // PyList_SET_ITEM steals the dict reference, so release hands it over without a
            // decref.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
        }
        return list.release();
    });
}

PyObject* to_json_method(PyObject* self, PyObject*) {
    // The whole JSON text is built in C++ first and then converted into one str.
    return guarded([&] { return to_python(std::string_view(pipeline::to_json(*self_of(self).pipeline))); });
}

PyObject* to_csv_method(PyObject* self, PyObject*) {
    return guarded([&] { return to_python(std::string_view(pipeline::to_csv(*self_of(self).pipeline))); });
}

// ---- queries ---------------------------------------------------------------------------------

// How the shared query table reaches a Pipeline: its failures are ValueError.
struct PipelineHost {
    // Name of the vector argument given to the shared query table for a Pipeline.
    static constexpr const char* kVector = "query";
    template <class F>
    static PyObject* enter(PyObject* self, F&& body) {
        // Every query body runs inside guarded with the boxed PipelineObject as its argument.
        return guarded([&]() -> PyObject* { return body(self_of(self)); });
    }
    // Always known for a Pipeline, so the optional is never empty here.
    static std::optional<std::size_t> dimension(const PipelineObject& p) { return p.dim; }
    // Item count taken as the number of stored ids.
    static std::optional<std::size_t> items(const PipelineObject& p) { return p.pipeline->ids().size(); }
    // An empty result only ever follows raise_pipeline_error, so the Python exception is already
    // set when the caller returns null.
    static std::optional<KorvaneOutput> query(const PipelineObject& p, const PipelineQuery& request,
                                              std::span<const double> vector) {
        auto result = without_gil([&] { return p.pipeline->query(request, vector); });
        if (!result) {
            raise_pipeline_error(result.error());
            return std::nullopt;
        }
        return std::move(result).value();
    }
    // Borrowed pointer, valid while the PipelineObject and its shared owner live.
    static const KorvanePipeline* built(const PipelineObject& p) { return p.pipeline.get(); }
    static PyObject* unexpected_output() { return raise_value_error("unexpected output type"); }
};

using queries::Method;

// k is optional; nearest, nearest_json and hierarchical_nearest all share this parameter list.
constexpr Param kNearestParams[]{required("query"), optional("k")};
constexpr Method kNearest{"nearest", kNearestParams};
constexpr Method kNearestJson{"nearest_json", kNearestParams};
constexpr Method kHierarchicalNearest{
    "hierarchical_nearest", kNearestParams,
    "Hierarchical nearest-neighbor search. Falls back to plain\n[`nearest`](Self::nearest) when EVR is above\n"
    "`config.routing.low_evr_threshold`; otherwise routes the query\nto a domain group and drills into its member "
    "categories."};
// min_cosine is optional and shared by the plain and JSON forms.
constexpr Param kSimilarParams[]{required("query"), optional("min_cosine")};
constexpr Method kSimilarAbove{"similar_above", kSimilarParams};
constexpr Method kSimilarAboveJson{"similar_above_json", kSimilarParams};
// graph_k and query are keyword-only, after the two required ids.
constexpr Param kConceptPathParams[]{required("source_id"), required("target_id"), keyword("graph_k"), keyword("query")};
constexpr Method kConceptPath{"concept_path", kConceptPathParams};
constexpr Method kConceptPathJson{"concept_path_json", kConceptPathParams};
// All three are keyword-only, so detect_globs can be called with no arguments.
constexpr Param kGlobParams[]{keyword("k"), keyword("max_k"), keyword("query")};
constexpr Method kDetectGlobs{"detect_globs", kGlobParams};
constexpr Method kDetectGlobsJson{"detect_globs_json", kGlobParams};
// neighborhood_k is keyword-only; query is required.
constexpr Param kManifoldParams[]{required("query"), keyword("neighborhood_k")};
constexpr Method kLocalManifold{"local_manifold", kManifoldParams};
constexpr Method kLocalManifoldJson{"local_manifold_json", kManifoldParams};
// Category comes first, then the query vector, then an optional k.
constexpr Param kDrillDownParams[]{required("category"), required("query"), optional("k")};
constexpr Method kDrillDown{"drill_down", kDrillDownParams};
constexpr Param kCategoryPathParams[]{required("source_category"), required("target_category")};
constexpr Method kCategoryConceptPath{"category_concept_path", kCategoryPathParams};
constexpr Param kCategoryNeighborsParams[]{required("category"), optional("k")};
constexpr Method kCategoryNeighbors{"category_neighbors", kCategoryNeighborsParams};
// Takes no arguments, so it is registered through entry_noargs rather than query<>.
constexpr Method kCategoryStats{"category_stats", {}};

// Json selects the _json twin, built by the shared table from the same Kind and parameter list.
template <class Kind, const Method& M, bool Json = false>
PyMethodDef query() {
    return queries::entry<PipelineHost, Kind, M, Json>();
}

// Not wrapped in guarded here; argument parsing and error handling happen in
// pipeline_faithfulness.
PyObject* faithfulness_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pipeline_faithfulness(*self_of(self).pipeline, args, nargs, kwnames);
}

PyObject* domain_groups_method(PyObject* self, PyObject*) {
    // Taken from the pipeline's layer on every call.
    return guarded([&] { return to_list(self_of(self).pipeline->layer().domain_groups()); });
}

PyObject* fitted_projection_method(PyObject* self, PyObject*) {
    // Returns a separate object of the matching projection class, which can be pickled while the
    // Pipeline cannot.
    return wrap_fitted_projection(self_of(self).pipeline->projection());
}

// A pipeline is its corpus plus everything built from it, and rebuilding from the corpus is
// deterministic; what travels to other processes is the fitted projection, a few kilobytes.
PyObject* reduce_method(PyObject*, PyObject*) {
    // __reduce__ serves both pickle and copy.copy, so both raise this TypeError.
    return raise_type_error(
        "cannot pickle or copy a Pipeline: it holds its whole corpus and every index built from it. Pickle "
        "pipeline.fitted_projection() instead and project with it where the data lives, or rebuild the "
        "Pipeline from the corpus (the build is deterministic)");
}

PyObject* projection_warnings_method(PyObject* self, PyObject*) {
    return guarded([&] { return to_list(self_of(self).pipeline->warnings()); });
}

// ---- from_json -------------------------------------------------------------------------------

PyObject* from_json_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        // Static inside the lambda, so one parameter table serves every call.
        static constexpr std::array<Param, 1> kParams{required("json")};
        Args<1> a;
        if (!parse_args("from_json", kParams, args, nargs, kwnames, a)) return nullptr;
        std::string text;
        if (!to_string(a[0], "from_json", "json", text)) return nullptr;
        auto input = pipeline::pipeline_input_from_json(text);
        if (!input) return raise_value_error(input.error());
        // Dimension is read from the parsed input before its categories are moved out below.
        const std::size_t dim = input->dimension();
        // A build is long work whatever form its input came in.
        auto built = without_gil([&] { return KorvanePipeline::create(std::move(input->categories), input->rows()); });
        if (!built) return raise_pipeline_error(built.error());
        // A static method has no class argument, so the result is boxed as g_pipeline_type.
        return box(g_pipeline_type, PipelineObject{std::make_shared<const KorvanePipeline>(std::move(built).value()), dim});
    });
}

}  // namespace

// ---- method table and type -------------------------------------------------------------------

namespace {

// Five queries also get a _json twin built from the same Kind and parameter list; faithfulness and
// from_json use the fastcall convention, the rest take no arguments.
PyMethodDef kMethods[] = {
    query<queries::Nearest, kNearest>(),
    query<queries::Nearest, kNearestJson, true>(),
    query<queries::SimilarAbove, kSimilarAbove>(),
    query<queries::SimilarAbove, kSimilarAboveJson, true>(),
    query<queries::ConceptPath, kConceptPath>(),
    query<queries::ConceptPath, kConceptPathJson, true>(),
    query<queries::DetectGlobs, kDetectGlobs>(),
    query<queries::DetectGlobs, kDetectGlobsJson, true>(),
    query<queries::LocalManifold, kLocalManifold>(),
    query<queries::LocalManifold, kLocalManifoldJson, true>(),
    query<queries::HierarchicalNearest, kHierarchicalNearest>(),
    query<queries::DrillDown, kDrillDown>(),
    query<queries::CategoryConceptPath, kCategoryConceptPath>(),
    query<queries::CategoryNeighbors, kCategoryNeighbors>(),
    {"faithfulness", as_method<faithfulness_method>(), kFastcall, kFaithfulnessDoc},
    queries::entry_noargs<PipelineHost, queries::CategoryStats, kCategoryStats>(),
    {"from_json", as_method<from_json_method>(), kFastcall | METH_STATIC, "from_json(json)\n--\n\n"},
    {"config", config_method, METH_NOARGS,
     "config($self)\n--\n\nReturn the [`PipelineConfig`] this pipeline was built with, as a dict."},
    {"unique_categories", unique_categories_method, METH_NOARGS, "unique_categories($self)\n--\n\n"},
    {"exported_points", exported_points_method, METH_NOARGS, "exported_points($self)\n--\n\n"},
    {"to_json", to_json_method, METH_NOARGS, "to_json($self)\n--\n\n"},
    {"to_csv", to_csv_method, METH_NOARGS, "to_csv($self)\n--\n\n"},
    {"domain_groups", domain_groups_method, METH_NOARGS,
     "domain_groups($self)\n--\n\nCoarse domain groups detected from category geometry."},
    {"projection_warnings", projection_warnings_method, METH_NOARGS,
     "projection_warnings($self)\n--\n\nStructured warnings when projection quality (EVR) is below the\n"
     "configured threshold. Empty when the projection is healthy."},
    {"fitted_projection", fitted_projection_method, METH_NOARGS,
     "fitted_projection($self)\n--\n\nThe projection this pipeline fitted (or was given), as a new\n"
     "PcaProjection, KernelPcaProjection, LaplacianEigenmap,\n"
     "NeighborSphereProjection or (for a umap_sphere pipeline)\n"
     "UmapSphereProjection that projects exactly as\n"
     "the pipeline does; it pickles, unlike the pipeline."},
    {"__reduce__", reduce_method, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// No tp_init is given, so every argument check for Pipeline(...) happens in pipeline_new.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Pipeline(categories, embeddings, *, projection=None, config=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(pipeline_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<PipelineObject>)},
    {Py_tp_repr, reinterpret_cast<void*>(pipeline_repr)},
    {Py_sq_length, reinterpret_cast<void*>(pipeline_len)},
    {Py_nb_bool, reinterpret_cast<void*>(pipeline_bool)},
    {Py_tp_getset, kGetters},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// The basic size is a whole Box<PipelineObject>, so the shared pointer and dimension live inside
// the Python object.
PyType_Spec kSpec{"korvane.Pipeline", sizeof(Box<PipelineObject>), 0, box_flags<PipelineObject>(), kSlots};

}  // namespace

// Must run before from_json, wrap_pipeline or wrap_shared_pipeline; a failed add leaves the type
// null.
bool add_pipeline_type(PyObject* module) { return (g_pipeline_type = add_type(module, kSpec)) != nullptr; }

PyObject* wrap_pipeline(pipeline::KorvanePipeline pipeline, std::size_t dim) {
    // Takes the pipeline by value and moves it into a new shared owner.
    return box(g_pipeline_type, PipelineObject{std::make_shared<const KorvanePipeline>(std::move(pipeline)), dim});
}

const pipeline::KorvanePipeline* as_pipeline(PyObject* object) {
    // PyObject_TypeCheck also accepts subtypes; while g_pipeline_type is null, nothing matches.
    if (!g_pipeline_type || !PyObject_TypeCheck(object, g_pipeline_type)) return nullptr;
    // The pointer borrows from the object, which the caller must keep alive while using it.
    return unbox<PipelineObject>(object).pipeline.get();
}

PyObject* wrap_shared_pipeline(std::shared_ptr<const pipeline::KorvanePipeline> pipeline) {
    // The dimension is read from the pipeline before the pointer is moved into the box.
    const std::size_t dim = pipeline->dimension();
    return box(g_pipeline_type, PipelineObject{std::move(pipeline), dim});
}

bool read_categories(PyObject* object, const char* function, std::vector<std::string>& out) {
    // "categories" is passed as the argument name used in any conversion error.
    return to_string_list(object, function, "categories", out);
}

bool read_config(PyObject* object, config::PipelineConfig& out) {
    json::Value value;
    // A failed conversion returns false here without adding a second exception.
    if (!to_json_value(object, value)) return false;
    auto read = config::from_value(value);
    if (!read) {
        // Only a value that converts but fails PipelineConfig validation gets this
        // invalid-argument error.
        raise_invalid_argument("config", "invalid PipelineConfig dict: " + read.error().display());
        return false;
    }
    // out is written only on success, so a caller's config is left untouched after any failure.
    out = std::move(read).value();
    return true;
}

}  // namespace korvane::py
