// Metrics of how faithfully the layout keeps the input space's neighbourhoods, read on the
// sampled queries of an InputNeighbours: neighbour recall (the share of a query's k nearest in
// the input space that are among its k nearest on the sphere), trustworthiness (Venna and Kaski:
// how far, in input-space rank, the sphere's neighbours come from) and label agreement (the share
// of a query's k nearest on the sphere that carry its own label). Neighbours on the sphere are
// by angle, equal angles to the lower index. Label agreement is also read as a share of the input
// space's own, at most 1: agreement beyond what the data shows is bought with the labels, not
// kept from the input. Each is 1 with fewer than two items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "geometry/points.hpp"
#include "metrics/input_neighbours.hpp"
#include "metrics/quality_metric.hpp"

namespace korvane::metrics {

// Each sampled query's input.k nearest other points by angle, row-major like input.neighbours.
std::vector<std::uint32_t> layout_neighbours(const InputNeighbours& input,
                                             std::span<const geometry::SphericalPoint> points);

// `layout` as layout_neighbours returns it.
double neighbour_recall_score(const InputNeighbours& input, std::span<const std::uint32_t> layout);
double label_agreement_score(const InputNeighbours& input, std::span<const std::uint32_t> layout);
// min(1, label_agreement_score / input.label_agreement); 1 when the input's own is 0.
double label_agreement_share_score(const InputNeighbours& input, std::span<const std::uint32_t> layout);
// 1 − (sum over queries and their layout neighbours j outside the input neighbours of
// max(0, r(j) − k)) / (queries · the largest possible sum for one query), with r(j) one more than
// the number of items strictly nearer the query than j in the input space. Over every item with
// k < n/2 this is Venna and Kaski's trustworthiness.
double trustworthiness_score(const InputNeighbours& input, std::span<const std::uint32_t> layout);
// The same from the search's ranks of the layout neighbours (InputRanks::nearer), for an input
// that kept no distance rows.
double trustworthiness_from_ranks(const InputNeighbours& input, std::span<const std::uint32_t> layout,
                                  std::span<const std::uint32_t> nearer);

struct Faithfulness {
    double neighbor_recall = 1.0;
    double trustworthiness = 1.0;
    double label_agreement = 1.0;
};

// The three at once, from one neighbour search on the layout.
Faithfulness faithfulness(const InputNeighbours& input, std::span<const geometry::SphericalPoint> points);

struct InputAndLayout {
    InputNeighbours input;
    Faithfulness layout;
};

// The input neighbours and the layout's figures with one pass over the corpus: the layout's
// neighbours are ranked in the input space as the products are made, so no query-to-item
// distances are kept. Fails as compute_input_neighbours does.
Result<InputAndLayout, std::string> faithfulness_of(const RowsView& embeddings, std::span<const std::string> labels,
                                                    std::size_t k, std::span<const geometry::SphericalPoint> points);
Result<InputAndLayout, std::string> faithfulness_of(const SingleRowsView& embeddings,
                                                    std::span<const std::string> labels, std::size_t k,
                                                    std::span<const geometry::SphericalPoint> points);

// A metric bound to the corpus whose input neighbours it holds; a pipeline over a different
// number of items scores 0.
class FaithfulnessMetric : public QualityMetric {
public:
    enum class Kind { NeighborRecall, Trustworthiness, LabelAgreement, LabelAgreementShare };

    FaithfulnessMetric(Kind kind, std::shared_ptr<const InputNeighbours> input)
        : kind_(kind), input_(std::move(input)) {}

    Kind kind() const noexcept { return kind_; }
    std::string_view name() const override;
    double score(const pipeline::KorvanePipeline& pipeline) const override;
    bool layout_only() const override { return true; }

private:
    Kind kind_;
    std::shared_ptr<const InputNeighbours> input_;
};

}  // namespace korvane::metrics
