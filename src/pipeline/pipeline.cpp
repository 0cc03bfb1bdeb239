/*
 * Builds a KorvanePipeline from category labels and embedding rows, and turns its errors into
 * text. Every public builder ends in with_projection_parts: create and new_with_config first check
 * the config knobs and fit a projection, while the others take one already fitted.
 * with_projection_parts checks lengths, count and row dimensions, then projects each row once or
 * reuses a shared ProjectedCorpus. It converts the positions to Cartesian and loads the index in
 * input order with generated ids. Last, it builds the category layer and the warnings, and
 * assembles the pipeline from these parts. The projection loops run on the parallel pool in
 * chunks.
 */
#include "pipeline/pipeline.hpp"

#include <cstdio>
#include <utility>

#include "common/message_text.hpp"
#include "common/parallel.hpp"
#include "common/quoted.hpp"
#include "config/build_limits.hpp"
#include "geometry/conversions.hpp"
#include "pipeline/projection_selection.hpp"

namespace korvane::pipeline {
namespace {

// Visitor behind display, with one overload per PipelineError alternative. Each gives a one-line
// message that carries the alternative's counts, and quotes the offending name or id through
// debug_quoted.
struct Displayer {
    std::string operator()(const LengthMismatch& e) const {
        return "categories length (" + std::to_string(e.categories) + ") must equal embeddings length (" +
               std::to_string(e.embeddings) + ")";
    }
    std::string operator()(const TooFewEmbeddings& e) const {
        return "need at least 3 embeddings, got " + std::to_string(e.count);
    }
    std::string operator()(const ProjectionFit& e) const {
        return "projection fit failed: " + projection::display(e.error);
    }
    std::string operator()(const UnknownCategory& e) const { return "unknown category: " + debug_quoted(e.name); }
    std::string operator()(const UnknownId& e) const { return "unknown id: " + debug_quoted(e.id); }
    std::string operator()(const NoSuccessfulTrials& e) const {
        std::string out = "auto_tune produced no successful trials (" + std::to_string(e.failures.size()) + " failures)";
        // The count alone gives nothing to act on; the first cause usually is every trial's cause.
        if (!e.failures.empty()) out += "; the first failed with: " + shorten_for_message(e.failures.front().message);
        return out;
    }
    std::string operator()(const InvalidSearchSpace& e) const { return "invalid search space: " + e.message; }
    std::string operator()(const QueryDimensionMismatch& e) const {
        return "query dimension mismatch: expected " + std::to_string(e.expected) + ", got " +
               std::to_string(e.actual);
    }
    std::string operator()(const UnusableConfig& e) const { return "invalid configuration: " + e.message; }
};

// Fills the index with items projected elsewhere, so the projections can run on the pool.
class IndexLoader : public PipelineIndex {
public:
    // The projection moves into the base index. At the end of the build the whole loader is moved
    // into a PipelineIndex, which then owns the inserted items.
    explicit IndexLoader(projection::ConfiguredProjection projection) : PipelineIndex(std::move(projection)) {}
    using EmbeddingIndexBase::insert_item;
};

// Rows the projection can take, all of one length (the category layer needs that too).
std::optional<projection::ProjectionError> check_rows(const RowsView& embeddings,
                                                      const projection::ConfiguredProjection& projection) {
    // With a projection that takes any dimension, the first row sets the length every other row
    // must match; otherwise the projection's own dimensionality does. The caller must ensure there
    // is at least one row, because embeddings[0] is read here. For example, a projection of
    // dimensionality 384 and a row 2 of length 383 give InconsistentDimension{2, 384, 383}.
    const std::size_t expected =
        projection.accepts_any_dimension() ? embeddings[0].size() : projection.dimensionality();
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const std::size_t actual = embeddings[i].size();
        if (actual != expected) return projection::InconsistentDimension{i, expected, actual};
    }
    return std::nullopt;
}

// Items per chunk in the parallel projection loops.
constexpr std::size_t kProjectionGrain = 512;

}  // namespace

std::string display(const PipelineError& error) { return std::visit(Displayer{}, error); }

std::string item_id(std::size_t index) {
    std::string digits = std::to_string(index);
    // Pads only up to four digits, so 42 gives "s-0042" and 12345 stays "s-12345".
    if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
    return "s-" + digits;
}

