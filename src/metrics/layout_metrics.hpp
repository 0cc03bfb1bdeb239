// Metrics over the projected item layout: how close items sit to their own centroid rather than
// another (silhouette), and how well a k-nearest-neighbour graph follows the categories
// (modularity). Both read the pipeline's MetricPoints.
#pragma once

#include <cstddef>
#include <span>

#include "geometry/points.hpp"
#include "metrics/metric_points.hpp"
#include "metrics/quality_metric.hpp"

namespace korvane::metrics {

// From this many points on, the modularity graph comes from the approximate neighbour index.
inline constexpr std::size_t kExactGraphLimit = 2000;

// ((mean over counted items of (b − a) / max(a, b)) + 1) / 2, with a the angle to the item's own
// centroid and b to the nearest other centroid; items on their own centroid are not counted.
// 1 with at most one centroid or point, or when no item is counted.
double cluster_silhouette_score(std::span<const geometry::SphericalPoint> centroids, const MetricPoints& points);

// Newman modularity of the category partition on the undirected k-nearest-neighbour graph of
// the points (k = 0 acts as 1); 1 with at most one category or point, 0 without edges.
double graph_modularity_score(std::size_t category_count, const MetricPoints& points, std::size_t k);

class ClusterSilhouette final : public QualityMetric {
public:
    std::string_view name() const override { return "cluster_silhouette"; }
    double score(const pipeline::KorvanePipeline& pipeline) const override;
    bool layout_only() const override { return true; }
};

class GraphModularity final : public QualityMetric {
public:
    explicit GraphModularity(std::size_t k) : k_(k) {}
    std::size_t k() const noexcept { return k_; }
    std::string_view name() const override { return "graph_modularity"; }
    double score(const pipeline::KorvanePipeline& pipeline) const override;
    bool layout_only() const override { return true; }

private:
    std::size_t k_;
};

}  // namespace korvane::metrics
