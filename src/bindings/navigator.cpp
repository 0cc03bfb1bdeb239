/*
 * Binds the spherical navigator analysis to Python through a mutable NavigatorConfig class, six
 * read-only result classes and run_navigator. The constructor and the attribute setters share one
 * table of config fields, and each value is checked against that field's inclusive range.
 * run_navigator snapshots the config under its critical section, collects the pipeline's item
 * positions and runs the full analysis with the GIL released. It then flattens the native report
 * into NavigatorView and boxes it. The wrap overloads box into types that add_navigator stores in
 * process-wide globals, so they rely on that registration having succeeded.
 */
#include "bindings/navigator.hpp"

#include "bindings/attributes.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "bindings/pipeline.hpp"
#include "bindings/pyutil/args.hpp"
#include "bindings/pyutil/box.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "bindings/pyutil/gil.hpp"
#include "bindings/pyutil/repr.hpp"
#include "common/number_format.hpp"
#include "config/build_limits.hpp"
#include "navigator/navigator.hpp"

namespace korvane::py {
namespace {

using navigator::CurvatureTriple;
using navigator::LuneReport;
using navigator::NavigatorConfig;
using navigator::VoronoiCellReport;

// Filled by add_navigator and shared by the whole process, so every wrap call boxes into the types
// of the one registration.
PyTypeObject* g_config_type = nullptr;
PyTypeObject* g_report_type = nullptr;
PyTypeObject* g_antipodal_type = nullptr;
PyTypeObject* g_coverage_type = nullptr;
PyTypeObject* g_cell_type = nullptr;
PyTypeObject* g_triple_type = nullptr;
PyTypeObject* g_lune_type = nullptr;


// Slot tail shared by the result classes: docstring, deallocation through box_dealloc<T>, the
// getter table and the terminating entry.
#define KORVANE_RESULT_SLOTS(T, DOC, GETTERS)                                \
    {Py_tp_doc, const_cast<char*>(DOC)},                                     \
        {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<T>)},            \
        {Py_tp_getset, GETTERS}, {0, nullptr}

// ---- NavigatorConfig ---------------------------------------------------------------------------

// The eight settable fields in declaration order; floats and counts convert as the constructor's
// arguments do, then must lie in the field's range: an infinite or NaN radius gives NaN reports,
// no Voronoi sample leaves every cell area NaN, and a sample count without bound never finishes.
struct ConfigField {
    // Exactly one of real and count is set per entry; convert_field and config_get branch on
    // whether real is non-null.
    const char* name;
    double NavigatorConfig::*real = nullptr;
    std::uint64_t NavigatorConfig::*count = nullptr;
    double low = 0.0, high = 0.0;  // inclusive, for either kind
};

// The largest finite double, so a range ending here admits every finite value but rejects
// infinity, and NaN fails both comparisons.
constexpr double kAnyReal = 1.7976931348623157e308;
// Counts are range-checked as doubles, so their limits are expressed as doubles too.
constexpr auto kMaxSamples = static_cast<double>(config::kMaxRegionSamples);
constexpr double kMaxCount = 1e6;  // histogram bins and reported triples

// Entry i pairs with kConfigParams[i] and with the index given to KORVANE_CONFIG_ATTR, so all
// three must keep the same order. voronoi_samples starts at 1 so a cell area can be estimated, and
// gap_sharpness alone accepts negative values.
constexpr std::array<ConfigField, 8> kConfigFields{{
    {"antipodal_radius", &NavigatorConfig::antipodal_radius, nullptr, 0.0, 3.141592653589793},
    {"coverage_samples", nullptr, &NavigatorConfig::coverage_samples, 0.0, kMaxSamples},
    {"geodesic_epsilon", &NavigatorConfig::geodesic_epsilon, nullptr, 0.0, kAnyReal},
    {"density_bins", nullptr, &NavigatorConfig::density_bins, 0.0, kMaxCount},
    {"voronoi_samples", nullptr, &NavigatorConfig::voronoi_samples, 1.0, kMaxSamples},
    {"exclusivity_samples", nullptr, &NavigatorConfig::exclusivity_samples, 0.0, kMaxSamples},
    {"curvature_top_n", nullptr, &NavigatorConfig::curvature_top_n, 0.0, kMaxCount},
    {"gap_sharpness", &NavigatorConfig::gap_sharpness, nullptr, -kAnyReal, kAnyReal},
}};

constexpr std::array<Param, 8> kConfigParams{optional("antipodal_radius"), optional("coverage_samples"),
                                             optional("geodesic_epsilon"), optional("density_bins"),
                                             optional("voronoi_samples"),  optional("exclusivity_samples"),
                                             optional("curvature_top_n"),  optional("gap_sharpness")};

// The message wording follows the bounds. An upper bound of kAnyReal gives "finite", or "finite
// and at least low" when there is a lower bound. Any other upper bound gives "between low and
// high". For example voronoi_samples=0 reads "... argument 'voronoi_samples' must be between 1 and
// …, got 0".
bool in_range(const ConfigField& field, double value, const std::string& shown, const char* function) {
    if (value >= field.low && value <= field.high) return true;
    std::string range = field.high == kAnyReal ? (field.low == -kAnyReal ? std::string("finite")
                                                                         : "finite and at least " + format_display(field.low))
                                               : "between " + format_display(field.low) + " and " + format_display(field.high);
    // shown is passed in so a count prints as its integer text rather than as a formatted double.
    raise_value_error(std::string(function) + "() argument '" + field.name + "' must be " + range + ", got " + shown);
    // The ValueError is already set, so callers only need to propagate the false.
    return false;
}

// Converts `value` into `field` of `config`; on failure `config` is untouched.
bool convert_field(const ConfigField& field, PyObject* value, const char* function, NavigatorConfig& config) {
    // Real fields convert to a double; count fields convert to an unsigned integer, so a negative
    // or non-integral count fails in to_u64 before the range check.
    if (field.real) {
        double v = 0.0;
        if (!to_f64(value, function, field.name, v)) return false;
        if (!in_range(field, v, format_display(v), function)) return false;
        // Stored only after conversion and range check both pass, which keeps config unchanged on
        // failure.
        config.*field.real = v;
    } else {
        std::uint64_t v = 0;
        if (!to_u64(value, function, field.name, v)) return false;
        // A huge count such as 2**64-1 becomes about 1.8e19 as a double and fails the upper bound.
        if (!in_range(field, static_cast<double>(v), std::to_string(v), function)) return false;
        config.*field.count = v;
    }
    return true;
}

// Omitted arguments keep NavigatorConfig's defaults. The first argument that fails stops
// construction with its error, and later arguments are not checked.
PyObject* config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args<8> a;
        if (!parse_call_args("NavigatorConfig", kConfigParams, args, kwargs, a)) return nullptr;
        NavigatorConfig config;
        for (std::size_t i = 0; i < kConfigFields.size(); ++i) {
            // A null slot means the argument was not given.
            if (a[i] && !convert_field(kConfigFields[i], a[i], "NavigatorConfig", config)) return nullptr;
        }
        return box(type, config);
    });
}

