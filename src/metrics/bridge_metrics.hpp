// Metrics that read only the category layer: bridge classification, bridged pairs and the
// territorial factors.
#pragma once

#include <cstddef>
#include <span>

#include "category/bridges.hpp"
#include "metrics/quality_metric.hpp"

namespace korvane::metrics {

// Share of bridges classified Genuine: 1 without bridges, 0.5 when none is Genuine.
double bridge_coherence_score(const category::BridgeMap& bridges);

// Share of the C(C-1)/2 category pairs joined (either way) by at least one Genuine bridge.
double bridge_diversity_score(std::size_t category_count, const category::BridgeMap& bridges);

// Mean over category pairs of max(0.05, sqrt(t_i t_j)); a category without a factor counts 1.
double territorial_health_score(std::size_t category_count, std::span<const double> territorial_factors);

class TerritorialHealth final : public QualityMetric {
public:
    std::string_view name() const override { return "territorial_health"; }
    double score(const pipeline::KorvanePipeline& pipeline) const override;
    // Territorial factors come from the centroids, the spreads and the sampling settings.
    bool layout_only() const override { return true; }
};

class BridgeCoherence final : public QualityMetric {
public:
    std::string_view name() const override { return "bridge_coherence"; }
    double score(const pipeline::KorvanePipeline& pipeline) const override;
};

class BridgeDiversity final : public QualityMetric {
public:
    std::string_view name() const override { return "bridge_diversity"; }
    double score(const pipeline::KorvanePipeline& pipeline) const override;
};

}  // namespace korvane::metrics
