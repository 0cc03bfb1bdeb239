// Per-item positions and category indices that the layout metrics read, computed once per
// pipeline and kept in the pipeline's one-time slot.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "geometry/points.hpp"
#include "pipeline/pipeline.hpp"

namespace korvane::metrics {

struct MetricPoints {
    // Each item's stored position, in item order; the all-zero point for an id the index lacks.
    std::vector<geometry::SphericalPoint> points;
    // Layer index of each item's label; none for labels the layer did not keep.
    std::vector<std::optional<std::uint64_t>> item_categories;
};

MetricPoints compute_metric_points(const pipeline::KorvanePipeline& pipeline);

// The pipeline's MetricPoints, computed by the first caller; concurrent first callers wait for
// that one. Lives as long as the pipeline.
const MetricPoints& metric_points(const pipeline::KorvanePipeline& pipeline);

}  // namespace korvane::metrics