// Attributes may be read and assigned from several threads; the object's critical section
// keeps each access whole under free threading (a no-op with the interpreter lock).
NavigatorConfig read_config(PyObject* self) {
    // The copy lets callers use the values after the lock is dropped, even if another thread
    // assigns in the meantime.
    NavigatorConfig copy;
    Py_BEGIN_CRITICAL_SECTION(self);
    copy = unbox<NavigatorConfig>(self);
    Py_END_CRITICAL_SECTION();
    return copy;
}

template <std::size_t I>
PyObject* config_get(PyObject* self, void*) {
    // Copies the whole record under the lock, reusing read_config, even though only one field is
    // returned.
    const NavigatorConfig config = read_config(self);
    const ConfigField& field = kConfigFields[I];
    // attribute_value is chosen by the field's type, double or uint64.
    return field.real ? attribute_value(config.*field.real) : attribute_value(config.*field.count);
}

template <std::size_t I>
int config_set(PyObject* self, PyObject* value, void*) {
    const ConfigField& field = kConfigFields[I];
    // A null value is a del statement; the fields cannot be removed.
    if (!value) {
        raise_type_error(std::string("cannot delete NavigatorConfig attribute '") + field.name + "'");
        return -1;
    }
    // Converted into a scratch copy first, so a failed assignment keeps the old value.
    NavigatorConfig scratch;
    // Conversion and range checking happen before the lock is taken, so the critical section
    // covers only the store.
    if (!convert_field(field, value, "NavigatorConfig", scratch)) return -1;
    Py_BEGIN_CRITICAL_SECTION(self);
    auto& config = unbox<NavigatorConfig>(self);
    // Only the assigned field is copied out of scratch; its other fields keep their defaults and
    // are discarded.
    if (field.real) {
        config.*field.real = scratch.*field.real;
    } else {
        config.*field.count = scratch.*field.count;
    }
    Py_END_CRITICAL_SECTION();
    return 0;
}

