// The navigator classes: NavigatorConfig (settable), NavigatorReport and its five read-only
// result classes, and run_navigator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/pyutil/ref.hpp"
#include "navigator/report.hpp"

namespace korvane::py {

// What Python sees of a core antipodal report: the item list is reduced to its length.
struct AntipodalView {
    std::string category_name;
    double antipodal_coherence = 0.0;
    std::uint64_t antipodal_item_count = 0;
    std::optional<std::string> dominant_antipodal_category;
};

// The five coverage figures, without the per-category caps.
struct CoverageView {
    double coverage_fraction = 0.0;
    double covered_area = 0.0;
    double overlap_area = 0.0;
    std::uint64_t void_samples = 0;
    std::uint64_t total_samples = 0;
};

// The trimmed report: no overlap report, no curvature signatures, no Voronoi total.
struct NavigatorView {
    std::vector<AntipodalView> antipodal;
    CoverageView coverage;
    std::vector<navigator::VoronoiCellReport> voronoi;
    std::vector<navigator::CurvatureTriple> top_curvature_triples;
    std::vector<navigator::LuneReport> lunes;
    std::uint64_t num_categories = 0;
    std::uint64_t num_items = 0;
    double explained_variance_ratio = 0.0;
};

NavigatorView view_of(const navigator::NavigatorReport& report);

// Entries NavigatorConfig .. run_navigator, in registration order.
bool add_navigator(PyObject* module);

PyObject* wrap(const AntipodalView& report);
PyObject* wrap(const CoverageView& report);
PyObject* wrap(const navigator::VoronoiCellReport& cell);
PyObject* wrap(const navigator::CurvatureTriple& triple);
PyObject* wrap(const navigator::LuneReport& lune);
PyObject* wrap(const NavigatorView& report);

}  // namespace korvane::py
