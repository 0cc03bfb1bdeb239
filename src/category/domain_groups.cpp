/*
 * Groups categories into a requested number of domains by average-linkage clustering over a sparse
 * affinity. category_affinity scores each bordering or overlapping pair. detect_domain_groups
 * clamps the group count, hands those scores to LinkageMerger and merges until that many clusters
 * remain. build_group then turns each surviving cluster into a DomainGroup. The merger keeps
 * membership, pairwise affinity sums and version counters in step, and clusters() must come after
 * merge_until because it moves the member lists out.
 */
#include "category/domain_groups.hpp"

#include <algorithm>
#include <cmath>
#include <queue>
#include <string>
#include <unordered_map>

#include "category/territory.hpp"
#include "common/log.hpp"
#include "geometry/conversions.hpp"
#include "geometry/distance.hpp"
#include "common/norm.hpp"

namespace korvane::category {
namespace {

constexpr double kMinArea = 1e-15;    // caps smaller than this carry no overlap share
constexpr double kMinLength = 1e-15;  // a shorter direction sum has no direction

// With 10 distinct labels, a minimum size of 5 and 7 summaries, the text reads "7 categories of at
// least 5 items, of 10 distinct"; when no label lacks a summary it reads just "7 distinct
// categories".
void warn_clamped(std::uint64_t requested, std::uint64_t effective, std::uint64_t categories, LabelCount labels) {
    // Labels below the minimum size have no summary: say so rather than undercount the corpus.
    const std::string held = labels.distinct > categories
                                 ? std::to_string(categories) + " categories of at least " +
                                       std::to_string(labels.min_size) + " items, of " +
                                       std::to_string(labels.distinct) + " distinct"
                                 : std::to_string(categories) + " distinct categories";
    std::string message = "num_domain_groups clamped to " + std::to_string(effective) + " (corpus has only " + held +
                          "); TuneReport.best_config.routing.num_domain_groups will show the "
                          "requested value, not the realized one \u2014 compare against pipeline.domain_groups().len()";
    log::emit(log::Event{kDomainGroupsLogTarget,
                         log::Level::Warn,
                         {{"requested", requested}, {"effective", effective}, {"n_categories", categories}},
                         std::move(message)});
}

}  // namespace

std::vector<CategoryAffinity> category_affinity(std::size_t n, const SpatialQuality& spatial) {
    // Candidates are pairs where cell i lists a higher-indexed j, plus overlap keys already
    // ordered first < second, all below n; sort then unique leaves each pair once, in the
    // ascending (i, j) order the result keeps.
    std::vector<IndexPair> pairs;
    for (std::size_t i = 0; i < n && i < spatial.voronoi_cells.size(); ++i)
        for (const std::uint64_t j : spatial.voronoi_cells[i].neighbors)
            if (j > i && j < n) pairs.push_back(IndexPair{i, j});
    for (const auto& [pair, area] : spatial.overlaps)
        if (pair.first < pair.second && pair.second < n) pairs.push_back(pair);
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

    // A missing cap area counts as 0, so that pair takes no overlap share.
    const auto area = [&](std::size_t i) { return i < spatial.cap_areas.size() ? spatial.cap_areas[i] : 0.0; };
    std::vector<CategoryAffinity> out;
    out.reserve(pairs.size());
    for (const auto& [i, j] : pairs) {
        // Example: bordering categories with caps 0.1 and 0.05 and overlap 0.02 score 0.5 + 0.5 ×
        // min(0.02 / 0.05, 1) = 0.7; an overlap larger than the smaller cap is held to the full
        // 0.5.
        double value = voronoi_neighbors(spatial.voronoi_cells, i, j) ? 0.5 : 0.0;
        const auto it = spatial.overlaps.find(IndexPair{i, j});
        const double overlap = it == spatial.overlaps.end() ? 0.0 : it->second;
        // A NaN comparison keeps the first area.
        const double smaller = area(j) < area(i) ? area(j) : area(i);
        if (smaller > kMinArea) value += 0.5 * std::fmin(overlap / smaller, 1.0);
        if (value != 0.0) out.push_back({i, j, value});
    }
    return out;
}

namespace {

// Average-linkage merging on the sparse affinity. A cluster is named by its first category,
// which is also its place in the cluster list (a merge keeps the lower place and drops the
// higher), so "first pair in list order" is "smallest (first, second) name". Only pairs with a
// non-zero affinity sum can have a positive linkage; they wait in a heap, stale entries dropped
// when popped. Sums grow by merging, in merge order.
class LinkageMerger {
public:
    // Duplicate affinity entries for a pair add up; with one category per cluster, each starting
    // linkage equals its summed affinity.
    LinkageMerger(std::size_t n, const std::vector<CategoryAffinity>& affinity)
        : members_(n), sums_(n), version_(n, 0), alive_(n, 1), live_(n) {
        for (std::size_t i = 0; i < n; ++i) members_[i] = {i};
        for (const auto& a : affinity) {
            sums_[a.i][a.j] += a.value;
            sums_[a.j][a.i] += a.value;
        }
        for (const auto& a : affinity) push(a.i, a.j);
    }

