/*
 * Answers every request a built pipeline takes. `query` dispatches the request variant to one
 * handler per request kind, and each handler checks its own inputs before calling the index or the
 * category layer. Nearest-item searches project the embedding onto the sphere and end in
 * `flat_nearest`, unless group routing or the hierarchical search first finds hits inside one
 * domain group. Item and drill-down hits all become `NearestResult`s through `result_for` or
 * `drill_result_to_nearest`, and `keeps` filters them on most paths. `check_query_bounds` is a
 * separate gate that refuses arguments whose work `graph_k_limit` and `glob_count_limit` would not
 * allow.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "geometry/conversions.hpp"
#include "geometry/distance.hpp"
#include "pipeline/manifold.hpp"
#include "pipeline/pipeline.hpp"

namespace korvane::pipeline {
namespace {

// A string literal, so the views that `category_for_id` returns for it stay valid for the whole
// run.
constexpr std::string_view kUnknown = "unknown";

// The routed nearest search considers a domain group only below this EVR: a projection that
// keeps this much of the variance answers better on the whole sphere. Fixed, unlike the
// configurable `routing.low_evr_threshold` that gates the hierarchical search.
constexpr double kGroupRoutingMaxEvr = 0.9;

// Merges several lambdas into one callable that has all their call operators, so `std::visit` in
// `query` picks the handler by request type.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Deduction guide that lets `Overloaded{...}` be built from lambdas without naming their types.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Ranks each glob's member categories by count and keeps at most three. For example, members
// labelled a, b, a, c, d, b give counts (a,2), (b,2), (c,1), (d,1), and the summary keeps a, b and
// c. Counts are looked up by linear search, which is cheap while a glob has few distinct labels.
std::vector<GlobSummary> summarize_globs(const GlobResult& detected, const KorvanePipeline& pipeline) {
    std::vector<GlobSummary> out;
    out.reserve(detected.globs.size());
    for (const Glob& glob : detected.globs) {
        // Ties in the ranking go to the category whose first member comes first.
        std::vector<std::pair<std::string, std::uint64_t>> counts;
        for (const std::string& member : glob.member_ids) {
            const std::string_view label = pipeline.cat_for(member);
            auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == label; });
            if (it == counts.end()) {
                counts.emplace_back(std::string(label), 1);
            } else {
                ++it->second;
            }
        }
        // Stable, so among equal counts the first-appearance order built above decides the
        // ranking.
        std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        if (counts.size() > 3) counts.resize(3);
        out.push_back(GlobSummary{glob.id, glob.centroid, glob.member_ids.size(), glob.radius, std::move(counts)});
    }
    return out;
}

}  // namespace

// Examples: "s-12" and "s-+12" pick `labels[12]`. "s-", "s-12x", "s--3" and "x-1" are all unknown.
// An index of at least `labels.size()` is also unknown.
std::string_view category_for_id(std::string_view id, std::span<const std::string> labels) noexcept {
    if (!id.starts_with("s-")) return kUnknown;
    std::string_view digits = id.substr(2);
    // `from_chars` accepts no sign, so a single '+' is dropped here. A second '+' or a '-' still
    // fails the parse below.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return kUnknown;
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // Overflow of `size_t` gives `result_out_of_range`. Trailing non-digits leave `end` short of
    // the string's end. Either case gives "unknown".
    if (ec != std::errc{} || end != digits.data() + digits.size()) return kUnknown;
    if (index >= labels.size()) return kUnknown;
    return labels[index];
}

// Items without projected data count as fully certain (1.0) and use their raw magnitude as
// intensity. Confidence is derived from that certainty and the given EVR.
NearestResult KorvanePipeline::result_for(const EmbeddingItem& item, double distance, double evr) const {
    const double certainty = item.projected ? item.projected->certainty : 1.0;
    const double intensity = item.projected ? item.projected->intensity : item.magnitude;
    return NearestResult{item.id, std::string(cat_for(item.id)), distance, certainty, intensity,
                         confidence_for(certainty, evr)};
}

// A drill-down hit only carries an item index. Id and category come from the parallel `ids_` and
// `categories_` arrays. Certainty and intensity come from the index entry when one exists and
// otherwise stay 1.0. An index past `ids_` leaves the id empty and the category "unknown".
NearestResult KorvanePipeline::drill_result_to_nearest(const category::DrillDownHit& hit, double evr) const {
    NearestResult result;
    result.distance = hit.distance;
    result.certainty = 1.0;
    result.intensity = 1.0;
    if (hit.item_index < ids_.size()) {
        result.id = ids_[hit.item_index];
        result.category = categories_[hit.item_index];
        if (const EmbeddingItem* item = index_.get(result.id)) {
            result.certainty = item->projected ? item->projected->certainty : 1.0;
            result.intensity = item->projected ? item->projected->intensity : item->magnitude;
        }
    } else {
        result.category = kUnknown;
    }
    result.confidence = confidence_for(result.certainty, evr);
    return result;
}

// Flat search with no group routing. A wrong dimension or k = 0 gives an empty list.
std::vector<NearestResult> KorvanePipeline::nearest_filtered(std::span<const double> embedding, std::size_t k,
                                                             double evr) const {
    if (embedding.size() != dimension_ || k == 0) return {};
    return flat_nearest(projection().project(embedding), k, evr);
}

// Asks the spatial index for k entries and then drops those `keeps` rejects, without refilling.
// The result can therefore be shorter than k.
std::vector<NearestResult> KorvanePipeline::flat_nearest(const geometry::SphericalPoint& q, std::size_t k,
                                                         double evr) const {
    if (k == 0) return {};
    const SpatialItems& spatial = index_.spatial();
    std::vector<NearestResult> results;
    const auto hits = spatial.nearest_entries(q, k);
    results.reserve(hits.size());
    for (const auto& hit : hits) {
        NearestResult result = result_for(spatial.item(hit.entry), hit.distance, evr);
        if (keeps(result)) results.push_back(std::move(result));
    }
    return results;
}

// Finds the nearest (d1) and second-nearest (d2) group centroids. It routes only if the nearest
// group has an inner sphere and d1/d2 < alpha. Example: d1 = 0.2 and d2 = 0.5 give a ratio of 0.4,
// which routes at alpha 0.5 but not at alpha 0.3. An empty return tells the caller to fall back to
// the flat search. The caller ensures there is at least one group.
std::vector<NearestResult> KorvanePipeline::routed_to_group(const geometry::SphericalPoint& q,
                                                            std::span<const double> embedding, std::size_t k,
                                                            double evr) const {
    const auto& groups = layer_.domain_groups();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::size_t best = 0;
    double d1 = kInf;
    double d2 = kInf;
    bool have_best = false;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const double d = geometry::angular_distance(q, groups[g].centroid);
        if (!have_best || d < d1) {
            // The previous best becomes the runner-up.
            if (have_best) d2 = d1;
            best = g;
            d1 = d;
            have_best = true;
        } else if (d < d2) {
            d2 = d;
        }
    }
    if (!layer_.group_inner_spheres().contains(best)) return {};
    const double alpha = config_.routing.group_routing_alpha;
    // With one group, d2 stays infinite and the ratio test is skipped. Written as `!(alpha > …)`
    // so that a NaN ratio (d1 = d2 = 0) also falls back.
    if (d2 != kInf && !(alpha > d1 / d2)) return {};

    std::vector<NearestResult> results;
    // The drill-down returns up to k hits. Hits that `keeps` rejects are dropped, and the cut
    // below guards against a longer list.
    for (const category::DrillDownHit& hit : layer_.drill_down_group(best, embedding, k)) {
        NearestResult result = drill_result_to_nearest(hit, evr);
        if (keeps(result)) results.push_back(std::move(result));
    }
    if (results.size() > k) results.resize(k);
    return results;
}

// Reads `evr_` once so the gate and the result confidences use the same value. Routing is tried
// only below the fixed EVR bound, with a positive alpha, and when groups exist. An empty routed
// result falls through to the flat search.
std::vector<NearestResult> KorvanePipeline::default_nearest(std::span<const double> embedding, std::size_t k) const {
    if (embedding.size() != dimension_) return {};
    const double evr = evr_;
    const geometry::SphericalPoint q = projection().project(embedding);
    // Without a group sphere routing can only fall through to the flat search.
    if (evr < kGroupRoutingMaxEvr && config_.routing.group_routing_alpha > 0.0 && !layer_.domain_groups().empty() &&
        !layer_.group_inner_spheres().empty()) {
        auto routed = routed_to_group(q, embedding, k, evr);
        if (!routed.empty()) return routed;
    }
    return flat_nearest(q, k, evr);
}

// Above the configured low-EVR threshold, or with no groups, this is the plain filtered search.
// Otherwise it picks the nearest group centroid, drills into each member category for up to k
// hits, merges the hits by distance and keeps k. If nothing is found, it uses the flat search.
std::vector<NearestResult> KorvanePipeline::hierarchical_nearest(std::span<const double> embedding,
                                                                 std::size_t k) const {
    if (embedding.size() != dimension_) return {};
    const double evr = evr_;
    const auto& groups = layer_.domain_groups();
    if (config_.routing.low_evr_threshold <= evr || groups.empty()) return nearest_filtered(embedding, k, evr);

    const geometry::SphericalPoint q = projection().project(embedding);
    std::size_t best = 0;
    double best_distance = std::numeric_limits<double>::infinity();
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const double d = geometry::angular_distance(q, groups[g].centroid);
        // `g == 0` seeds the best group even when every distance is infinite or NaN, so `best`
        // always names a real group.
        if (g == 0 || d < best_distance) {
            best = g;
            best_distance = d;
        }
    }

    std::vector<NearestResult> results;
    const auto& summaries = layer_.summaries();
    for (const std::uint64_t member : groups[best].member_categories) {
        // Category ids with no summary are skipped rather than indexed out of range.
        if (member >= summaries.size()) continue;
        for (const auto& hit : layer_.drill_down_with_projection(summaries[member].name, embedding, projection(), k)) {
            results.push_back(drill_result_to_nearest(hit, evr));
        }
    }
    // Stable, so equal distances keep category order and then drill-down order.
    std::stable_sort(results.begin(), results.end(),
                     [](const NearestResult& a, const NearestResult& b) { return a.distance < b.distance; });
    if (results.size() > k) results.resize(k);
    if (results.empty()) return flat_nearest(q, k, evr);
    return results;
}

// Example: 100,000 items give 5,000,000 / 100,000 = 50. 1,000,000 items give 5, which is raised to
// the floor of 10. Zero items count as one.
std::size_t graph_k_limit(std::size_t items) {
    return std::max(kMinGraphKLimit, kMaxGraphEdges / std::max<std::size_t>(items, 1));
}

// Takes the tighter of the k-means and silhouette bounds, with a floor of 10. Example: n = 10,000
// gives sqrt(2e9 / 250,000) ≈ 89 from k-means and 2e9 / 1e8 = 20 from the silhouette, so the limit
// is 20. n = 1,000 gives about 282 and 2,000, so the limit is 282.
std::size_t glob_count_limit(std::size_t items) {
    const double n = static_cast<double>(std::max<std::size_t>(items, 1));
    // k-means: up to 50 rounds of n × k angles for every k up to the cap (≈ 25 n cap²); the
    // silhouettes: about one pass over the n² pairs per candidate count.
    const double by_kmeans = std::sqrt(kMaxGlobSearchWork / (25.0 * n));
    const double by_silhouette = kMaxGlobSearchWork / (n * n);
    const double limit = std::min(by_kmeans, by_silhouette);
    // The cap keeps the double within `size_t` range before the conversion.
    return std::max(kMinGlobCountLimit, static_cast<std::size_t>(std::min(limit, 1e9)));
}

// Only three request kinds are checked, and every other kind passes. For `SimilarAbove`, only NaN
// is refused here.
std::optional<std::string> check_query_bounds(const PipelineQuery& request, std::size_t items) {
    if (const auto* r = std::get_if<request::SimilarAbove>(&request)) {
        if (std::isnan(r->min_cosine))
            return std::string("argument 'min_cosine' must be a number in [-1, 1], got NaN");
    } else if (const auto* r = std::get_if<request::ConceptPath>(&request)) {
        // A graph never holds more than every item as a neighbour, so larger counts mean n; 0 is
        // a graph without edges. Only what would not finish is refused.
        const std::size_t limit = graph_k_limit(items);
        // Example: 200,000 items give a limit of 25. `graph_k` = 30 is refused. With 20 items,
        // `graph_k` = 1,000 counts as 20 and passes.
        if (std::min(r->graph_k, items) > limit)
            return "argument 'graph_k' must be at most " + std::to_string(limit) + " (each of the " +
                   std::to_string(items) + " items keeps graph_k neighbours), got " + std::to_string(r->graph_k);
    } else if (const auto* r = std::get_if<request::DetectGlobs>(&request)) {
        // Counts are clamped as the detector defines (k below 2 is 2, k above max_k is max_k,
        // max_k above the item count is the item count), so only the effective work is bounded.
        const std::size_t limit = glob_count_limit(items);
        // Example: 10,000 items give a limit of 20. `max_k` = 50 with no k has an effective count
        // of 50 and is refused. `k` = 15 with `max_k` = 50 has an effective count of 15 and
        // passes.
        const std::size_t cap = std::min(std::max<std::size_t>(r->max_k, 2), items);
        const std::size_t effective_max = r->k ? std::min(std::max<std::size_t>(*r->k, 2), cap) : cap;
        if (effective_max > limit)
            return "argument 'max_k' must be at most " + std::to_string(limit) + " for " + std::to_string(items) +
                   " items (every candidate count clusters all items), got " + std::to_string(r->max_k);
    }
    return std::nullopt;
}

// Each handler validates only what its request uses and returns the first error as `Err`.
// `DetectGlobs` and `CategoryStats` never fail here, and glob arguments rely on
// `check_query_bounds` having been run by the caller.
Result<KorvaneOutput, PipelineError> KorvanePipeline::query(const PipelineQuery& request,
                                                            std::span<const double> embedding) const {
    using Out = Result<KorvaneOutput, PipelineError>;
    // Builds the dimension error lazily, so requests that take no embedding ignore its size.
    const auto needs_embedding = [&]() -> std::optional<PipelineError> {
        if (embedding.size() == dimension_) return std::nullopt;
        return PipelineError{QueryDimensionMismatch{dimension_, embedding.size()}};
    };
    const auto known_category = [&](const std::string& name) -> std::optional<PipelineError> {
        if (layer_.category_index(name)) return std::nullopt;
        return PipelineError{UnknownCategory{name}};
    };

    return std::visit(
        Overloaded{
            [&](const request::Nearest& r) -> Out {
                if (auto e = needs_embedding()) return Err{*e};
                return KorvaneOutput{output::Nearest{default_nearest(embedding, r.k)}};
            },
            [&](const request::SimilarAbove& r) -> Out {
                if (auto e = needs_embedding()) return Err{*e};
                const double evr = evr_;
                // A missing search result yields an empty list, not an error. Items are selected
                // by cosine on the raw embedding, but each reported distance is the angle on the
                // sphere from the projected query.
                auto found = index_.search_similar(embedding, r.min_cosine);
                std::vector<NearestResult> results;
                if (found) {
                    const geometry::SphericalPoint q = projection().project(embedding);
                    results.reserve(found->items.size());
                    for (const EmbeddingItem& item : found->items) {
                        NearestResult result = result_for(item, geometry::angular_distance(q, item.position), evr);
                        if (keeps(result)) results.push_back(std::move(result));
                    }
                }
                return KorvaneOutput{output::SimilarAbove{std::move(results)}};
            },
            [&](const request::ConceptPath& r) -> Out {
                // Both ids are checked first, so an unknown id is an error while two known but
                // unconnected ids give an absent path.
                if (!index_.get(r.source_id)) return Err{PipelineError{UnknownId{r.source_id}}};
                if (!index_.get(r.target_id)) return Err{PipelineError{UnknownId{r.target_id}}};
                output::ConceptPath out;
                if (auto path = index_.concept_path(r.source_id, r.target_id, r.graph_k)) {
                    PathResult converted;
                    converted.total_distance = path->total_distance;
                    converted.steps.reserve(path->steps.size());
                    for (PathStep& step : path->steps) {
                        // The category is looked up before `step.id` is moved into the new step.
                        // Reversing the two would look up an emptied id.
                        std::string category(cat_for(step.id));
                        converted.steps.push_back(PipelinePathStep{std::move(step.id), std::move(category),
                                                                   step.cumulative_distance, step.hop_distance,
                                                                   step.bridge_strength});
                    }
                    out.path = std::move(converted);
                }
                return KorvaneOutput{std::move(out)};
            },
            [&](const request::DetectGlobs& r) -> Out {
                const GlobResult detected = GlobResult::detect(cartesian_, ids_, r.k, r.max_k);
                return KorvaneOutput{output::Globs{summarize_globs(detected, *this)}};
            },
            [&](const request::LocalManifold& r) -> Out {
                if (auto e = needs_embedding()) return Err{*e};
                // The local manifold is fitted around the query's projected point in 3-D Cartesian
                // form, against the stored Cartesian points.
                const geometry::CartesianPoint c = geometry::spherical_to_cartesian(projection().project(embedding));
                return KorvaneOutput{
                    output::Manifold{fit_local_manifold(Point3{c.x, c.y, c.z}, cartesian_, r.neighborhood_k)}};
            },
            [&](const request::CategoryConceptPath& r) -> Out {
                if (auto e = known_category(r.source_category)) return Err{*e};
                if (auto e = known_category(r.target_category)) return Err{*e};
                return KorvaneOutput{output::CategoryPath{layer_.category_path(r.source_category, r.target_category)}};
            },
            [&](const request::CategoryNeighbors& r) -> Out {
                if (auto e = known_category(r.category)) return Err{*e};
                output::CategoryNeighbors out;
                for (const category::CategorySummary& s : layer_.category_neighbors(r.category, r.k)) {
                    out.neighbors.push_back(s);
                }
                return KorvaneOutput{std::move(out)};
            },
            [&](const request::DrillDown& r) -> Out {
                // The category is checked before the embedding, so an unknown category is reported
                // even when the dimension is also wrong.
                if (auto e = known_category(r.category)) return Err{*e};
                if (auto e = needs_embedding()) return Err{*e};
                return KorvaneOutput{
                    output::DrillDown{layer_.drill_down_with_projection(r.category, embedding, projection(), r.k)}};
            },
            [&](const request::CategoryStats&) -> Out {
                return KorvaneOutput{output::CategoryStats{layer_.summaries(), layer_.inner_sphere_stats()}};
            },
        },
        request);
}

}  // namespace korvane::pipeline
