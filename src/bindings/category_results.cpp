/*
 * Exposes the category layer's query results to Python as eight read-only record classes that
 * Python code cannot instantiate. Each class comes from a PyType_Spec that bundles a getter table,
 * a repr and a dealloc slot. add_category_result_types creates the types from kSpecs and stores
 * each one in the matching global through kTypes. The wrap overloads then box a result into that
 * type, so they need the types to have been added first. CategorySummary is reduced to a
 * SummaryInfo before boxing, and that is the only class here with value comparison.
 */
#include "bindings/category_results.hpp"

#include "bindings/attributes.hpp"

#include <string>

#include "bindings/pyutil/box.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/repr.hpp"

namespace korvane::py {
namespace {

using category::BridgeItem;
using category::CategoryPath;
using category::CategoryPathStep;
using category::DomainGroup;
using category::InnerSphereReport;
using category::ProjectionWarning;
using DrillHit = category::DrillDownHit;

// What a CategorySummaryInfo shows; equality compares exactly these seven values.
struct SummaryInfo {
    std::string name;
    std::uint64_t member_count = 0;
    double centroid_theta = 0.0;
    double centroid_phi = 0.0;
    double angular_spread = 0.0;
    double cohesion = 0.0;
    double bridge_quality = 0.0;
    // Defaulted, so two summaries are equal only when all seven fields match exactly. For the
    // doubles, 0.0 equals -0.0 and NaN never equals anything.
    friend bool operator==(const SummaryInfo&, const SummaryInfo&) = default;
};

// Each stays null until add_category_result_types stores the created type. The wrap overloads pass
// it to box as it stands.
PyTypeObject* g_summary_type = nullptr;
PyTypeObject* g_bridge_type = nullptr;
PyTypeObject* g_step_type = nullptr;
PyTypeObject* g_path_type = nullptr;
PyTypeObject* g_drill_type = nullptr;
PyTypeObject* g_sphere_type = nullptr;
PyTypeObject* g_group_type = nullptr;
PyTypeObject* g_warning_type = nullptr;

// Enumerations show their display names.
constexpr auto kDisplayName = [](auto value) { return category::display_name(value); };

// ---- CategorySummaryInfo -----------------------------------------------------------------------


PyObject* summary_repr(PyObject* self) {
    // The repr shows only name, members, cohesion and bridge_quality, the last two with four
    // decimals. Centroid and spread are left to the attributes.
    const auto& v = unbox<SummaryInfo>(self);
    return ReprBuilder("CategorySummaryInfo")
        .string("name", v.name)
        .integer("members", v.member_count)
        .fixed("cohesion", v.cohesion, 4)
        .fixed("bridge_quality", v.bridge_quality, 4)
        .build();
}

// Every getter table ends with kAttributesEnd, the all-null row that marks its end. Each row's
// setter is null, so Python can read these attributes but not assign them.
PyGetSetDef kSummaryGetters[] = {
    attribute<SummaryInfo, &SummaryInfo::name>("name"),
    attribute<SummaryInfo, &SummaryInfo::member_count>("member_count"),
    attribute<SummaryInfo, &SummaryInfo::centroid_theta>("centroid_theta"),
    attribute<SummaryInfo, &SummaryInfo::centroid_phi>("centroid_phi"),
    attribute<SummaryInfo, &SummaryInfo::angular_spread>("angular_spread"),
    attribute<SummaryInfo, &SummaryInfo::cohesion>("cohesion"),
    attribute<SummaryInfo, &SummaryInfo::bridge_quality>(
        "bridge_quality",
        "Mean territorial-adjusted bridge strength across outgoing edges.\n0.0 if this category has no bridged neighbors."),
    kAttributesEnd,
};

// The only slot table with Py_tp_richcompare, which is why this class alone is boxed as its own
// SummaryInfo rather than as the category record.
PyType_Slot kSummarySlots[] = {
    {Py_tp_doc, const_cast<char*>("A category's summary: size, centroid direction, spread, cohesion and bridge quality.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<SummaryInfo>)},
    {Py_tp_repr, reinterpret_cast<void*>(summary_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare<SummaryInfo>)},
    {Py_tp_getset, kSummaryGetters},
    {0, nullptr},
};

// ---- BridgeItemInfo ----------------------------------------------------------------------------


PyObject* bridge_repr(PyObject* self) {
    // The classification is written raw through display_name, unquoted, while numbers go through
    // integer and fixed.
    const auto& v = unbox<BridgeItem>(self);
    return ReprBuilder("BridgeItemInfo")
        .integer("item", v.item_index)
        .integer("src", v.source_category)
        .integer("tgt", v.target_category)
        .fixed("strength", v.bridge_strength, 4)
        .raw("class", category::display_name(v.classification))
        .build();
}

// classification and relation go through kDisplayName. If a member is a std::optional,
// converted_value returns None when it is empty and hands only a present value to display_name.
PyGetSetDef kBridgeGetters[] = {
    attribute<BridgeItem, &BridgeItem::item_index>("item_index"),
    attribute<BridgeItem, &BridgeItem::source_category>("source_category"),
    attribute<BridgeItem, &BridgeItem::target_category>("target_category"),
    attribute<BridgeItem, &BridgeItem::affinity_to_source>("affinity_to_source"),
    attribute<BridgeItem, &BridgeItem::affinity_to_target>("affinity_to_target"),
    attribute<BridgeItem, &BridgeItem::bridge_strength>("bridge_strength"),
    converted_attribute<BridgeItem, kDisplayName, &BridgeItem::classification>(
        "classification", "One of \"Genuine\", \"OverlapArtifact\", or \"Weak\"."),
    converted_attribute<BridgeItem, kDisplayName, &BridgeItem::relation>(
        "relation",
        "Inferred semantic relation as a snake_case string (e.g.\n\"studies\", \"applies_to\", \"shared_method\"), or "
        "None if no relation\nwas inferred for this bridge."),
    kAttributesEnd,
};

PyType_Slot kBridgeSlots[] = {
    {Py_tp_doc, const_cast<char*>("An item that links its category to a foreign one.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<BridgeItem>)},
    {Py_tp_repr, reinterpret_cast<void*>(bridge_repr)},
    {Py_tp_getset, kBridgeGetters},
    {0, nullptr},
};

// ---- CategoryPathStep --------------------------------------------------------------------------


PyObject* step_repr(PyObject* self) {
    // bridges shows how many entries bridges_to_next holds, not the entries themselves.
    const auto& v = unbox<CategoryPathStep>(self);
    return ReprBuilder("CategoryPathStep")
        .string("category", v.category_name)
        .fixed("distance", v.cumulative_distance, 4)
        .integer("bridges", v.bridges_to_next.size())
        .fixed("hop_conf", v.hop_confidence, 4)
        .build();
}

// bridges_to_next is converted by its type through attribute_value. A vector becomes a new list on
// every read, with each record wrapped into its own class.
PyGetSetDef kStepGetters[] = {
    attribute<CategoryPathStep, &CategoryPathStep::category_index>("category_index"),
    attribute<CategoryPathStep, &CategoryPathStep::category_name>("category_name"),
    attribute<CategoryPathStep, &CategoryPathStep::cumulative_distance>("cumulative_distance"),
    attribute<CategoryPathStep, &CategoryPathStep::bridges_to_next>("bridges_to_next"),
    attribute<CategoryPathStep, &CategoryPathStep::hop_confidence>(
        "hop_confidence",
        "Spatial confidence of this hop: bridge_strength × territorial_factor.\n0.0 for the last step."),
    kAttributesEnd,
};

PyType_Slot kStepSlots[] = {
    {Py_tp_doc, const_cast<char*>("One category on a category path.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CategoryPathStep>)},
    {Py_tp_repr, reinterpret_cast<void*>(step_repr)},
    {Py_tp_getset, kStepGetters},
    {0, nullptr},
};

// ---- CategoryPathResult ------------------------------------------------------------------------


PyObject* path_repr(PyObject* self) {
    // steps shows the length of the route, not its categories.
    const auto& v = unbox<CategoryPath>(self);
    return ReprBuilder("CategoryPathResult")
        .integer("steps", v.steps.size())
        .fixed("total_distance", v.total_distance, 4)
        .fixed("path_conf", v.path_confidence, 4)
        .build();
}

// Reading steps builds its list afresh on every access, so changing the returned list leaves the
// held path as it was.
PyGetSetDef kPathGetters[] = {
    attribute<CategoryPath, &CategoryPath::total_distance>("total_distance"),
    attribute<CategoryPath, &CategoryPath::steps>("steps"),
    attribute<CategoryPath, &CategoryPath::path_confidence>(
        "path_confidence",
        "Product of all hop confidences along the path. Low values indicate\nthe path routes through shaky connections."),
    kAttributesEnd,
};

PyType_Slot kPathSlots[] = {
    {Py_tp_doc, const_cast<char*>("The cheapest route between two categories through the category graph.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<CategoryPath>)},
    {Py_tp_repr, reinterpret_cast<void*>(path_repr)},
    {Py_tp_getset, kPathGetters},
    {0, nullptr},
};

// ---- DrillDownHit ------------------------------------------------------------------------------


PyObject* drill_repr(PyObject* self) {
    // used_inner_sphere is written raw as true or false, unquoted.
    const auto& v = unbox<DrillHit>(self);
    return ReprBuilder("DrillDownHit")
        .integer("item", v.item_index)
        .fixed("distance", v.distance, 4)
        .raw("inner", v.used_inner_sphere ? "true" : "false")
        .build();
}

// used_inner_sphere is a bool, so the bool overload of attribute_value makes it a Python bool
// rather than an int.
PyGetSetDef kDrillGetters[] = {
    attribute<DrillHit, &DrillHit::item_index>("item_index"),
    attribute<DrillHit, &DrillHit::distance>("distance"),
    attribute<DrillHit, &DrillHit::used_inner_sphere>("used_inner_sphere"),
    kAttributesEnd,
};

PyType_Slot kDrillSlots[] = {
    {Py_tp_doc, const_cast<char*>("A category member found by drill-down search.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<DrillHit>)},
    {Py_tp_repr, reinterpret_cast<void*>(drill_repr)},
    {Py_tp_getset, kDrillGetters},
    {0, nullptr},
};

// ---- InnerSphereInfo ---------------------------------------------------------------------------


PyObject* sphere_repr(PyObject* self) {
    // Shows the inner explained variance ratio and its improvement with four decimals each.
    const auto& v = unbox<InnerSphereReport>(self);
    return ReprBuilder("InnerSphereInfo")
        .string("category", v.category_name)
        .integer("members", v.member_count)
        .fixed("evr", v.inner_evr, 4)
        .fixed("improvement", v.evr_improvement, 4)
        .build();
}

// Each member, projection_type included, is converted by its own C++ type with no row-specific
// conversion.
PyGetSetDef kSphereGetters[] = {
    attribute<InnerSphereReport, &InnerSphereReport::category_name>("category_name"),
    attribute<InnerSphereReport, &InnerSphereReport::category_index>("category_index"),
    attribute<InnerSphereReport, &InnerSphereReport::member_count>("member_count"),
    attribute<InnerSphereReport, &InnerSphereReport::projection_type>("projection_type"),
    attribute<InnerSphereReport, &InnerSphereReport::inner_evr>("inner_evr"),
    attribute<InnerSphereReport, &InnerSphereReport::global_subset_evr>("global_subset_evr"),
    attribute<InnerSphereReport, &InnerSphereReport::evr_improvement>("evr_improvement"),
    kAttributesEnd,
};

PyType_Slot kSphereSlots[] = {
    {Py_tp_doc, const_cast<char*>("A category that received its own inner sphere.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<InnerSphereReport>)},
    {Py_tp_repr, reinterpret_cast<void*>(sphere_repr)},
    {Py_tp_getset, kSphereGetters},
    {0, nullptr},
};

// ---- DomainGroupInfo ---------------------------------------------------------------------------

PyObject* group_repr(PyObject* self) {
    // categories counts member_categories, and items is total_items.
    const auto& v = unbox<DomainGroup>(self);
    return ReprBuilder("DomainGroupInfo")
        .integer("categories", v.member_categories.size())
        .integer("items", v.total_items)
        .fixed("cohesion", v.cohesion, 4)
        .build();
}

// The centroid rows give two member pointers. get_member folds .* over the path, so centroid_theta
// reads unbox<DomainGroup>(self).centroid.theta.
PyGetSetDef kGroupGetters[] = {
    attribute<DomainGroup, &DomainGroup::member_categories>("member_categories",
                                                           "Indices of member categories in the category layer."),
    attribute<DomainGroup, &DomainGroup::category_names>("category_names"),
    attribute<DomainGroup, &DomainGroup::centroid, &geometry::SphericalPoint::theta>("centroid_theta"),
    attribute<DomainGroup, &DomainGroup::centroid, &geometry::SphericalPoint::phi>("centroid_phi"),
    attribute<DomainGroup, &DomainGroup::angular_spread>("angular_spread"),
    attribute<DomainGroup, &DomainGroup::cohesion>("cohesion"),
    attribute<DomainGroup, &DomainGroup::total_items>("total_items"),
    kAttributesEnd,
};

PyType_Slot kGroupSlots[] = {
    {Py_tp_doc, const_cast<char*>("A coarse group of related categories.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<DomainGroup>)},
    {Py_tp_repr, reinterpret_cast<void*>(group_repr)},
    {Py_tp_getset, kGroupGetters},
    {0, nullptr},
};

// ---- ProjectionWarningInfo ---------------------------------------------------------------------


PyObject* warning_repr(PyObject* self) {
    // The severity is written raw through display_name, and the message is quoted through string.
    const auto& v = unbox<ProjectionWarning>(self);
    return ReprBuilder("ProjectionWarningInfo")
        .raw("severity", category::display_name(v.severity))
        .fixed("evr", v.evr, 4)
        .string("msg", v.message)
        .build();
}

// severity is shown as its display name, not as the enum's number.
PyGetSetDef kWarningGetters[] = {
    attribute<ProjectionWarning, &ProjectionWarning::message>("message"),
    attribute<ProjectionWarning, &ProjectionWarning::evr>("evr"),
    converted_attribute<ProjectionWarning, kDisplayName, &ProjectionWarning::severity>(
        "severity", "\"Info\", \"Warning\", or \"Critical\"."),
    kAttributesEnd,
};

PyType_Slot kWarningSlots[] = {
    {Py_tp_doc, const_cast<char*>("What the explained variance ratio says about the projection's trustworthiness.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ProjectionWarning>)},
    {Py_tp_repr, reinterpret_cast<void*>(warning_repr)},
    {Py_tp_getset, kWarningGetters},
    {0, nullptr},
};

// Must stay in the same order as kTypes. add_category_result_types pairs them by index, so
// reordering one list alone would store a type in the wrong global, and wrap would then box
// records into the wrong class.
PyType_Spec kSpecs[] = {
    result_spec<SummaryInfo>("korvane.CategorySummaryInfo", kSummarySlots),
    result_spec<BridgeItem>("korvane.BridgeItemInfo", kBridgeSlots),
    result_spec<CategoryPathStep>("korvane.CategoryPathStep", kStepSlots),
    result_spec<CategoryPath>("korvane.CategoryPathResult", kPathSlots),
    result_spec<DrillHit>("korvane.DrillDownHit", kDrillSlots),
    result_spec<InnerSphereReport>("korvane.InnerSphereInfo", kSphereSlots),
    result_spec<DomainGroup>("korvane.DomainGroupInfo", kGroupSlots),
    result_spec<ProjectionWarning>("korvane.ProjectionWarningInfo", kWarningSlots),
};

// Addresses of the globals, so the loop in add_category_result_types can assign through them.
PyTypeObject** const kTypes[] = {&g_summary_type, &g_bridge_type, &g_step_type,  &g_path_type,
                                 &g_drill_type,   &g_sphere_type, &g_group_type, &g_warning_type};

}  // namespace

// Copies the seven shown values into a SummaryInfo and splits centroid_position into its theta and
// phi.
PyObject* wrap(const category::CategorySummary& s) {
    return box(g_summary_type, SummaryInfo{s.name, s.member_count, s.centroid_position.theta, s.centroid_position.phi,
                                           s.angular_spread, s.cohesion, s.bridge_quality});
}
// These overloads box the record type itself, using the type stored in the matching global.
PyObject* wrap(const BridgeItem& bridge) { return box(g_bridge_type, bridge); }
PyObject* wrap(const CategoryPathStep& step) { return box(g_step_type, step); }
PyObject* wrap(const CategoryPath& path) { return box(g_path_type, path); }
PyObject* wrap(const DrillHit& hit) { return box(g_drill_type, hit); }
PyObject* wrap(const InnerSphereReport& report) { return box(g_sphere_type, report); }
PyObject* wrap(const DomainGroup& group) { return box(g_group_type, group); }
PyObject* wrap(const ProjectionWarning& warning) { return box(g_warning_type, warning); }

// Creates the types one by one in kSpecs order and returns false at the first failure.
bool add_category_result_types(PyObject* module) {
    // Each add_type result is stored before it is tested. If the third fails, g_summary_type and
    // g_bridge_type stay set, g_step_type gets the null result and the later globals stay null.
    for (std::size_t i = 0; i < std::size(kSpecs); ++i)
        if (!(*kTypes[i] = add_type(module, kSpecs[i]))) return false;
    return true;
}

}  // namespace korvane::py