// min_certainty_ and min_confidence_ keep their 0.0 defaults. The metric slot lives on the heap
// because a std::once_flag cannot be moved, and the defaulted move operations need every member to
// be movable.
KorvanePipeline::KorvanePipeline(PipelineIndex index, std::vector<std::string> categories,
                                 std::vector<std::string> ids, std::vector<Point3> cartesian,
                                 category::CategoryLayer layer, std::vector<category::ProjectionWarning> warnings,
                                 config::PipelineConfig config, std::size_t dimension, double evr)
    : index_(std::move(index)),
      categories_(std::move(categories)),
      ids_(std::move(ids)),
      cartesian_(std::move(cartesian)),
      layer_(std::move(layer)),
      warnings_(std::move(warnings)),
      config_(std::move(config)),
      dimension_(dimension),
      evr_(evr),
      metric_slot_(std::make_unique<MetricSlot>()) {}

// Same as new_with_config with a default PipelineConfig, so the default projection kind is fitted.
KorvanePipeline::Built KorvanePipeline::create(std::vector<std::string> categories, const RowsView& embeddings) {
    return new_with_config(std::move(categories), embeddings, config::PipelineConfig{});
}

KorvanePipeline::Built KorvanePipeline::new_with_config(std::vector<std::string> categories,
                                                        const RowsView& embeddings,
                                                        const config::PipelineConfig& config) {
    // Both knob checks run before the fit, so a configuration the build would refuse never pays
    // for fitting. The fit knobs are judged against the row count.
    if (auto bad = config::check_fit_knobs(config, embeddings.size())) return Err{PipelineError{UnusableConfig{std::move(bad->message)}}};
    if (auto bad = config::check_layer_knobs(config)) return Err{PipelineError{UnusableConfig{std::move(bad->message)}}};
    auto fitted = fit_projection_for_config(embeddings, categories, config);
    // A fit failure keeps its ProjectionError, wrapped as ProjectionFit.
    if (!fitted) return Err{PipelineError{ProjectionFit{fitted.error()}}};
    return with_projection_parts(std::move(categories), embeddings, std::move(fitted).value(), config);
}

// The PcaProjection is converted to a ConfiguredProjection at the call, and the default
// configuration applies.
KorvanePipeline::Built KorvanePipeline::with_projection(std::vector<std::string> categories,
                                                        const RowsView& embeddings,
                                                        projection::PcaProjection projection) {
    return with_projection_parts(std::move(categories), embeddings, std::move(projection), config::PipelineConfig{});
}

KorvanePipeline::Built KorvanePipeline::with_projection_and_config(std::vector<std::string> categories,
                                                                   const RowsView& embeddings,
                                                                   projection::PcaProjection projection,
                                                                   const config::PipelineConfig& config) {
    return with_projection_parts(std::move(categories), embeddings, std::move(projection), config);
}

KorvanePipeline::Built KorvanePipeline::with_configured_projection_and_config(
    std::vector<std::string> categories, const RowsView& embeddings, projection::ConfiguredProjection projection,
    const config::PipelineConfig& config) {
    return with_projection_parts(std::move(categories), embeddings, std::move(projection), config);
}

// The vectors are presized to n and each chunk writes only its own indices, so the workers need no
// locking.
ProjectedCorpus ProjectedCorpus::of(const RowsView& embeddings, const projection::ConfiguredProjection& projection) {
    const std::size_t n = embeddings.size();
    ProjectedCorpus out{std::vector<projection::ProjectedPoint>(n), std::vector<double>(n)};
    // Items are independent: the pool leaves results unchanged.
    parallel::for_each_chunk(n, kProjectionGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const auto row = embeddings[i];
            out.rich[i] = projection.project_rich(row);
            out.magnitudes[i] = projection::magnitude(row);
        }
    });
    return out;
}

