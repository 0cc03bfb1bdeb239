/*
 * Builds, checks and walks the tuner's discrete search space. validate and check_axes_non_empty
 * reject empty candidate lists and out-of-range strategy settings, and check_axis_values builds
 * trial configurations so that each unusable candidate is reported under its axis before any trial
 * runs. For grid search the space is one block per listed projection kind, each block a
 * mixed-radix number over that kind's axes, which config_at_index decodes. Random search draws one
 * candidate per axis with sample. uniform_index and pick_categorical both advance the caller's
 * splitmix64 state, so the same seed and the same call order reproduce the same trials.
 */
#include "tuner/search_space.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <span>

#include "common/number_format.hpp"
#include "common/random.hpp"
#include "config/build_limits.hpp"

namespace korvane::tuner {
namespace {

std::optional<std::string> empty_axis(const char* name) { return std::string("axis `") + name + "` is empty"; }

template <class T>
std::uint64_t len(const std::vector<T>& v) {
    return v.size();
}

// Number of combinations of the six axes every projection kind uses; with the default lists this
// is 3^6 = 729.
std::uint64_t shared_block(const SearchSpace& s) {
    return len(s.num_domain_groups) * len(s.low_evr_threshold) * len(s.overlap_artifact_territorial) *
           len(s.threshold_base) * len(s.threshold_evr_penalty) * len(s.min_evr_improvement);
}

// Grid points for one kind: the shared block times the kind's own axes, so a kind with no own axes
// (such as Pca) adds only the shared block. The default Laplacian block is 729 × 3 × 3 = 6561,
// which with Pca's 729 gives 7,290 in all. These products are not clamped; validate bounds the
// clamping equivalent for grid search, so after a grid validation no block exceeds kMaxTrials.
std::uint64_t block_size(const SearchSpace& s, ProjectionKind kind) {
    std::uint64_t size = shared_block(s);
    if (kind == ProjectionKind::LaplacianEigenmap)
        size *= len(s.laplacian_k_neighbors) * len(s.laplacian_active_threshold);
    else if (kind == ProjectionKind::UmapSphere)
        size *= len(s.umap_n_neighbors) * len(s.umap_n_epochs) * len(s.umap_category_weight) * len(s.umap_min_dist);
    else if (kind == ProjectionKind::NeighborSphere)
        size *= len(s.neighbor_perplexity) * len(s.neighbor_category_weight);
    return size;
}

// Next mixed-radix digit of `w`, fastest-varying first.
template <class T>
const T& digit(std::uint64_t& w, const std::vector<T>& axis) {
    // Precondition: the axis is non-empty, or the modulo divides by zero. Example with two axes of
    // three values: w = 5 gives index 2 on the first (5 % 3), leaves w = 1, then gives index 1 on
    // the second.
    const std::uint64_t i = w % axis.size();
    w /= axis.size();
    return axis[i];
}

template <class T>
const T& draw(std::uint64_t& state, const std::vector<T>& axis) {
    // Consumes exactly one draw from `state`; the axis must be non-empty, since uniform_index
    // returns 0 even for an empty list.
    return axis[uniform_index(state, axis.size())];
}

// Same product as block_size, but each multiplication clamps at UINT64_MAX instead of wrapping, so
// validate can compare any grid with kMaxTrials. A zero length still drives the result to 0, even
// after clamping.
std::uint64_t saturating_block(const SearchSpace& s, ProjectionKind kind) {
    std::uint64_t size = 1;
    auto times = [&](std::uint64_t n) { size = (n != 0 && size > UINT64_MAX / n) ? UINT64_MAX : size * n; };
    for (const std::uint64_t n : {len(s.num_domain_groups), len(s.low_evr_threshold), len(s.overlap_artifact_territorial),
                                  len(s.threshold_base), len(s.threshold_evr_penalty), len(s.min_evr_improvement)})
        times(n);
    if (kind == ProjectionKind::LaplacianEigenmap) {
        times(len(s.laplacian_k_neighbors));
        times(len(s.laplacian_active_threshold));
    } else if (kind == ProjectionKind::UmapSphere) {
        for (const std::uint64_t n : {len(s.umap_n_neighbors), len(s.umap_n_epochs), len(s.umap_category_weight),
                                      len(s.umap_min_dist)})
            times(n);
    } else if (kind == ProjectionKind::NeighborSphere) {
        times(len(s.neighbor_perplexity));
        times(len(s.neighbor_category_weight));
    }
    return size;
}

// Checks each value of one axis by building the candidate that differs from `base` only there.
template <class T, class Set>
std::optional<std::string> check_axis(const char* name, const std::vector<T>& axis, PipelineConfig candidate,
                                      std::size_t items, Set set) {
    // `candidate` is a copy and every value overwrites the same field, so only this axis differs
    // from the prepared candidate. Layer checks run before fit checks; the first failing value
    // ends the loop and its message is prefixed with the axis name.
    for (const T& value : axis) {
        set(candidate, value);
        auto bad = config::check_layer_knobs(candidate);
        if (!bad) bad = config::check_fit_knobs(candidate, items);
        if (bad) return std::string("axis `") + name + "`: " + bad->message;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_axis_values(const SearchSpace& s, const PipelineConfig& base, std::size_t items) {
    using C = PipelineConfig;
    // Kinds are checked in list order, and the first failure found for any kind is returned.
    for (ProjectionKind kind : s.projection_kinds) {
        // Candidates take the kind's own knobs from the axes; each axis is checked against
        // defaults for the others, so a message names the axis at fault.
        C c = base;
        c.projection_kind = kind;
        c.laplacian = config::LaplacianConfig{};
        c.umap.n_neighbors = config::UmapConfig{}.n_neighbors;
        c.umap.n_epochs = config::UmapConfig{}.n_epochs;
        c.umap.category_weight = config::UmapConfig{}.category_weight;
        c.umap.min_dist = config::UmapConfig{}.min_dist;
        c.neighbor_sphere.perplexity = config::NeighborSphereConfig{}.perplexity;
        c.neighbor_sphere.category_weight = config::NeighborSphereConfig{}.category_weight;
        // The prepared candidate is checked on its own first, so a base that fails even with
        // default kind knobs is reported against base_config rather than against whichever axis
        // happens to be checked first.
        if (auto bad = config::check_fit_knobs(c, items)) {
            return std::string("base_config with projection kind `") + std::string(config::serialized_name(kind)) +
                   "`: " + bad->message;
        }
        std::optional<std::string> bad;
        // Once `bad` holds a message, later checks are skipped, so only the first failing axis is
        // named; the kind's own axes are checked before the shared ones.
        auto check = [&](const char* name, const auto& axis, auto set) {
            if (!bad) bad = check_axis(name, axis, c, items, set);
        };
        if (kind == ProjectionKind::LaplacianEigenmap) {
            check("laplacian_k_neighbors", s.laplacian_k_neighbors, [](C& x, std::uint64_t v) { x.laplacian.k_neighbors = v; });
            check("laplacian_active_threshold", s.laplacian_active_threshold,
                  [](C& x, double v) { x.laplacian.active_threshold = v; });
        } else if (kind == ProjectionKind::UmapSphere) {
            check("umap_n_neighbors", s.umap_n_neighbors, [](C& x, std::uint64_t v) { x.umap.n_neighbors = v; });
            check("umap_n_epochs", s.umap_n_epochs, [](C& x, std::uint64_t v) { x.umap.n_epochs = v; });
            check("umap_category_weight", s.umap_category_weight, [](C& x, double v) { x.umap.category_weight = v; });
            check("umap_min_dist", s.umap_min_dist, [](C& x, double v) { x.umap.min_dist = v; });
        } else if (kind == ProjectionKind::NeighborSphere) {
            check("neighbor_perplexity", s.neighbor_perplexity, [](C& x, double v) { x.neighbor_sphere.perplexity = v; });
            check("neighbor_category_weight", s.neighbor_category_weight,
                  [](C& x, double v) { x.neighbor_sphere.category_weight = v; });
        }
        check("num_domain_groups", s.num_domain_groups, [](C& x, std::uint64_t v) { x.routing.num_domain_groups = v; });
        check("low_evr_threshold", s.low_evr_threshold, [](C& x, double v) { x.routing.low_evr_threshold = v; });
        check("overlap_artifact_territorial", s.overlap_artifact_territorial,
              [](C& x, double v) { x.bridges.overlap_artifact_territorial = v; });
        check("threshold_base", s.threshold_base, [](C& x, double v) { x.bridges.threshold_base = v; });
        check("threshold_evr_penalty", s.threshold_evr_penalty, [](C& x, double v) { x.bridges.threshold_evr_penalty = v; });
        check("min_evr_improvement", s.min_evr_improvement, [](C& x, double v) { x.inner_sphere.min_evr_improvement = v; });
        if (bad) return bad;
    }
    return std::nullopt;
}

const char* strategy_name(const SearchStrategy& strategy) {
    // Relies on the variant's alternative order: index 0 is GridStrategy, 1 is RandomStrategy, and
    // anything else is reported as bayesian.
    switch (strategy.index()) {
        case 0: return "grid";
        case 1: return "random";
        default: return "bayesian";
    }
}

// The six shared axes are checked first in a fixed order, then the kind's own; a kind with no own
// axes (such as Pca) needs only the shared six. The first empty list found is named.
std::optional<std::string> check_axes_non_empty(const SearchSpace& s, ProjectionKind kind) {
    if (s.num_domain_groups.empty()) return empty_axis("num_domain_groups");
    if (s.low_evr_threshold.empty()) return empty_axis("low_evr_threshold");
    if (s.overlap_artifact_territorial.empty()) return empty_axis("overlap_artifact_territorial");
    if (s.threshold_base.empty()) return empty_axis("threshold_base");
    if (s.threshold_evr_penalty.empty()) return empty_axis("threshold_evr_penalty");
    if (s.min_evr_improvement.empty()) return empty_axis("min_evr_improvement");
    if (kind == ProjectionKind::LaplacianEigenmap) {
        if (s.laplacian_k_neighbors.empty()) return empty_axis("laplacian_k_neighbors");
        if (s.laplacian_active_threshold.empty()) return empty_axis("laplacian_active_threshold");
    } else if (kind == ProjectionKind::UmapSphere) {
        if (s.umap_n_neighbors.empty()) return empty_axis("umap_n_neighbors");
        if (s.umap_n_epochs.empty()) return empty_axis("umap_n_epochs");
        if (s.umap_category_weight.empty()) return empty_axis("umap_category_weight");
        if (s.umap_min_dist.empty()) return empty_axis("umap_min_dist");
    } else if (kind == ProjectionKind::NeighborSphere) {
        if (s.neighbor_perplexity.empty()) return empty_axis("neighbor_perplexity");
        if (s.neighbor_category_weight.empty()) return empty_axis("neighbor_category_weight");
    }
    return std::nullopt;
}

std::optional<std::string> validate(const SearchSpace& s, const SearchStrategy& strategy) {
    // Checked before anything else, so the per-kind loop and later grid sums and draws always have
    // at least one kind.
    if (s.projection_kinds.empty()) return empty_axis("projection_kinds");
    for (ProjectionKind kind : s.projection_kinds)
        if (auto message = check_axes_non_empty(s, kind)) return message;
    if (std::holds_alternative<GridStrategy>(strategy)) {
        std::uint64_t total = 0;
        // Saturating sum: min(UINT64_MAX - total, block) + total never wraps. For example, total =
        // UINT64_MAX - 5 plus a block of 10 yields UINT64_MAX, which the message reports as more
        // than 2^64.
        for (ProjectionKind kind : s.projection_kinds) total = std::min(UINT64_MAX - total, saturating_block(s, kind)) + total;
        if (total > kMaxTrials)
            return "Grid search requires at most " + std::to_string(kMaxTrials) + " grid points (got " +
                   (total == UINT64_MAX ? std::string("more than 2^64") : std::to_string(total)) +
                   "); shorten the candidate lists";
    } else if (const auto* random = std::get_if<RandomStrategy>(&strategy)) {
        // Random budgets must lie in 1..kMaxTrials; the optional time limit and the seed are not
        // checked.
        if (random->budget == 0) return std::string("Random search requires budget >= 1");
        if (random->budget > kMaxTrials)
            return "Random search requires budget <= " + std::to_string(kMaxTrials) + " (got " +
                   std::to_string(random->budget) + ")";
    } else if (const auto* bayes = std::get_if<BayesianStrategy>(&strategy)) {
        // Bayesian search needs a budget in 2..kMaxTrials and a warmup of at least 2; warmup has
        // only this lower bound.
        if (bayes->budget <= 1)
            return "Bayesian search requires budget >= 2 (got " + std::to_string(bayes->budget) + ")";
        if (bayes->budget > kMaxTrials)
            return "Bayesian search requires budget <= " + std::to_string(kMaxTrials) + " (got " +
                   std::to_string(bayes->budget) + ")";
        if (bayes->warmup <= 1)
            return "Bayesian search requires warmup >= 2 (got " + std::to_string(bayes->warmup) + ")";
        // Written as a negated range test so that a NaN gamma also fails.
        if (!(bayes->gamma > 0.0 && bayes->gamma < 1.0))
            return "Bayesian gamma must be in (0, 1), got " + format_display(bayes->gamma);
    }
    return std::nullopt;
}

// Sum of block_size over the listed kinds; a kind listed twice counts twice, matching
// config_at_index, which walks the same list.
std::uint64_t grid_cardinality(const SearchSpace& s) {
    std::uint64_t total = 0;
    for (ProjectionKind kind : s.projection_kinds) total += block_size(s, kind);
    return total;
}

// Indices run through the kinds' blocks in list order. With the default space, index 728 is the
// last Pca point (digit 2 on all six axes), and 730 becomes Laplacian point 1: num_domain_groups
// 5, every other axis at its first value. An index at or past grid_cardinality yields nullopt.
std::optional<PipelineConfig> config_at_index(const SearchSpace& s, std::uint64_t index, const PipelineConfig& base) {
    for (ProjectionKind kind : s.projection_kinds) {
        const std::uint64_t size = block_size(s, kind);
        if (index >= size) {
            index -= size;
            continue;
        }
        // The shared axes are the lowest, fastest-varying digits, followed by the kind's own;
        // knobs of other kinds keep their values from `base`.
        std::uint64_t w = index;
        PipelineConfig c = base;
        c.projection_kind = kind;
        c.routing.num_domain_groups = digit(w, s.num_domain_groups);
        c.routing.low_evr_threshold = digit(w, s.low_evr_threshold);
        c.bridges.overlap_artifact_territorial = digit(w, s.overlap_artifact_territorial);
        c.bridges.threshold_base = digit(w, s.threshold_base);
        c.bridges.threshold_evr_penalty = digit(w, s.threshold_evr_penalty);
        c.inner_sphere.min_evr_improvement = digit(w, s.min_evr_improvement);
        if (kind == ProjectionKind::LaplacianEigenmap) {
            c.laplacian.k_neighbors = digit(w, s.laplacian_k_neighbors);
            c.laplacian.active_threshold = digit(w, s.laplacian_active_threshold);
        } else if (kind == ProjectionKind::UmapSphere) {
            c.umap.n_neighbors = digit(w, s.umap_n_neighbors);
            c.umap.n_epochs = digit(w, s.umap_n_epochs);
            c.umap.category_weight = digit(w, s.umap_category_weight);
            c.umap.min_dist = digit(w, s.umap_min_dist);
        } else if (kind == ProjectionKind::NeighborSphere) {
            c.neighbor_sphere.perplexity = digit(w, s.neighbor_perplexity);
            c.neighbor_sphere.category_weight = digit(w, s.neighbor_category_weight);
        }
        return c;
    }
    return std::nullopt;
}

// Exactly one draw per call. The clamp keeps the top index below l if the product rounds up to l.
// For l = 3 and u = 0.7, floor(2.1) gives 2.
std::uint64_t uniform_index(std::uint64_t& state, std::size_t length) {
    const double u = random::splitmix64_next_f64(state);
    const std::size_t l = length == 0 ? 1 : length;
    const auto i = static_cast<std::uint64_t>(std::floor(static_cast<double>(l) * u));
    return i < l - 1 ? i : l - 1;
}

PipelineConfig sample(const SearchSpace& s, std::uint64_t& state, const PipelineConfig& base) {
    PipelineConfig c = base;
    // Validation guarantees the lists a drawn kind needs are non-empty.
    c.projection_kind = draw(state, s.projection_kinds);
    // The draw order is fixed (kind, then the shared axes in this order, then the kind's own) and
    // differs from config_at_index's digit order; changing it changes which candidates a given
    // seed produces.
    c.routing.num_domain_groups = draw(state, s.num_domain_groups);
    c.routing.low_evr_threshold = draw(state, s.low_evr_threshold);
    c.bridges.threshold_base = draw(state, s.threshold_base);
    c.bridges.threshold_evr_penalty = draw(state, s.threshold_evr_penalty);
    c.bridges.overlap_artifact_territorial = draw(state, s.overlap_artifact_territorial);
    c.inner_sphere.min_evr_improvement = draw(state, s.min_evr_improvement);
    if (c.projection_kind == ProjectionKind::LaplacianEigenmap) {
        c.laplacian.k_neighbors = draw(state, s.laplacian_k_neighbors);
        c.laplacian.active_threshold = draw(state, s.laplacian_active_threshold);
    } else if (c.projection_kind == ProjectionKind::UmapSphere) {
        c.umap.n_neighbors = draw(state, s.umap_n_neighbors);
        c.umap.n_epochs = draw(state, s.umap_n_epochs);
        c.umap.category_weight = draw(state, s.umap_category_weight);
        c.umap.min_dist = draw(state, s.umap_min_dist);
    } else if (c.projection_kind == ProjectionKind::NeighborSphere) {
        c.neighbor_sphere.perplexity = draw(state, s.neighbor_perplexity);
        c.neighbor_sphere.category_weight = draw(state, s.neighbor_category_weight);
    }
    return c;
}

// `bad` must be at least as long as `good`. Each index is weighted by its smoothed share among
// good trials over its smoothed share among bad ones, adding one to each count and k to each
// total. Example with good {2, 0} and bad {0, 2}: a = b = 4, so the weights are 3 and 1/3, and
// index 0 is chosen with probability 0.9.
std::size_t pick_categorical(std::uint64_t& state, const std::vector<std::uint64_t>& good,
                             const std::vector<std::uint64_t>& bad) {
    const std::size_t k = good.size();
    double sum_g = 0.0, sum_b = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        sum_g += static_cast<double>(good[i]);
        sum_b += static_cast<double>(bad[i]);
    }
    const double a = sum_g + static_cast<double>(k);
    const double b = sum_b + static_cast<double>(k);
    std::vector<double> w(k);
    double c = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        w[i] = ((static_cast<double>(good[i]) + 1.0) / a) / ((static_cast<double>(bad[i]) + 1.0) / b);
        c += w[i];
    }
    // Roulette selection: the first index whose running weight reaches t. The final return covers
    // rounding that leaves t above the last running sum. A zero or non-finite total, as when k is
    // 0, falls back to uniform_index. Either path consumes exactly one draw.
    if (c > 0.0 && c < INFINITY) {
        const double t = c * random::splitmix64_next_f64(state);
        double running = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            running += w[i];
            if (running >= t) return i;
        }
        return k - 1;
    }
    return uniform_index(state, k);
}

}  // namespace korvane::tuner