PyObject* config_repr(PyObject* self) {
    // The repr shows only the two sample counts, not all eight fields.
    const NavigatorConfig config = read_config(self);
    return ReprBuilder("NavigatorConfig")
        .integer("coverage_samples", config.coverage_samples)
        .integer("voronoi_samples", config.voronoi_samples)
        .build();
}

#define KORVANE_CONFIG_ATTR(I, DOC) {kConfigFields[I].name, config_get<I>, config_set<I>, DOC, nullptr}

// Entries 2, 3 and 7 round-trip through the record but, as their docstrings state, feed no
// analysis.
PyGetSetDef kConfigGetSet[] = {
    KORVANE_CONFIG_ATTR(0, "Angular radius (radians) of the cap around each antipode."),
    KORVANE_CONFIG_ATTR(1, "Random directions sampled for the coverage estimate."),
    KORVANE_CONFIG_ATTR(2, "Carried for callers; no analysis reads it."),
    KORVANE_CONFIG_ATTR(3, "Carried for callers; no analysis reads it."),
    KORVANE_CONFIG_ATTR(4, "Random directions sampled for the Voronoi cells."),
    KORVANE_CONFIG_ATTR(5, "Random directions sampled per category for cap exclusivity."),
    KORVANE_CONFIG_ATTR(6, "How many centroid triples with the largest spherical excess to report."),
    KORVANE_CONFIG_ATTR(7, "Carried for callers; no analysis reads it."),
    kAttributesEnd,
};

// The signature below restates the record's defaults; this keeps it true.
static_assert(NavigatorConfig{} == NavigatorConfig{0.5, 200000, 0.3, 20, 200000, 50000, 20, 5.0});

