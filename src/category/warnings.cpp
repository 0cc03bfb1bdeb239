/*
 * Turns a projection's single quality figure into at most one plain-words warning with a severity.
 * Neighbour-sphere layouts are judged on recall, with bands at 0.25, 0.15 and 0.08. Every other
 * family is judged on explained variance, with bands at 0.35, 0.25 and 0.15. Both messages start
 * with the figure as a percentage followed by the band's wording, and warnings_for decides which
 * scale applies.
 */
#include "category/warnings.hpp"

#include "common/number_format.hpp"

namespace korvane::category {

std::string_view display_name(WarningSeverity severity) {
    switch (severity) {
        case WarningSeverity::Info: return "Info";
        case WarningSeverity::Warning: return "Warning";
        case WarningSeverity::Critical: return "Critical";
    }
    // Reached only for a value outside the three enumerators, which then reads as Critical.
    return "Critical";
}

std::vector<ProjectionWarning> projection_warnings(double evr) {
    constexpr double kRecommended = 0.35;
    // A NaN fails this test and both band tests below, so it falls through to Critical.
    if (evr >= kRecommended) return {};

    std::string message = "EVR=";
    append_fixed(message, 100.0 * evr, 1);
    message += "% \u2014 ";
    WarningSeverity severity;
    // Example: evr = 0.2 fails ≥ 0.25 but passes ≥ 0.15, so it is a Warning.
    if (evr >= 0.25) {
        severity = WarningSeverity::Info;
        message += "below recommended ";
        // This repeats kRecommended as a percentage; changing one without the other makes the
        // message disagree with the test.
        append_display(message, 35.0);
        message += "%. Results usable with caution.";
    } else if (evr >= 0.15) {
        severity = WarningSeverity::Warning;
        message += "projection is lossy. Bridge counts may be inflated. Certainty-weighted results recommended.";
    } else {
        severity = WarningSeverity::Critical;
        message +=
            "projection captures very little variance. Category routing and bridges are unreliable. "
            "Use inner spheres.";
    }
    // The stored figure is the raw ratio, unlike the percentage in the text.
    return {ProjectionWarning{std::move(message), evr, severity}};
}

std::vector<ProjectionWarning> neighbor_layout_warnings(double recall) {
    constexpr double kRecommended = 0.25;
    // As with variance, a NaN recall passes no test and ends Critical.
    if (recall >= kRecommended) return {};

    std::string message = "neighbour recall@10=";
    append_fixed(message, 100.0 * recall, 1);
    message += "% \u2014 ";
    WarningSeverity severity;
    // Example: recall 0.1 fails ≥ 0.15 but passes ≥ 0.08, so it is a Warning.
    if (recall >= 0.15) {
        severity = WarningSeverity::Info;
        message += "below recommended ";
        append_display(message, 25.0);
        message += "%. Nearby items on the sphere are mostly, not always, near in the embedding space.";
    } else if (recall >= 0.08) {
        severity = WarningSeverity::Warning;
        message += "the layout keeps few input neighbourhoods. Check nearest results against the embeddings.";
    } else {
        severity = WarningSeverity::Critical;
        message += "the layout barely reflects the input neighbourhoods. Nearest results on the sphere are unreliable.";
    }
    // The recall travels in the field named evr.
    return {ProjectionWarning{std::move(message), recall, severity}};
}

std::vector<ProjectionWarning> warnings_for(const projection::ConfiguredProjection& projection) {
    // For a neighbour-sphere projection this same accessor's figure is read as recall.
    const double figure = projection.explained_variance_ratio();
    // A non-null result means the fitted family is the neighbour sphere.
    if (projection.get<projection::NeighborSphereProjection>()) return neighbor_layout_warnings(figure);
    return projection_warnings(figure);
}

}  // namespace korvane::category
