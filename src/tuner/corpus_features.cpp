/*
 * Reduces a labelled set of embeddings to a CorpusFeatures profile. The profile covers label
 * counts and their entropy, how many components exceed a magnitude threshold and how evenly these
 * spread over the axes, the typical size of the components below the threshold, and mean cosine
 * similarity within and across labels. extract_with_threshold validates shapes first and then
 * fills the features in turn. pairwise_similarity is the one quadratic step and runs in parallel
 * chunks, and non_finite_feature checks the finished doubles for NaN or infinity.
 */
#include "tuner/corpus_features.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/number_format.hpp"
#include "common/parallel.hpp"
#include "geometry/distance.hpp"

namespace korvane::tuner {
namespace {

// Machine epsilon for double, used as the floor below which a norm or a log denominator counts as
// zero.
constexpr double kEps = 2.220446049250313e-16;
constexpr std::size_t kParallelItems = 256;

double cosine(std::span<const double> a, std::span<const double> b) {
    double dot = 0.0, na = 0.0, nb = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        dot += a[k] * b[k];
        na += a[k] * a[k];
        nb += b[k] * b[k];
    }
    // Values so large that a product overflowed: the rescaled form gives the same cosine.
    if (!std::isfinite(dot) || !std::isfinite(na) || !std::isfinite(nb))
        return geometry::rescaled_cosine(a.data(), b.data(), a.size());
    na = std::sqrt(na);
    nb = std::sqrt(nb);
    // A zero or near-zero vector has no direction, so its cosine with anything is taken as 0.
    if (na < kEps || nb < kEps) return 0.0;
    // Clamping absorbs rounding that can push the ratio just outside [-1, 1].
    return std::clamp(dot / (na * nb), -1.0, 1.0);
}

double normalised_entropy(const std::vector<double>& counts, double total, std::size_t n) {
    double h = 0.0;
    for (double c : counts) {
        const double p = c / total;
        if (p > 0.0) h -= p * std::log(p);
    }
    // Dividing by ln n scales the result to [0, 1] for n outcomes, so counts 2 and 2 with n = 2
    // give ln 2 / ln 2 = 1; the kEps floor keeps n = 1 from dividing by zero, and zero counts add
    // nothing.
    return h / std::max(std::log(static_cast<double>(n)), kEps);
}

}  // namespace

std::optional<std::string> non_finite_feature(const CorpusFeatures& f) {
    const std::pair<const char*, double> fields[] = {
        {"mean_members_per_category", f.mean_members_per_category},
        {"category_size_entropy", f.category_size_entropy},
        {"mean_sparsity", f.mean_sparsity},
        {"axis_utilization_entropy", f.axis_utilization_entropy},
        {"noise_estimate", f.noise_estimate},
        {"mean_intra_category_similarity", f.mean_intra_category_similarity},
        {"mean_inter_category_similarity", f.mean_inter_category_similarity},
        {"category_separation_ratio", f.category_separation_ratio},
    };
    for (const auto& [name, value] : fields)
        if (!std::isfinite(value)) return "`" + std::string(name) + "` must be finite, got " + format_display(value);
    return std::nullopt;
}

double pairwise_similarity(const RowsView& embeddings, std::span<const std::string> categories, bool inter) {
    const std::size_t n = embeddings.size();
    if (n <= 1) return 0.0;
    // Per-row partial sums, added in row order afterwards, so the thread count cannot change the
    // result.
    std::vector<double> sums(n, 0.0);
    std::vector<std::uint64_t> counts(n, 0);
    parallel::for_each_chunk(
        n, 8,
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                for (std::size_t j = i + 1; j < n; ++j) {
                    // Skips pairs whose label relation doesn't match the request: with inter
                    // false, only pairs with equal labels pass.
                    if ((categories[i] != categories[j]) != inter) continue;
                    // Each pair is visited once, from its lower index, and each chunk writes only
                    // the slots of its own rows, so no two threads touch the same element.
                    sums[i] += cosine(embeddings[i], embeddings[j]);
                    ++counts[i];
                }
            }
        },
        kParallelItems);
    double sum = 0.0;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += sums[i];
        count += counts[i];
    }
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