    // With target at least 1, as detect_domain_groups ensures, at least two clusters are live
    // inside the loop, so first_two always finds a pair.
    void merge_until(std::size_t target) {
        while (live_ > target) {
            std::uint64_t p = 0, q = 0;
            if (!pop_best(p, q)) first_two(p, q);
            absorb(p, q);
        }
    }

    // Moves the member lists out, so call it once, after merging; clusters come back in ascending
    // index.
    std::vector<std::vector<std::uint64_t>> clusters() {
        std::vector<std::vector<std::uint64_t>> out;
        for (std::size_t c = 0; c < members_.size(); ++c)
            if (alive_[c]) out.push_back(std::move(members_[c]));
        return out;
    }

private:
    struct Entry {
        double linkage;
        std::uint64_t p, q;
        std::uint64_t version_p, version_q;
    };
    // Highest linkage sits on top; equal linkages put the smallest (p, q) on top, so the merge
    // order is deterministic.
    struct Worse {
        bool operator()(const Entry& a, const Entry& b) const {
            if (a.linkage != b.linkage) return a.linkage < b.linkage;
            return std::pair(a.p, a.q) > std::pair(b.p, b.q);
        }
    };

    // Summed affinity over member-pair count: clusters of 2 and 1 members with a sum of 0.9 link
    // at 0.3.
    double linkage(std::uint64_t p, std::uint64_t q) const {
        const auto it = sums_[p].find(q);
        const double sum = it == sums_[p].end() ? 0.0 : it->second;
        return sum / static_cast<double>(members_[p].size() * members_[q].size());
    }

    void push(std::uint64_t a, std::uint64_t b) {
        const std::uint64_t p = std::min(a, b), q = std::max(a, b);
        const double l = linkage(p, q);
        if (l > 0.0) heap_.push({l, p, q, version_[p], version_[q]});
    }

    // An entry is stale once either cluster has died or absorbed another since it was pushed; such
    // entries are discarded.
    bool pop_best(std::uint64_t& p, std::uint64_t& q) {
        while (!heap_.empty()) {
            const Entry e = heap_.top();
            heap_.pop();
            if (alive_[e.p] && alive_[e.q] && version_[e.p] == e.version_p && version_[e.q] == e.version_q) {
                p = e.p;
                q = e.q;
                return true;
            }
        }
        return false;
    }

    // With no positive linkage left every pair ties at 0.0: the first two clusters merge.
    void first_two(std::uint64_t& p, std::uint64_t& q) {
        while (!alive_[next_first_]) ++next_first_;
        p = next_first_;
        q = p + 1;
        while (!alive_[q]) ++q;
    }

