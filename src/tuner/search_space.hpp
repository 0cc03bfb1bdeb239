// The discrete space the auto-tuner searches: one candidate list per tuned knob, and the
// strategies that walk it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/record_reader.hpp"
#include "config/pipeline_config.hpp"

namespace korvane::tuner {

using config::PipelineConfig;
using config::ProjectionKind;

struct SearchSpace {
    std::vector<ProjectionKind> projection_kinds{ProjectionKind::Pca, ProjectionKind::LaplacianEigenmap};
    std::vector<std::uint64_t> laplacian_k_neighbors{10, 15, 25};
    std::vector<double> laplacian_active_threshold{0.03, 0.05, 0.1};
    std::vector<std::uint64_t> umap_n_neighbors{10, 15, 30};
    std::vector<std::uint64_t> umap_n_epochs{150, 250};
    std::vector<double> umap_category_weight{0.0, 1.5, 3.0};
    std::vector<double> umap_min_dist{0.0, 0.1, 0.25};
    std::vector<double> neighbor_perplexity{15.0, 30.0, 50.0};
    std::vector<double> neighbor_category_weight{0.0, 1.0};
    std::vector<std::uint64_t> num_domain_groups{3, 5, 7};
    std::vector<double> low_evr_threshold{0.25, 0.35, 0.45};
    std::vector<double> overlap_artifact_territorial{0.2, 0.3, 0.4};
    std::vector<double> threshold_base{0.4, 0.5, 0.6};
    std::vector<double> threshold_evr_penalty{0.2, 0.4, 0.6};
    std::vector<double> min_evr_improvement{0.05, 0.1, 0.15};

    friend bool operator==(const SearchSpace&, const SearchSpace&) = default;
};

struct GridStrategy {};
struct RandomStrategy {
    std::optional<std::uint64_t> time_limit_secs;
    std::uint64_t budget = 24;
    std::uint64_t seed = 0;
};
struct BayesianStrategy {
    std::optional<std::uint64_t> time_limit_secs;
    std::uint64_t budget = 24;
    std::uint64_t warmup = 4;
    double gamma = 0.25;
    std::uint64_t seed = 0;
};
using SearchStrategy = std::variant<GridStrategy, RandomStrategy, BayesianStrategy>;

// "grid", "random", "bayesian".
const char* strategy_name(const SearchStrategy& strategy);

// Succeeds (nullopt) or names what is wrong, without the "invalid search space: " prefix.
std::optional<std::string> validate(const SearchSpace& space, const SearchStrategy& strategy);
std::optional<std::string> check_axes_non_empty(const SearchSpace& space, ProjectionKind kind);
// Every candidate value a build over `items` rows could not use, with its axis named; the same
// checks a pipeline build makes, so a run never schedules a trial that cannot finish.
std::optional<std::string> check_axis_values(const SearchSpace& space, const PipelineConfig& base, std::size_t items);

// More trials than this do not finish in a sitting (the default grid has 7,290).
inline constexpr std::uint64_t kMaxTrials = 10'000;

std::uint64_t grid_cardinality(const SearchSpace& space);
std::optional<PipelineConfig> config_at_index(const SearchSpace& space, std::uint64_t index,
                                              const PipelineConfig& base);

// One uniformly random candidate; advances `state` by 7, 9 (Laplacian, neighbour sphere) or 11 (UMAP)
// draws depending on the kind.
PipelineConfig sample(const SearchSpace& space, std::uint64_t& state, const PipelineConfig& base);

// min(L - 1, floor(L u)) for one draw u; an empty list yields 0.
std::uint64_t uniform_index(std::uint64_t& state, std::size_t length);

// One draw: a candidate index weighted by (g + 1)/A over (b + 1)/B.
std::size_t pick_categorical(std::uint64_t& state, const std::vector<std::uint64_t>& good,
                             const std::vector<std::uint64_t>& bad);

// ---- mapping form: the first thirteen lists required, the neighbour-sphere lists optional ----

constexpr auto record_schema(std::type_identity<SearchSpace>) {
    using S = SearchSpace;
    return record::schema<S>(
        "SearchSpace", record::required("projection_kinds", &S::projection_kinds),
        record::required("laplacian_k_neighbors", &S::laplacian_k_neighbors),
        record::required("laplacian_active_threshold", &S::laplacian_active_threshold),
        record::required("umap_n_neighbors", &S::umap_n_neighbors),
        record::required("umap_n_epochs", &S::umap_n_epochs),
        record::required("umap_category_weight", &S::umap_category_weight),
        record::required("umap_min_dist", &S::umap_min_dist),
        record::required("num_domain_groups", &S::num_domain_groups),
        record::required("low_evr_threshold", &S::low_evr_threshold),
        record::required("overlap_artifact_territorial", &S::overlap_artifact_territorial),
        record::required("threshold_base", &S::threshold_base),
        record::required("threshold_evr_penalty", &S::threshold_evr_penalty),
        record::required("min_evr_improvement", &S::min_evr_improvement),
        record::field("neighbor_perplexity", &S::neighbor_perplexity),
        record::field("neighbor_category_weight", &S::neighbor_category_weight));
}

}  // namespace korvane::tuner