Result<CorpusFeatures, std::string> CorpusFeatures::extract(std::span<const std::string> categories,
                                                            const RowsView& embeddings) {
    return extract_with_threshold(categories, embeddings, kDefaultThreshold);
}

Result<CorpusFeatures, std::string> CorpusFeatures::extract_with_threshold(std::span<const std::string> categories,
                                                                           const RowsView& embeddings,
                                                                           double threshold) {
    const std::size_t n = embeddings.size();
    if (categories.size() != n)
        return Err{"categories length " + std::to_string(categories.size()) + " does not match embeddings length " +
                   std::to_string(n)};
    if (n == 0) return Err{std::string("cannot extract features from an empty corpus")};
    const std::size_t dim = embeddings[0].size();
    if (dim == 0) return Err{std::string("embeddings must have positive dimensionality")};
    for (std::size_t r = 0; r < n; ++r)
        if (embeddings[r].size() != dim)
            return Err{"ragged embeddings: row " + std::to_string(r) + " length " +
                       std::to_string(embeddings[r].size()) + " != dim " + std::to_string(dim)};

    CorpusFeatures f;
    f.n_items = n;
    f.dim = dim;
    std::map<std::string, std::uint64_t> sizes;
    // std::map keeps the labels sorted, so the entropy sum below adds sizes in the same order on
    // every run.
    for (const std::string& c : categories) ++sizes[c];
    f.n_categories = sizes.size();
    f.mean_members_per_category = static_cast<double>(n) / static_cast<double>(std::max<std::uint64_t>(f.n_categories, 1));
    // With a single category the size entropy stays 0.
    if (f.n_categories >= 2) {
        std::vector<double> counts;
        for (const auto& [name, size] : sizes) counts.push_back(static_cast<double>(size));
        f.category_size_entropy = normalised_entropy(counts, static_cast<double>(n), f.n_categories);
    }

    std::vector<double> active_per_axis(dim, 0.0);
    std::uint64_t total_active = 0;
    double median_sum = 0.0;
    std::uint64_t items_with_noise = 0;
    std::vector<double> inactive;
    for (std::size_t i = 0; i < n; ++i) {
        inactive.clear();
        const auto row = embeddings[i];
        for (std::size_t k = 0; k < dim; ++k) {
            const double magnitude = std::abs(row[k]);
            // Only magnitudes strictly above the threshold count as active; a NaN fails the test
            // and goes among the inactive.
            if (magnitude > threshold) {
                active_per_axis[k] += 1.0;
                ++total_active;
            } else {
                inactive.push_back(magnitude);
            }
        }
        if (!inactive.empty()) {
            // The comparator places NaNs after every number, so the median picks a number whenever
            // at least half of the values are numbers.
            std::sort(inactive.begin(), inactive.end(), [](double a, double b) { return std::isless(a, b) || (!std::isnan(a) && std::isnan(b)); });
            // Takes the upper median for an even count: magnitudes 0.01, 0.02, 0.03, 0.04 give
            // index 2, so 0.03.
            median_sum += inactive[inactive.size() / 2];
            ++items_with_noise;
        }
    }
    // The share of all components that are active: 3 active out of 2 rows × 4 axes gives 0.375.
    f.mean_sparsity = static_cast<double>(total_active) / (static_cast<double>(dim) * static_cast<double>(n));
    // Axis entropy needs at least two axes and one active component; otherwise it stays 0.
    if (dim > 1 && total_active > 0)
        f.axis_utilization_entropy = normalised_entropy(active_per_axis, static_cast<double>(total_active), dim);
    // Rows whose components are all active give no noise sample, and the mean runs only over the
    // rows that do.
    f.noise_estimate = items_with_noise == 0 ? 0.0 : median_sum / static_cast<double>(items_with_noise);
    f.mean_intra_category_similarity = pairwise_similarity(embeddings, categories, false);
    f.mean_inter_category_similarity = pairwise_similarity(embeddings, categories, true);
    f.category_separation_ratio =
        f.mean_intra_category_similarity / std::max(std::abs(f.mean_inter_category_similarity), 1e-12);
    return f;
}

}  // namespace korvane::tuner