    // q's mutual sum is erased before its sums fold into p, so p gains no self-entry, and each
    // neighbour r has its entry renamed from q to p. Bumping p's version voids every queued pair
    // with p, whose linkages all changed with p's size; the last loop re-queues them.
    void absorb(std::uint64_t p, std::uint64_t q) {
        members_[p].insert(members_[p].end(), members_[q].begin(), members_[q].end());
        members_[q].clear();
        alive_[q] = 0;
        --live_;
        ++version_[p];
        sums_[p].erase(q);
        sums_[q].erase(p);
        for (const auto& [r, s] : sums_[q]) {
            sums_[p][r] += s;
            sums_[r].erase(q);
            sums_[r][p] += s;
        }
        sums_[q] = {};
        for (const auto& [r, s] : sums_[p]) push(p, r);
    }

    std::vector<std::vector<std::uint64_t>> members_;
    // Total original affinity between two clusters' members, kept symmetric; an absent key means
    // zero.
    std::vector<std::unordered_map<std::uint64_t, double>> sums_;
    std::vector<std::uint64_t> version_;
    std::vector<unsigned char> alive_;
    std::size_t live_ = 0;
    std::size_t next_first_ = 0;
    std::priority_queue<Entry, std::vector<Entry>, Worse> heap_;
};

}  // namespace

std::vector<DomainGroup> detect_domain_groups(std::span<const CategorySummary> summaries,
                                              const SpatialQuality& spatial, std::uint64_t requested,
                                              LabelCount labels) {
    const std::size_t n = summaries.size();
    if (n == 0) return {};
    // Example: five summaries with a request of 8 give a target of 5 and a warning; a request of 0
    // gives one group and no warning.
    const std::uint64_t target = std::min<std::uint64_t>(n, std::max<std::uint64_t>(requested, 1));
    if (n < requested) warn_clamped(requested, target, n, labels);

    LinkageMerger merger(n, category_affinity(n, spatial));
    merger.merge_until(target);
    std::vector<DomainGroup> groups;
    groups.reserve(target);
    for (auto& cluster : merger.clusters()) groups.push_back(build_group(summaries, std::move(cluster)));
    return groups;
}

DomainGroup build_group(std::span<const CategorySummary> summaries, std::vector<std::uint64_t> member_categories) {
    DomainGroup g;
    // The centre is the normalised sum of member unit directions; directions that cancel to a sum
    // shorter than kMinLength fall back to the first member's centroid.
    double sx = 0.0, sy = 0.0, sz = 0.0;
    std::vector<geometry::Vec3> dirs;
    dirs.reserve(member_categories.size());
    for (std::uint64_t c : member_categories) {
        const auto& s = summaries[c];
        g.category_names.push_back(s.name);
        g.total_items += s.member_count;
        const auto d = geometry::unit_direction(s.centroid_position);
        dirs.push_back(d);
        sx += d[0];
        sy += d[1];
        sz += d[2];
    }
    const double length = norm3(sx, sy, sz);
    if (length > kMinLength) {
        g.centroid = geometry::cartesian_to_spherical({sx / length, sy / length, sz / length});
    } else if (!member_categories.empty()) {
        g.centroid = summaries[member_categories.front()].centroid_position;
    }
    // Spread is the mean angle from each member direction to the centre; one member keeps 0 and so
    // cohesion 1, and a spread of 0.5 rad gives cohesion 1 / 1.5 ≈ 0.667.
    if (member_categories.size() > 1) {
        const geometry::Vec3 centre = geometry::unit_direction(g.centroid);
        double sum = 0.0;
        for (const auto& d : dirs) sum += geometry::angle_between(d, centre);
        g.angular_spread = sum / static_cast<double>(dirs.size());
    }
    g.cohesion = 1.0 / (1.0 + g.angular_spread);
    // Moved last because the fallback centroid above still reads member_categories.
    g.member_categories = std::move(member_categories);
    return g;
}

}  // namespace korvane::category
