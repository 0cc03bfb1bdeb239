/*
 * Builds the MetricPoints for a pipeline from its ids, category labels and layer name index, and
 * serves them from the pipeline's cached slot.
 */
#include "metrics/metric_points.hpp"

namespace korvane::metrics {

MetricPoints compute_metric_points(const pipeline::KorvanePipeline& pipeline) {
    const auto& ids = pipeline.ids();
    const auto& labels = pipeline.categories();
    const auto& names = pipeline.layer().name_to_index();
    MetricPoints out;
    out.points.reserve(ids.size());
    // Categories follow the labels list, not the ids, so the two vectors can differ in length; the
    // silhouette reads only their common prefix.
    out.item_categories.reserve(labels.size());
    for (const std::string& id : ids) {
        const pipeline::EmbeddingItem* item = pipeline.index().get(id);
        out.points.push_back(item ? item->position : geometry::SphericalPoint{0.0, 0.0, 0.0});
    }
    for (const std::string& label : labels) {
        const auto found = names.find(label);
        out.item_categories.push_back(found == names.end() ? std::nullopt
                                                           : std::optional<std::uint64_t>(found->second));
    }
    return out;
}

const MetricPoints& metric_points(const pipeline::KorvanePipeline& pipeline) {
    // compute_metric_points is the function the slot runs on first use.
    return pipeline.metric_points<MetricPoints>(compute_metric_points);
}

}  // namespace korvane::metrics
