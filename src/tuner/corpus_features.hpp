// A fixed eleven-number profile of a labelled corpus, the input of the meta-models.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/record_reader.hpp"
#include "common/result.hpp"
#include "common/rows.hpp"

namespace korvane::tuner {

struct CorpusFeatures {
    std::uint64_t n_items = 0;
    std::uint64_t n_categories = 0;
    std::uint64_t dim = 0;
    double mean_members_per_category = 0.0;
    double category_size_entropy = 0.0;
    double mean_sparsity = 0.0;
    double axis_utilization_entropy = 0.0;
    double noise_estimate = 0.0;
    double mean_intra_category_similarity = 0.0;
    double mean_inter_category_similarity = 0.0;
    double category_separation_ratio = 0.0;

    static constexpr double kDefaultThreshold = 0.05;

    static Result<CorpusFeatures, std::string> extract(std::span<const std::string> categories,
                                                       const RowsView& embeddings);
    // A component is active when its magnitude is strictly above `threshold`.
    static Result<CorpusFeatures, std::string> extract_with_threshold(std::span<const std::string> categories,
                                                                      const RowsView& embeddings, double threshold);

    friend bool operator==(const CorpusFeatures&, const CorpusFeatures&) = default;
};

// Mean cosine similarity over unordered item pairs with equal labels (`inter` false) or with
// different labels (`inter` true); 0 when no pair qualifies. Rows are spread over the pool from
// 256 items on; the result does not depend on the thread count.
// The first feature that is not finite, as "`noise_estimate` must be finite, got NaN": a profile
// holding one has no place in the standardised space the meta-models compare in.
std::optional<std::string> non_finite_feature(const CorpusFeatures& f);

double pairwise_similarity(const RowsView& embeddings, std::span<const std::string> categories, bool inter);

constexpr auto record_schema(std::type_identity<CorpusFeatures>) {
    using F = CorpusFeatures;
    return record::schema<F>("CorpusFeatures", record::required("n_items", &F::n_items),
                             record::required("n_categories", &F::n_categories), record::required("dim", &F::dim),
                             record::required("mean_members_per_category", &F::mean_members_per_category),
                             record::required("category_size_entropy", &F::category_size_entropy),
                             record::required("mean_sparsity", &F::mean_sparsity),
                             record::required("axis_utilization_entropy", &F::axis_utilization_entropy),
                             record::required("noise_estimate", &F::noise_estimate),
                             record::required("mean_intra_category_similarity", &F::mean_intra_category_similarity),
                             record::required("mean_inter_category_similarity", &F::mean_inter_category_similarity),
                             record::required("category_separation_ratio", &F::category_separation_ratio));
}

}  // namespace korvane::tuner
