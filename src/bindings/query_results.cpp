/*
 * Defines five Python result types, NearestHit, PathStep, PathResult, GlobInfo and ManifoldInfo,
 * each boxing one pipeline record and giving it attributes, a repr, equality and a JSON round
 * trip. Each type is described by a getter table, a method table and a slot table, which a spec
 * bundles under its dotted Python name. add_query_result_types creates the types on the module and
 * stores them in file-level pointers. The wrap overloads and every from_json box records into
 * those pointers, so module setup must succeed before either is called.
 */
#include "bindings/query_results.hpp"

#include <array>
#include <string>

#include "bindings/attributes.hpp"
#include "bindings/pyutil/args.hpp"
#include "bindings/pyutil/box.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "bindings/pyutil/repr.hpp"
#include "pipeline/result_json.hpp"

namespace korvane::py {
namespace {

using pipeline::GlobSummary;
using pipeline::NearestResult;
using pipeline::PathResult;
using pipeline::PipelinePathStep;
using pipeline::SlicingManifold;

// Null until add_query_result_types sets them; a wrap or from_json call before that would box into
// a null type.
PyTypeObject* g_hit_type = nullptr;
PyTypeObject* g_path_type = nullptr;
PyTypeObject* g_step_type = nullptr;
PyTypeObject* g_glob_type = nullptr;
PyTypeObject* g_manifold_type = nullptr;

// ---- shared JSON methods ---------------------------------------------------------------------

template <class T>
PyObject* to_json_method(PyObject* self, PyObject*) {
    // Serialises the boxed record with the pipeline's JSON writer and hands the text back as a
    // Python str.
    return guarded([&] { return to_python(std::string_view(pipeline::to_json(unbox<T>(self)))); });
}

// from_json has exactly one parameter, json, and it is required.
constexpr std::array<Param, 1> kJsonParam{required("json")};

// Type is a pointer to the global type pointer rather than the type itself, because the type only
// exists once the module is set up; dereferencing it at call time picks up the registered type.
template <class T, auto Read, PyTypeObject** Type>
PyObject* from_json_method(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<1> a;
        if (!parse_args("from_json", kJsonParam, args, nargs, kwnames, a)) return nullptr;
        std::string text;
        if (!to_string(a[0], "from_json", "json", text)) return nullptr;
        auto read = Read(text);
        // A parse failure raises ValueError carrying the reader's own message.
        if (!read) return raise_value_error(read.error());
        // from_json is static, so the unused first argument is not an instance; the parsed record
        // is moved into a new box of the registered type.
        return box(*Type, std::move(read).value());
    });
}

// Expands to two method-table rows for record type T: to_json, and a static from_json built from
// T's JSON reader and type pointer. The text before "--" is the signature CPython shows; the text
// after it is the help text.
#define KORVANE_JSON_METHODS(T, READ, TYPE)                                                              \
    {"to_json", to_json_method<T>, METH_NOARGS,                                                        \
     "to_json($self)\n--\n\nThis result as one compact JSON object, keys in alphabetical order."},      \
    {                                                                                                  \
        "from_json", as_method<from_json_method<T, READ, TYPE>>(), kFastcall | METH_STATIC,            \
            "from_json(json)\n--\n\nRead a result back from the JSON that to_json wrote."              \
    }

// ---- NearestHit --------------------------------------------------------------------------------

PyObject* hit_repr(PyObject* self) {
    // Shows id, category and distance to four decimals; certainty and intensity are left out of
    // the repr but stay reachable as attributes.
    const auto& h = unbox<NearestResult>(self);
    return ReprBuilder("NearestHit").string("id", h.id).string("category", h.category).fixed("distance", h.distance, 4).build();
}

PyGetSetDef kHitGetters[] = {
    attribute<NearestResult, &NearestResult::id>("id"),
    attribute<NearestResult, &NearestResult::category>("category"),
    attribute<NearestResult, &NearestResult::distance>("distance"),
    attribute<NearestResult, &NearestResult::certainty>("certainty"),
    attribute<NearestResult, &NearestResult::intensity>("intensity"),
    kAttributesEnd,
};

// The all-null row ends the table; CPython stops scanning method definitions at it.
PyMethodDef kHitMethods[] = {
    KORVANE_JSON_METHODS(NearestResult, pipeline::nearest_from_json, &g_hit_type),
    {nullptr, nullptr, 0, nullptr},
};