// The text before "\n--\n\n" is the call signature Python reads for introspection; the
// static_assert above ties its defaults to the record's.
PyType_Slot kConfigSlots[] = {
    {Py_tp_doc, const_cast<char*>("NavigatorConfig(antipodal_radius=0.5, coverage_samples=200000, "
                                  "geodesic_epsilon=0.3, density_bins=20, voronoi_samples=200000, "
                                  "exclusivity_samples=50000, curvature_top_n=20, gap_sharpness=5.0)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<NavigatorConfig>)},
    {Py_tp_repr, reinterpret_cast<void*>(config_repr)},
    {Py_tp_getset, kConfigGetSet},
    {0, nullptr},
};

// ---- result classes ----------------------------------------------------------------------------

PyGetSetDef kAntipodalGetters[] = {
    attribute<AntipodalView, &AntipodalView::category_name>("category_name"),
    attribute<AntipodalView, &AntipodalView::antipodal_coherence>("antipodal_coherence",
        "Density of items in the antipodal cap relative to a uniform spread (1 = average)."),
    attribute<AntipodalView, &AntipodalView::antipodal_item_count>("antipodal_item_count",
        "Items within the antipodal radius of the antipode."),
    attribute<AntipodalView, &AntipodalView::dominant_antipodal_category>("dominant_antipodal_category",
        "Most frequent label among those items, or None when there are none."),
    kAttributesEnd,
};

// The result classes have only getters, so their attributes are read-only from Python.
PyType_Slot kAntipodalSlots[] = {KORVANE_RESULT_SLOTS(
    AntipodalView, "What lies opposite a category's centroid on the sphere.", kAntipodalGetters)};

PyGetSetDef kCoverageGetters[] = {
    attribute<CoverageView, &CoverageView::coverage_fraction>("coverage_fraction",
                                                              "Share of the sphere inside at least one category cap."),
    attribute<CoverageView, &CoverageView::covered_area>("covered_area", "Steradians inside at least one cap."),
    attribute<CoverageView, &CoverageView::overlap_area>("overlap_area", "Steradians inside at least two caps."),
    attribute<CoverageView, &CoverageView::void_samples>("void_samples", "Samples inside no cap."),
    attribute<CoverageView, &CoverageView::total_samples>("total_samples"),
    kAttributesEnd,
};

PyType_Slot kCoverageSlots[] = {KORVANE_RESULT_SLOTS(
    CoverageView, "How much of the sphere the categories' caps cover, estimated by sampling.", kCoverageGetters)};

PyGetSetDef kCellGetters[] = {
    attribute<VoronoiCellReport, &VoronoiCellReport::category_name>("category_name"),
    attribute<VoronoiCellReport, &VoronoiCellReport::cell_area>("cell_area",
        "Estimated area (steradians) of the region closest to the centroid."),
    attribute<VoronoiCellReport, &VoronoiCellReport::item_count>("item_count"),
    attribute<VoronoiCellReport, &VoronoiCellReport::territorial_efficiency>("territorial_efficiency",
        "Items per steradian of the cell (0 for an empty cell)."),
    attribute<VoronoiCellReport, &VoronoiCellReport::graph_neighbor_overlap>("graph_neighbor_overlap",
        "Jaccard index of the Voronoi neighbours and the category-graph neighbours."),
    attribute<VoronoiCellReport, &VoronoiCellReport::voronoi_neighbors>("voronoi_neighbors",
        "Names of the categories whose cells border this one."),
    kAttributesEnd,
};

PyType_Slot kCellSlots[] = {
    KORVANE_RESULT_SLOTS(VoronoiCellReport, "A category's Voronoi territory on the sphere.", kCellGetters)};

PyGetSetDef kTripleGetters[] = {
    attribute<CurvatureTriple, &CurvatureTriple::categories>("categories", "The three category names, in layer order."),
    attribute<CurvatureTriple, &CurvatureTriple::excess>("excess",
                                                         "Spherical excess (area) of the centroids' triangle."),
    kAttributesEnd,
};

PyType_Slot kTripleSlots[] = {
    KORVANE_RESULT_SLOTS(CurvatureTriple, "Three category centroids and the area of their triangle.", kTripleGetters)};

PyGetSetDef kLuneGetters[] = {
    attribute<LuneReport, &LuneReport::category_a>("category_a"),
    attribute<LuneReport, &LuneReport::category_b>("category_b"),
    attribute<LuneReport, &LuneReport::a_leaning_count>("a_leaning_count",
                                                        "Bridges more similar to category_a's centroid."),
    attribute<LuneReport, &LuneReport::b_leaning_count>("b_leaning_count",
                                                        "Bridges more similar to category_b's centroid."),
    attribute<LuneReport, &LuneReport::on_bisector_count>("on_bisector_count", "Bridges exactly as similar to both."),
    attribute<LuneReport, &LuneReport::asymmetry>("asymmetry", "|a_leaning - b_leaning| / all bridges of the pair."),
    kAttributesEnd,
};

PyType_Slot kLuneSlots[] = {
    KORVANE_RESULT_SLOTS(LuneReport, "Which way the bridges between two categories lean.", kLuneGetters)};

PyGetSetDef kReportGetters[] = {
    attribute<NavigatorView, &NavigatorView::antipodal>("antipodal",
                                                        "One AntipodalReport per category, in category order."),
    attribute<NavigatorView, &NavigatorView::coverage>("coverage"),
    attribute<NavigatorView, &NavigatorView::voronoi>("voronoi", "One VoronoiCell per category, in category order."),
    attribute<NavigatorView, &NavigatorView::top_curvature_triples>("top_curvature_triples",
        "Centroid triples with the largest excess, largest first."),
    attribute<NavigatorView, &NavigatorView::lunes>("lunes", "One LuneReport per bridged category pair."),
    attribute<NavigatorView, &NavigatorView::num_categories>("num_categories"),
    attribute<NavigatorView, &NavigatorView::num_items>("num_items"),
    attribute<NavigatorView, &NavigatorView::explained_variance_ratio>("explained_variance_ratio"),
    kAttributesEnd,
};

PyType_Slot kReportSlots[] = {
    KORVANE_RESULT_SLOTS(NavigatorView, "The navigator's whole-layout report on a pipeline.", kReportGetters)};

// ---- run_navigator -----------------------------------------------------------------------------

constexpr std::array<Param, 2> kRunParams{required("pipeline"), keyword("config")};

// Accepts a Pipeline and an optional keyword-only NavigatorConfig, and returns a NavigatorReport.
PyObject* run_navigator(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<2> a;
        if (!parse_args("run_navigator", kRunParams, args, nargs, kwnames, a)) return nullptr;
        // as_pipeline yields null for anything that is not a Pipeline, which becomes a TypeError
        // naming the given type.
        const pipeline::KorvanePipeline* p = as_pipeline(a[0]);
        if (!p) return raise_type_error("run_navigator() argument 'pipeline' must be Pipeline, not " + type_name(a[0]));
        NavigatorConfig config;
        if (a.given(1)) {
            if (!check_instance(a[1], g_config_type, "run_navigator", "config")) return nullptr;
            // The config is snapshotted under the argument's critical section, so the analysis
            // sees fixed values while other threads may reassign its attributes.
            config = read_config(a[1]);
        }
        // Only C++ data is used while the GIL is released. The pipeline object stays alive because
        // the call's arguments hold a reference to it.
        NavigatorView view = without_gil([&] {
            const auto& ids = p->ids();
            // positions runs parallel to ids. An id missing from the index keeps a
            // default-constructed point in its slot so later indices stay aligned.
            std::vector<geometry::SphericalPoint> positions(ids.size());
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (const auto* item = p->index().get(ids[i])) positions[i] = item->position;
            }
            const auto report = navigator::run_full_analysis(p->layer(), positions, p->categories(),
                                                             p->explained_variance_ratio(), config);
            // The report is flattened here, still without the GIL, and only the boxing in wrap
            // needs the interpreter.
            return view_of(report);
        });
        return wrap(view);
    });
}