KorvanePipeline::Built KorvanePipeline::with_projection_parts(std::vector<std::string> categories,
                                                              const RowsView& embeddings,
                                                              projection::ConfiguredProjection projection,
                                                              const config::PipelineConfig& config,
                                                              ProjectedCorpus* shared,
                                                              category::InnerFitCache* inner_fits) {
    const std::size_t n = embeddings.size();
    // Checked first, so 5 labels and 4 rows give LengthMismatch{5, 4} even when the rows are also
    // too few.
    if (categories.size() != n) return Err{PipelineError{LengthMismatch{categories.size(), n}}};
    // This check also guarantees the embeddings[0] reads in check_rows and on the dimension line
    // below.
    if (n < 3) return Err{PipelineError{TooFewEmbeddings{n}}};
    // Repeated here because the with_projection builders reach this function without passing
    // through new_with_config's checks.
    if (auto bad = config::check_layer_knobs(config)) return Err{PipelineError{UnusableConfig{std::move(bad->message)}}};
    if (auto wrong = check_rows(embeddings, projection)) return Err{PipelineError{ProjectionFit{*wrong}}};
    const std::size_t dimension = embeddings[0].size();

    // Every family's plain projection is the position of its rich one, so one rich pass serves
    // both the index and the layer.
    ProjectedCorpus own;
    ProjectedCorpus& projected = shared ? *shared : own;
    // A shared corpus that already holds n rich points is reused as it is. A shared corpus of any
    // other size is filled in place so later builds can reuse it. Without a shared corpus, the
    // local one is filled.
    if (projected.rich.size() != n) projected = ProjectedCorpus::of(embeddings, projection);
    std::vector<geometry::SphericalPoint> positions(n);
    std::vector<Point3> cartesian(n);
    std::vector<double> certainty(n);
    // Splits each rich point into its position and certainty, and converts the position to
    // Cartesian coordinates for export.
    parallel::for_each_chunk(n, kProjectionGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            positions[i] = projected.rich[i].position;
            certainty[i] = projected.rich[i].certainty;
            const geometry::CartesianPoint c = geometry::spherical_to_cartesian(positions[i]);
            cartesian[i] = {c.x, c.y, c.z};
        }
    });

    // Input order fixes the buckets' order, hence the graph order of concept paths.
    IndexLoader loader{projection};
    loader.reserve(n);
    std::vector<std::string> ids;
    ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Ids come from the input position alone, so the same input order always gives the same
        // ids.
        ids.push_back(item_id(i));
        loader.insert_item(EmbeddingItem{ids.back(), positions[i], projected.magnitudes[i], projected.rich[i]});
    }
    // The inner spheres take the certainties and magnitudes instead of projecting their members
    // again; only these two columns outlive the rich points.
    std::vector<double> own_magnitudes = std::move(own.magnitudes);
    // Frees a locally computed corpus's rich points before the layer build. The magnitudes were
    // moved out first, so they survive the reset.
    own = {};
    // When a shared corpus was used, own_magnitudes is empty, so the view points at the shared
    // magnitudes instead.
    const category::KnownRows known{certainty, shared ? std::span<const double>(shared->magnitudes) : own_magnitudes};

    const double evr = projection.explained_variance_ratio();
    // The layer receives the inner-fit cache, so fits stored by earlier builds over the same
    // embeddings can be reused and this build's fits are added.
    category::CategoryLayer layer =
        category::CategoryLayer::build_with_config(categories, embeddings, positions, evr, projection, config,
                                                   inner_fits, known);
    auto warnings = category::warnings_for(projection);

    return KorvanePipeline(PipelineIndex(std::move(loader)), std::move(categories), std::move(ids),
                           std::move(cartesian), std::move(layer), std::move(warnings), config, dimension, evr);
}

// The views borrow the layer's summary names and stay valid only while this pipeline lives.
std::vector<std::string_view> KorvanePipeline::unique_categories() const {
    std::vector<std::string_view> names;
    names.reserve(layer_.summaries().size());
    for (const auto& summary : layer_.summaries()) names.push_back(summary.name);
    return names;
}

// ids_, categories_ and cartesian_ share one index per item, so entry i of each describes the same
// item.
std::vector<ProjectedItem> KorvanePipeline::projected_points() const {
    std::vector<ProjectedItem> points;
    points.reserve(ids_.size());
    for (std::size_t i = 0; i < ids_.size(); ++i) {
        points.push_back({ids_[i], categories_[i], cartesian_[i][0], cartesian_[i][1], cartesian_[i][2]});
    }
    return points;
}

}  // namespace korvane::pipeline