// {0, nullptr} ends the slot list. Dealloc is specialised for the boxed record type, so the record
// held inside the box is destroyed with the object.
PyType_Slot kHitSlots[] = {
    {Py_tp_doc, const_cast<char*>("One nearest-neighbour result: item id, category, angular distance, certainty\n"
                                  "and intensity.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<NearestResult>)},
    {Py_tp_repr, reinterpret_cast<void*>(hit_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<NearestResult>)},
    {Py_tp_getset, kHitGetters},
    {Py_tp_methods, kHitMethods},
    {0, nullptr},
};

// ---- PathStep ----------------------------------------------------------------------------------

PyObject* step_repr(PyObject* self) {
    const auto& s = unbox<PipelinePathStep>(self);
    // The repr labels hop_distance as "hop"; bridge_strength has a getter but is not shown here.
    return ReprBuilder("PathStep")
        .string("id", s.id)
        .string("category", s.category)
        .fixed("cumulative_distance", s.cumulative_distance, 4)
        .fixed("hop", s.hop_distance, 4)
        .build();
}

PyGetSetDef kStepGetters[] = {
    attribute<PipelinePathStep, &PipelinePathStep::id>("id"),
    attribute<PipelinePathStep, &PipelinePathStep::category>("category"),
    attribute<PipelinePathStep, &PipelinePathStep::cumulative_distance>("cumulative_distance"),
    attribute<PipelinePathStep, &PipelinePathStep::hop_distance>("hop_distance"),
    attribute<PipelinePathStep, &PipelinePathStep::bridge_strength>("bridge_strength"),
    kAttributesEnd,
};

PyMethodDef kStepMethods[] = {
    KORVANE_JSON_METHODS(PipelinePathStep, pipeline::path_step_from_json, &g_step_type),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kStepSlots[] = {
    {Py_tp_doc, const_cast<char*>("One step of a concept path.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<PipelinePathStep>)},
    {Py_tp_repr, reinterpret_cast<void*>(step_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<PipelinePathStep>)},
    {Py_tp_getset, kStepGetters},
    {Py_tp_methods, kStepMethods},
    {0, nullptr},
};

// ---- PathResult --------------------------------------------------------------------------------

PyObject* path_repr(PyObject* self) {
    const auto& p = unbox<PathResult>(self);
    // Shows only the number of steps, not the steps themselves, so the repr stays one short line
    // for a long path.
    return ReprBuilder("PathResult").integer("steps", p.steps.size()).fixed("total_distance", p.total_distance, 4).build();
}

PyGetSetDef kPathGetters[] = {
    attribute<PathResult, &PathResult::total_distance>("total_distance"),
    attribute<PathResult, &PathResult::steps>("steps"),
    kAttributesEnd,
};

PyMethodDef kPathMethods[] = {
    KORVANE_JSON_METHODS(PathResult, pipeline::path_from_json, &g_path_type),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kPathSlots[] = {
    {Py_tp_doc, const_cast<char*>("A concept path: its steps, source first, and its total angular distance.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<PathResult>)},
    {Py_tp_repr, reinterpret_cast<void*>(path_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<PathResult>)},
    {Py_tp_getset, kPathGetters},
    {Py_tp_methods, kPathMethods},
    {0, nullptr},
};

// ---- GlobInfo ----------------------------------------------------------------------------------

PyObject* glob_repr(PyObject* self) {
    const auto& g = unbox<GlobSummary>(self);
    // member_count appears under the label "members"; centroid and top_categories are reachable
    // only as attributes.
    return ReprBuilder("GlobInfo").integer("id", g.id).integer("members", g.member_count).fixed("radius", g.radius, 4).build();
}

PyGetSetDef kGlobGetters[] = {
    attribute<GlobSummary, &GlobSummary::id>("id"),
    attribute<GlobSummary, &GlobSummary::centroid>("centroid"),
    attribute<GlobSummary, &GlobSummary::member_count>("member_count"),
    attribute<GlobSummary, &GlobSummary::radius>("radius"),
    attribute<GlobSummary, &GlobSummary::top_categories>("top_categories"),
    kAttributesEnd,
};

PyMethodDef kGlobMethods[] = {
    KORVANE_JSON_METHODS(GlobSummary, pipeline::glob_from_json, &g_glob_type),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kGlobSlots[] = {
    {Py_tp_doc, const_cast<char*>("A dense region of the projected corpus.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<GlobSummary>)},
    {Py_tp_repr, reinterpret_cast<void*>(glob_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<GlobSummary>)},
    {Py_tp_getset, kGlobGetters},
    {Py_tp_methods, kGlobMethods},
    {0, nullptr},
};

// ---- ManifoldInfo ------------------------------------------------------------------------------

// Only centroid, normal and variance ratio reach Python, so only they decide equality.
bool same_manifold(const SlicingManifold& a, const SlicingManifold& b) {
    return a.centroid == b.centroid && a.normal == b.normal && a.variance_ratio == b.variance_ratio;
}

PyObject* manifold_richcompare(PyObject* a, PyObject* b, int op) {
    // Only == and != are supported. An ordering comparison, or a comparison with an object of
    // another type, returns NotImplemented, so Python falls back to its default, which for == is
    // identity.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(a) != Py_TYPE(b)) Py_RETURN_NOTIMPLEMENTED;
    const bool equal = same_manifold(unbox<SlicingManifold>(a), unbox<SlicingManifold>(b));
    // For example, two manifolds with equal centroid and normal but variance ratios 0.5 and 0.6
    // give False for == and True for !=.
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyObject* manifold_repr(PyObject* self) {
    // Only the variance ratio is printed, to four decimals; centroid and normal are left to their
    // attributes.
    return ReprBuilder("ManifoldInfo").fixed("variance_ratio", unbox<SlicingManifold>(self).variance_ratio, 4).build();
}

PyGetSetDef kManifoldGetters[] = {
    attribute<SlicingManifold, &SlicingManifold::centroid>("centroid"),
    attribute<SlicingManifold, &SlicingManifold::normal>("normal"),
    attribute<SlicingManifold, &SlicingManifold::variance_ratio>("variance_ratio"),
    kAttributesEnd,
};

PyMethodDef kManifoldMethods[] = {
    KORVANE_JSON_METHODS(SlicingManifold, pipeline::manifold_from_json, &g_manifold_type),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kManifoldSlots[] = {
    {Py_tp_doc, const_cast<char*>("A plane fitted through the items around a query point.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<SlicingManifold>)},
    {Py_tp_repr, reinterpret_cast<void*>(manifold_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(manifold_richcompare)},
    {Py_tp_getset, kManifoldGetters},
    {Py_tp_methods, kManifoldMethods},
    {0, nullptr},
};

// Each spec pairs the dotted Python name with its slot table; the record type is given as a
// template argument. add_type instantiates these specs.
PyType_Spec kHitSpec = result_spec<NearestResult>("korvane.NearestHit", kHitSlots);
PyType_Spec kPathSpec = result_spec<PathResult>("korvane.PathResult", kPathSlots);
PyType_Spec kStepSpec = result_spec<PipelinePathStep>("korvane.PathStep", kStepSlots);
PyType_Spec kGlobSpec = result_spec<GlobSummary>("korvane.GlobInfo", kGlobSlots);
PyType_Spec kManifoldSpec = result_spec<SlicingManifold>("korvane.ManifoldInfo", kManifoldSlots);

}  // namespace

// NearestHit has no getter for confidence. Before boxing, the copy's confidence is reset to its
// default, so the hit carries only what the type exposes.
PyObject* wrap(const NearestResult& hit) {
    NearestResult carried = hit;
    carried.confidence = {};
    return box(g_hit_type, std::move(carried));
}
// The remaining overloads box the record as given, with no field reset.
PyObject* wrap(const PathResult& path) { return box(g_path_type, path); }
PyObject* wrap(const PipelinePathStep& step) { return box(g_step_type, step); }
PyObject* wrap(const GlobSummary& glob) { return box(g_glob_type, glob); }
PyObject* wrap(const SlicingManifold& manifold) { return box(g_manifold_type, manifold); }

bool add_query_result_types(PyObject* module) {
    // Stops at the first add_type that fails and returns false. Pointers assigned before it stay
    // set and the failing one gets its null result. For example, if GlobInfo fails, NearestHit,
    // PathResult and PathStep are registered, while the GlobInfo and ManifoldInfo pointers stay
    // null.
    return (g_hit_type = add_type(module, kHitSpec)) && (g_path_type = add_type(module, kPathSpec)) &&
           (g_step_type = add_type(module, kStepSpec)) && (g_glob_type = add_type(module, kGlobSpec)) &&
           (g_manifold_type = add_type(module, kManifoldSpec));
}

}  // namespace korvane::py
