/*
 * Implements Pipeline.faithfulness: parses `embeddings` and an optional `k`, checks that the
 * matrix has one row per pipeline item, then computes the neighbourhood figures with the
 * interpreter lock released and returns them as a dict. A C-contiguous float32 array is read in
 * place rather than widened, and the computation picks the float32 or float64 overload by what the
 * matrix holds.
 */
#include "bindings/faithfulness.hpp"

#include <array>
#include <string>

#include "bindings/embedding_args.hpp"
#include "bindings/pyutil/args.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "bindings/pyutil/gil.hpp"
#include "bindings/pyutil/json_convert.hpp"
#include "common/json.hpp"
#include "metrics/faithfulness.hpp"
#include "metrics/lookup.hpp"
#include "metrics/metric_points.hpp"

namespace korvane::py {

PyObject* pipeline_faithfulness(const pipeline::KorvanePipeline& pipeline, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 2> kParams{required("embeddings"), keyword("k")};
        Args<2> a;
        if (!parse_args("faithfulness", kParams, args, nargs, kwnames, a)) return nullptr;
        // k defaults to metrics::kFaithfulnessK; zero is refused after conversion.
        std::uint64_t k = metrics::kFaithfulnessK;
        if (a.given(1) && !to_u64(a[1], "faithfulness", "k", k)) return nullptr;
        if (k == 0) return raise_value_error("faithfulness() k must be at least 1");
        EmbeddingMatrix matrix;
        // With SingleRows::InPlace a C-contiguous float32 array stays unwidened, so the code below
        // must test holds_single() before calling rows(), which is valid only otherwise.
        if (!extract_embeddings_2d(a[0], "faithfulness", "embeddings", matrix, FiniteCheck::Here, SingleRows::InPlace))
            return nullptr;
        // Rows are matched to pipeline items by position, so the counts must be equal.
        if (matrix.size() != pipeline.size())
            return raise_value_error("embeddings length (" + std::to_string(matrix.size()) +
                                     ") != pipeline items (" + std::to_string(pipeline.size()) + ")");
        // The matrix and pipeline are only read here; a failure comes back as a message and is
        // raised once the lock is held again.
        auto figures = without_gil([&]() -> Result<metrics::InputAndLayout, std::string> {
            const auto& points = metrics::metric_points(pipeline).points;
            if (matrix.holds_single())
                return metrics::faithfulness_of(matrix.single(), pipeline.categories(), static_cast<std::size_t>(k),
                                                points);
            return metrics::faithfulness_of(matrix.rows(), pipeline.categories(), static_cast<std::size_t>(k), points);
        });
        if (!figures) return raise_value_error(figures.error());
        // f.input holds the input-space figures and f.layout those of the sphere layout.
        const metrics::InputAndLayout& f = figures.value();
        json::Object out;
        out.push_back({"k", json::Value(std::uint64_t{f.input.k})});
        out.push_back({"sample_size", json::Value(std::uint64_t{f.input.queries.size()})});
        out.push_back({"neighbor_recall", json::Value(f.layout.neighbor_recall)});
        out.push_back({"trustworthiness", json::Value(f.layout.trustworthiness)});
        out.push_back({"label_agreement", json::Value(f.layout.label_agreement)});
        out.push_back({"input_label_agreement", json::Value(f.input.label_agreement)});
        return from_json_value(json::Value(std::move(out)));
    });
}

}  // namespace korvane::py
