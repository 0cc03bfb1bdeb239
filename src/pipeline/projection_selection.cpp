/*
 * Turns a PipelineConfig into a fitted ConfiguredProjection by choosing the family from
 * projection_kind and translating that family's knobs into its fit parameters. The categories
 * reach the fits in two forms: class-balance weights for PCA, and dense integer labels for the
 * UMAP and neighbour-sphere fits. Every fit gets a default MagnitudeRadius, and a failed fit's
 * ProjectionError is passed back unchanged.
 */
#include "pipeline/projection_selection.hpp"

#include <cmath>
#include <string_view>
#include <unordered_map>

namespace korvane::pipeline {

using projection::ConfiguredProjection;
using projection::MagnitudeRadius;
using projection::ProjectionError;

// Numbers labels by first appearance, so ["b","a","b","c"] gives {0,1,0,2}. The new id is computed
// before insertion, so it equals the count of distinct labels seen so far. The map's keys are
// views into the input strings.
std::vector<std::uint32_t> category_ids(std::span<const std::string> categories) {
    std::unordered_map<std::string_view, std::uint32_t> ids;
    std::vector<std::uint32_t> out;
    out.reserve(categories.size());
    for (const auto& name : categories) {
        const auto [it, inserted] = ids.try_emplace(name, static_cast<std::uint32_t>(ids.size()));
        out.push_back(it->second);
    }
    return out;
}

// Each item gets 1/sqrt(size of its class). For example, labels a,a,a,a,b give 0.5 to each a and
// 1.0 to b, so each class's total weight grows only as the square root of its size.
std::vector<double> class_balance_weights(std::span<const std::string> categories) {
    std::unordered_map<std::string_view, std::size_t> counts;
    for (const auto& name : categories) ++counts[name];
    std::vector<double> weights;
    weights.reserve(categories.size());
    for (const auto& name : categories) weights.push_back(1.0 / std::sqrt(static_cast<double>(counts[name])));
    return weights;
}

// learning_rate and negative_sample_rate are fixed here and not read from the config. Every other
// field is copied from it.
projection::UmapFitParams umap_params(const UmapConfig& config) {
    projection::UmapFitParams params;
    params.n_neighbors = config.n_neighbors;
    params.n_epochs = config.n_epochs;
    params.learning_rate = 0.05;
    params.negative_sample_rate = 5;
    params.category_weight = config.category_weight;
    params.min_dist = config.min_dist;
    params.warm_start_anchor = config.warm_start_anchor;
    params.seed = config.seed;
    return params;
}

projection::NeighborSphereParams neighbor_sphere_params(const NeighborSphereConfig& config) {
    projection::NeighborSphereParams params;
    params.perplexity = config.perplexity;
    params.category_weight = config.category_weight;
    params.layout.iterations = config.n_iterations;
    params.layout.exaggeration_iterations = config.exaggeration_iterations;
    params.layout.negative_samples = config.negative_samples;
    params.layout.seed = config.seed;
    return params;
}

namespace {

// Wraps any family's fit result into a ConfiguredProjection and passes its error through
// unchanged.
template <class Fitted>
Result<ConfiguredProjection, ProjectionError> configured(Fitted fitted) {
    if (!fitted) return Err{std::move(fitted).error()};
    return ConfiguredProjection(std::move(fitted).value());
}

}  // namespace

Result<ConfiguredProjection, ProjectionError> fit_projection_for_config(const RowsView& embeddings,
                                                                        std::span<const std::string> categories,
                                                                        const PipelineConfig& config) {
    switch (config.projection_kind) {
        case ProjectionKind::Pca: {
            // PCA is unwrapped by hand rather than through configured, because
            // set_volumetric(true) must be applied to the fitted PCA before it is wrapped.
            auto fitted =
                projection::PcaProjection::fit_weighted(embeddings, class_balance_weights(categories), MagnitudeRadius{});
            if (!fitted) return Err{std::move(fitted).error()};
            fitted->set_volumetric(true);
            return ConfiguredProjection(std::move(fitted).value());
        }
        case ProjectionKind::KernelPca:
            return configured(projection::KernelPcaProjection::fit(embeddings, MagnitudeRadius{}));
        case ProjectionKind::LaplacianEigenmap:
            return configured(projection::LaplacianEigenmapProjection::fit_with_params(
                embeddings, config.laplacian.k_neighbors, MagnitudeRadius{}, config.laplacian.active_threshold));
        case ProjectionKind::UmapSphere: {
            const auto labels = category_ids(categories);
            return configured(
                projection::UmapSphereProjection::fit(embeddings, labels, MagnitudeRadius{}, umap_params(config.umap)));
        }
        case ProjectionKind::NeighborSphere: {
            const auto labels = category_ids(categories);
            return configured(projection::NeighborSphereProjection::fit(
                embeddings, labels, MagnitudeRadius{}, neighbor_sphere_params(config.neighbor_sphere)));
        }
    }
    return Err{ProjectionError{projection::EmptyInput{}}};  // unreachable: every kind is handled
}

// Takes an existing UMAP graph instead of embeddings, but numbers labels and sets parameters
// exactly as the UmapSphere case does.
Result<ConfiguredProjection, ProjectionError> fit_umap_from_graph(const projection::UmapGraph& graph,
                                                                  std::span<const std::string> categories,
                                                                  const PipelineConfig& config) {
    const auto labels = category_ids(categories);
    return configured(
        projection::UmapSphereProjection::fit_from_graph(graph, labels, MagnitudeRadius{}, umap_params(config.umap)));
}

}  // namespace korvane::pipeline
