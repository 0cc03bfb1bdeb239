// Plain-words warnings about a global projection that keeps too little of the corpus: too little
// variance for the linear families, too few neighbourhoods for the neighbour sphere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "projection/configured_projection.hpp"

namespace korvane::category {

enum class WarningSeverity { Info, Warning, Critical };

// "Info", "Warning", "Critical".
std::string_view display_name(WarningSeverity severity);

struct ProjectionWarning {
    std::string message;
    double evr = 0.0;  // the ratio itself, not the percentage
    WarningSeverity severity = WarningSeverity::Info;

    friend bool operator==(const ProjectionWarning&, const ProjectionWarning&) = default;
};

// Zero or one warning. The thresholds are fixed; a NaN ratio counts as critical.
std::vector<ProjectionWarning> projection_warnings(double evr);

// Zero or one warning about a neighbour layout whose recall (share of each item's 10 nearest
// input neighbours kept among its 10 nearest on the sphere) is low; carried in `evr`.
std::vector<ProjectionWarning> neighbor_layout_warnings(double recall);

// The warnings that describe the fitted family: the variance wording describes linear
// projections only, a neighbour layout is judged by the neighbourhoods it keeps.
std::vector<ProjectionWarning> warnings_for(const projection::ConfiguredProjection& projection);

}  // namespace korvane::category
