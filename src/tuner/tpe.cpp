/*
 * Proposes the next Bayesian-search configuration from the trials run so far. tpe_propose sorts
 * past trials by score, splits them into a good top fraction and the remaining bad ones, and
 * tallies with AxisCounts how often each candidate value appears in each set. Each knob is then
 * drawn through pick_categorical, which favours values common among good trials and rare among bad
 * ones. Knobs specific to a projection kind are tallied only over trials of the chosen kind, and
 * are drawn uniformly when the good or the bad set has none of that kind.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "tuner/tuner.hpp"

namespace korvane::tuner {
namespace {

using Counts = std::vector<std::uint64_t>;

// Increments the first axis entry equal to `value`; a value matching no entry is not counted at
// all.
template <class T>
void count_exact(Counts& counts, const std::vector<T>& axis, const T& value) {
    for (std::size_t i = 0; i < axis.size(); ++i)
        if (axis[i] == value) {
            ++counts[i];
            return;
        }
}

// Real-valued knobs count at their nearest candidate, so values slightly off a list entry still
// count. Ties keep the lower index, and a NaN value, which never compares less, counts at index 0.
// An empty axis counts nothing.
void count_nearest(Counts& counts, const std::vector<double>& axis, double value) {
    if (axis.empty()) return;
    std::size_t best = 0;
    double best_distance = std::abs(axis[0] - value);
    for (std::size_t i = 1; i < axis.size(); ++i) {
        const double d = std::abs(axis[i] - value);
        if (d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    ++counts[best];
}

// Counts of one set of trials on every axis.
struct AxisCounts {
    // Each vector has one counter per candidate on the matching SearchSpace axis, so a good and a
    // bad AxisCounts built from the same space have equal lengths, as pick_categorical requires.
    Counts kinds, groups, low_evr, threshold_base, evr_penalty, overlap, min_improvement;
    Counts lap_k, lap_threshold, umap_neighbors, umap_epochs, umap_weight, umap_min_dist;
    Counts neighbor_perplexity, neighbor_weight;

    explicit AxisCounts(const SearchSpace& s)
        : kinds(s.projection_kinds.size()),
          groups(s.num_domain_groups.size()),
          low_evr(s.low_evr_threshold.size()),
          threshold_base(s.threshold_base.size()),
          evr_penalty(s.threshold_evr_penalty.size()),
          overlap(s.overlap_artifact_territorial.size()),
          min_improvement(s.min_evr_improvement.size()),
          lap_k(s.laplacian_k_neighbors.size()),
          lap_threshold(s.laplacian_active_threshold.size()),
          umap_neighbors(s.umap_n_neighbors.size()),
          umap_epochs(s.umap_n_epochs.size()),
          umap_weight(s.umap_category_weight.size()),
          umap_min_dist(s.umap_min_dist.size()),
          neighbor_perplexity(s.neighbor_perplexity.size()),
          neighbor_weight(s.neighbor_category_weight.size()) {}

    // Every axis is counted for every trial, including the knobs of projection kinds the trial did
    // not use; tpe_propose therefore reads kind-specific counts only from tallies over trials of
    // one kind.
    void add(const SearchSpace& s, const PipelineConfig& c) {
        count_exact(kinds, s.projection_kinds, c.projection_kind);
        count_exact(groups, s.num_domain_groups, c.routing.num_domain_groups);
        count_nearest(low_evr, s.low_evr_threshold, c.routing.low_evr_threshold);
        count_nearest(threshold_base, s.threshold_base, c.bridges.threshold_base);
        count_nearest(evr_penalty, s.threshold_evr_penalty, c.bridges.threshold_evr_penalty);
        count_nearest(overlap, s.overlap_artifact_territorial, c.bridges.overlap_artifact_territorial);
        count_nearest(min_improvement, s.min_evr_improvement, c.inner_sphere.min_evr_improvement);
        count_exact(lap_k, s.laplacian_k_neighbors, c.laplacian.k_neighbors);
        count_nearest(lap_threshold, s.laplacian_active_threshold, c.laplacian.active_threshold);
        count_exact(umap_neighbors, s.umap_n_neighbors, c.umap.n_neighbors);
        count_exact(umap_epochs, s.umap_n_epochs, c.umap.n_epochs);
        count_nearest(umap_weight, s.umap_category_weight, c.umap.category_weight);
        count_nearest(umap_min_dist, s.umap_min_dist, c.umap.min_dist);
        count_nearest(neighbor_perplexity, s.neighbor_perplexity, c.neighbor_sphere.perplexity);
        count_nearest(neighbor_weight, s.neighbor_category_weight, c.neighbor_sphere.category_weight);
    }
};

AxisCounts count(const SearchSpace& s, const std::vector<const TrialRecord*>& set) {
    AxisCounts counts(s);
    for (const TrialRecord* t : set) counts.add(s, t->config);
    return counts;
}

// Keeps the trials of one kind in their existing order.
std::vector<const TrialRecord*> of_kind(const std::vector<const TrialRecord*>& set, ProjectionKind kind) {
    std::vector<const TrialRecord*> out;
    for (const TrialRecord* t : set)
        if (t->config.projection_kind == kind) out.push_back(t);
    return out;
}

template <class T>
const T& pick(std::uint64_t& state, const std::vector<T>& axis, const Counts& good, const Counts& bad) {
    // One draw from `state`, weighted by this axis's good and bad counts.
    return axis[pick_categorical(state, good, bad)];
}

template <class T>
const T& uniform(std::uint64_t& state, const std::vector<T>& axis) {
    return axis[uniform_index(state, axis.size())];
}

}  // namespace

PipelineConfig tpe_propose(const SearchSpace& s, const PipelineConfig& base, std::span<const TrialRecord> trials,
                           std::uint64_t& state, double gamma) {
    const std::uint64_t n = trials.size();
    // ceil(gamma × n), converted below with clamps: values at or past 2^64 become the maximum, and
    // zero, negative or NaN values become 0.
    const double wanted = std::ceil(gamma * static_cast<double>(n));
    const std::uint64_t by_gamma =
        wanted >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                         : (wanted > 0.0 ? static_cast<std::uint64_t>(wanted) : 0);
    // The good set holds at least one and at most n - 1 trials. For n = 10 and gamma = 0.25,
    // ceil(2.5) = 3 trials are good and 7 bad.
    const std::uint64_t n_good = std::min(std::max<std::uint64_t>(1, n == 0 ? 0 : n - 1),
                                          std::max<std::uint64_t>(1, by_gamma));
    // Only n of 0 or 1 reaches this, since for n ≥ 2 n_good is at most n - 1; with nothing to
    // split, a uniform sample is drawn instead.
    if (n_good >= n) return sample(s, state, base);

    // Pointers into `trials`, valid only during this call, so sorting moves pointers rather than
    // records.
    std::vector<const TrialRecord*> order;
    order.reserve(trials.size());
    for (const TrialRecord& t : trials) order.push_back(&t);
    // NaN compares as equal to everything, so it keeps its place among equals.
    std::stable_sort(order.begin(), order.end(),
                     [](const TrialRecord* a, const TrialRecord* b) { return a->score > b->score; });
    // Best scores come first, so the first n_good pointers form the good set and the rest the bad
    // set.
    const std::vector<const TrialRecord*> good(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n_good));
    const std::vector<const TrialRecord*> bad(order.begin() + static_cast<std::ptrdiff_t>(n_good), order.end());
    const AxisCounts g = count(s, good);
    const AxisCounts b = count(s, bad);

    PipelineConfig c = base;
    // The kind and the shared axes use counts over all trials, drawn in the same order as sample,
    // one draw each.
    c.projection_kind = pick(state, s.projection_kinds, g.kinds, b.kinds);
    c.routing.num_domain_groups = pick(state, s.num_domain_groups, g.groups, b.groups);
    c.routing.low_evr_threshold = pick(state, s.low_evr_threshold, g.low_evr, b.low_evr);
    c.bridges.threshold_base = pick(state, s.threshold_base, g.threshold_base, b.threshold_base);
    c.bridges.threshold_evr_penalty = pick(state, s.threshold_evr_penalty, g.evr_penalty, b.evr_penalty);
    c.bridges.overlap_artifact_territorial = pick(state, s.overlap_artifact_territorial, g.overlap, b.overlap);
    c.inner_sphere.min_evr_improvement = pick(state, s.min_evr_improvement, g.min_improvement, b.min_improvement);

    // A kind with no own knobs (such as Pca) is complete after the seven shared draws.
    if (c.projection_kind != ProjectionKind::UmapSphere && c.projection_kind != ProjectionKind::LaplacianEigenmap &&
        c.projection_kind != ProjectionKind::NeighborSphere)
        return c;
    const auto good_k = of_kind(good, c.projection_kind);
    const auto bad_k = of_kind(bad, c.projection_kind);
    // If either set has no trial of the chosen kind, the kind's knobs are drawn uniformly. Both
    // branches draw once per knob, so a proposal consumes 9 draws for Laplacian or neighbour
    // sphere and 11 for UMAP, as sample does.
    const bool informed = !good_k.empty() && !bad_k.empty();
    const AxisCounts gk = count(s, good_k);
    const AxisCounts bk = count(s, bad_k);
    if (c.projection_kind == ProjectionKind::UmapSphere) {
        if (informed) {
            c.umap.n_neighbors = pick(state, s.umap_n_neighbors, gk.umap_neighbors, bk.umap_neighbors);
            c.umap.n_epochs = pick(state, s.umap_n_epochs, gk.umap_epochs, bk.umap_epochs);
            c.umap.category_weight = pick(state, s.umap_category_weight, gk.umap_weight, bk.umap_weight);
            c.umap.min_dist = pick(state, s.umap_min_dist, gk.umap_min_dist, bk.umap_min_dist);
        } else {
            c.umap.n_neighbors = uniform(state, s.umap_n_neighbors);
            c.umap.n_epochs = uniform(state, s.umap_n_epochs);
            c.umap.category_weight = uniform(state, s.umap_category_weight);
            c.umap.min_dist = uniform(state, s.umap_min_dist);
        }
    } else if (c.projection_kind == ProjectionKind::NeighborSphere) {
        if (informed) {
            c.neighbor_sphere.perplexity =
                pick(state, s.neighbor_perplexity, gk.neighbor_perplexity, bk.neighbor_perplexity);
            c.neighbor_sphere.category_weight =
                pick(state, s.neighbor_category_weight, gk.neighbor_weight, bk.neighbor_weight);
        } else {
            c.neighbor_sphere.perplexity = uniform(state, s.neighbor_perplexity);
            c.neighbor_sphere.category_weight = uniform(state, s.neighbor_category_weight);
        }
    } else if (informed) {
        // Only LaplacianEigenmap can reach this branch, given the earlier return for other kinds.
        c.laplacian.k_neighbors = pick(state, s.laplacian_k_neighbors, gk.lap_k, bk.lap_k);
        c.laplacian.active_threshold = pick(state, s.laplacian_active_threshold, gk.lap_threshold, bk.lap_threshold);
    } else {
        c.laplacian.k_neighbors = uniform(state, s.laplacian_k_neighbors);
        c.laplacian.active_threshold = uniform(state, s.laplacian_active_threshold);
    }
    return c;
}

}  // namespace korvane::tuner