PyMethodDef kRunNavigator{"run_navigator", as_method<run_navigator>(), kFastcall,
                          "run_navigator(pipeline, *, config=None)\n--\n\n"};

// Box<NavigatorConfig> holds the record inline in the Python object.
PyType_Spec kConfigSpec{"korvane.NavigatorConfig", sizeof(Box<NavigatorConfig>), 0, box_flags<NavigatorConfig>(),
                        kConfigSlots};

// kResultSpecs[i] is registered into *kResultTypes[i], so both arrays must keep the same order.
PyType_Spec kResultSpecs[] = {
    result_spec<NavigatorView>("korvane.NavigatorReport", kReportSlots),
    result_spec<AntipodalView>("korvane.AntipodalReport", kAntipodalSlots),
    result_spec<CoverageView>("korvane.CoverageReport", kCoverageSlots),
    result_spec<VoronoiCellReport>("korvane.VoronoiCell", kCellSlots),
    result_spec<CurvatureTriple>("korvane.CurvatureTriple", kTripleSlots),
    result_spec<LuneReport>("korvane.LuneReport", kLuneSlots),
};

PyTypeObject** const kResultTypes[] = {&g_report_type, &g_antipodal_type, &g_coverage_type,
                                       &g_cell_type,   &g_triple_type,    &g_lune_type};

}  // namespace

// Each antipodal entry keeps only the number of items in its cap, a.items.size(), not the items
// themselves. The coverage fields are copied one by one. Cells, curvature triples and lunes are
// copied whole.
NavigatorView view_of(const navigator::NavigatorReport& report) {
    NavigatorView view;
    for (const auto& a : report.antipodal) {
        view.antipodal.push_back(
            {a.category_name, a.antipodal_coherence, a.items.size(), a.dominant_antipodal_category});
    }
    const auto& c = report.coverage;
    view.coverage = {c.coverage_fraction, c.covered_area, c.overlap_area, c.void_samples, c.total_samples};
    view.voronoi = report.voronoi.cells;
    view.top_curvature_triples = report.curvature.top_triples;
    view.lunes = report.lunes;
    view.num_categories = report.num_categories;
    view.num_items = report.num_items;
    view.explained_variance_ratio = report.explained_variance_ratio;
    return view;
}

// Each overload boxes into its registered type, which must be set; before add_navigator succeeds
// these pointers are null.
PyObject* wrap(const AntipodalView& report) { return box(g_antipodal_type, report); }
PyObject* wrap(const CoverageView& report) { return box(g_coverage_type, report); }
PyObject* wrap(const VoronoiCellReport& cell) { return box(g_cell_type, cell); }
PyObject* wrap(const CurvatureTriple& triple) { return box(g_triple_type, triple); }
PyObject* wrap(const LuneReport& lune) { return box(g_lune_type, lune); }
PyObject* wrap(const NavigatorView& report) { return box(g_report_type, report); }

// The config type is added first, then the six result types in table order, and the function last.
// If a step fails, false is returned at once, and the globals set by earlier steps stay set.
bool add_navigator(PyObject* module) {
    if (!(g_config_type = add_type(module, kConfigSpec))) return false;
    for (std::size_t i = 0; i < std::size(kResultSpecs); ++i)
        if (!(*kResultTypes[i] = add_type(module, kResultSpecs[i]))) return false;
    return add_function(module, kRunNavigator);
}

}  // namespace korvane::py
