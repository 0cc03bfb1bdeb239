/*
 * Searches a configuration space for the best-scoring pipeline. auto_tune validates the space,
 * strategy and base config, then drives one Run through the grid in index order, through seeded
 * random samples, or through a random warmup followed by tpe_propose candidates. Run::evaluate
 * fits or reuses a projection, builds and scores a pipeline, records the trial or its failure, and
 * keeps the best pipeline so far. Fitted projections, UMAP graphs, projected corpora, inner fits
 * and layout scores are cached for the Run's lifetime, so candidates that agree on projection
 * knobs skip refitting. finish is called last, on an rvalue Run, to hand over the best pipeline
 * and the report.
 */
#include "tuner/tuner.hpp"

#include "config/build_limits.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "common/log.hpp"
#include "pipeline/projection_selection.hpp"
#include "projection/umap_graph.hpp"

namespace korvane::tuner {
namespace {

using Clock = std::chrono::steady_clock;
using pipeline::KorvanePipeline;
using pipeline::TrialFailure;
using projection::ConfiguredProjection;

// Only the knobs that change the fitted projection; everything else is shared by every candidate
// of a run. Floats are keyed by bit pattern.
using ProjectionCacheKey = std::tuple<int, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;

// Configs with the same kind and the same listed knob values map to equal keys, so a knob missing
// from a case's tuple does not force a refit. Kinds without their own case get one key per kind,
// so all their candidates share a single fit. Because floats are compared by bit pattern, 0.0 and
// -0.0 give different keys.
ProjectionCacheKey cache_key(const PipelineConfig& c) {
    const int kind = static_cast<int>(c.projection_kind);
    switch (c.projection_kind) {
        case ProjectionKind::LaplacianEigenmap:
            return {kind, c.laplacian.k_neighbors, std::bit_cast<std::uint64_t>(c.laplacian.active_threshold), 0, 0};
        case ProjectionKind::UmapSphere:
            return {kind, c.umap.n_neighbors, c.umap.n_epochs, std::bit_cast<std::uint64_t>(c.umap.category_weight),
                    std::bit_cast<std::uint64_t>(c.umap.min_dist)};
        case ProjectionKind::NeighborSphere: {
            const config::NeighborSphereConfig& s = c.neighbor_sphere;
            return {kind, std::bit_cast<std::uint64_t>(s.perplexity), std::bit_cast<std::uint64_t>(s.category_weight),
                    s.n_iterations, s.exaggeration_iterations};
        }
        default:
            return {kind, 0, 0, 0, 0};
    }
}

// Truncates toward zero, so 1999 microseconds reports as 1 ms.
std::uint64_t whole_ms(Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Holds references to the categories, embeddings and metric, so it must not outlive the arguments
// given to its constructor.
class Run {
public:
    Run(std::span<const std::string> categories, const RowsView& embeddings, const metrics::QualityMetric& metric,
        const char* strategy)
        : categories_(categories), embeddings_(embeddings), metric_(metric), strategy_(strategy) {}

    // Counts the candidate before anything can fail, so scheduled() includes failed trials and a
    // Bayesian budget is spent by failures too. A projection failure has already been recorded by
    // projection_for, so evaluate just returns.
    void evaluate(const PipelineConfig& candidate) {
        ++scheduled_;
        const auto trial_start = Clock::now();
        std::optional<ConfiguredProjection> projection = projection_for(candidate);
        if (!projection) return;
        // The build clock starts after fitting, so elapsed_ms covers the same work whether the
        // projection came from the cache or was fitted fresh.
        const auto build_start = Clock::now();
        const ProjectionCacheKey key = cache_key(candidate);
        // operator[] default-constructs the corpus entry on a key's first use; later trials with
        // that key get the filled entry back through the pointer.
        auto built = KorvanePipeline::with_projection_parts(
            std::vector<std::string>(categories_.begin(), categories_.end()), embeddings_, std::move(*projection),
            candidate, &projected_[key], &inner_fits_);
        if (!built) return fail(candidate, pipeline::display(built.error()), trial_start);
        KorvanePipeline pipeline = std::move(built).value();
        // Trials sharing a fitted projection share their layout, and so its scores.
        metrics::ScoreBreakdown scored = metric_.score_with_layout_scores(pipeline, layout_scores_[key]);
        const std::uint64_t elapsed = whole_ms(Clock::now() - build_start);
        report_.trials.push_back(TrialRecord{candidate, scored.score, std::move(scored.components), elapsed});
        log_trial(candidate, &scored.score, nullptr, trial_start);
        // A tie goes to the later trial.
        if (!best_ || !(report_.best_score > scored.score)) {
            best_.reset();
            best_.emplace(std::move(pipeline));
            report_.best_config = candidate;
            report_.best_score = scored.score;
        }
    }

    std::uint64_t scheduled() const { return scheduled_; }
    std::span<const TrialRecord> trials() const { return report_.trials; }

    // Callable only on an rvalue Run. With no successful trial, every recorded failure is returned
    // inside NoSuccessfulTrials; otherwise best_ is engaged, because the first successful trial
    // always sets it.
    Result<TuneOutcome, pipeline::PipelineError> finish() && {
        if (report_.trials.empty()) return Err{pipeline::PipelineError{pipeline::NoSuccessfulTrials{std::move(report_.failures)}}};
        report_.metric_name = std::string(metric_.name());
        return TuneOutcome{std::move(*best_), std::move(report_)};
    }

private:
    // Returns a copy of the cached projection, so evaluate can move it into the pipeline while the
    // cache keeps its own. Failed fits are not cached: a later candidate with the same key fits
    // again and records another failure.
    std::optional<ConfiguredProjection> projection_for(const PipelineConfig& candidate) {
        const ProjectionCacheKey key = cache_key(candidate);
        if (auto hit = projections_.find(key); hit != projections_.end()) return hit->second;
        const auto start = Clock::now();
        Result<ConfiguredProjection, projection::ProjectionError> fitted = [&] {
            if (candidate.projection_kind != ProjectionKind::UmapSphere)
                return pipeline::fit_projection_for_config(embeddings_, categories_, candidate);
            // UMAP fits start from a neighbour graph that depends only on n_neighbors, so
            // candidates that differ in epochs, min_dist or category_weight reuse one graph.
            const projection::UmapGraph* graph = umap_graph(candidate.umap.n_neighbors);
            // graph_error_ is set whenever umap_graph returns null, so this dereference holds.
            if (!graph) return Result<ConfiguredProjection, projection::ProjectionError>(Err{*graph_error_});
            return pipeline::fit_umap_from_graph(*graph, categories_, candidate);
        }();
        if (!fitted) {
            fail(candidate, projection::display(fitted.error()), start);
            return std::nullopt;
        }
        return projections_.emplace(key, std::move(fitted).value()).first->second;
    }

    // A failed build is not cached; the next call with the same n_neighbors tries again and
    // overwrites graph_error_. umap_graph_builds counts only successful builds. Returned pointers
    // stay valid because std::map never relocates its elements.
    const projection::UmapGraph* umap_graph(std::uint64_t n_neighbors) {
        if (auto hit = graphs_.find(n_neighbors); hit != graphs_.end()) return &hit->second;
        auto built = projection::UmapGraph::build(embeddings_, n_neighbors);
        if (!built) {
            graph_error_ = built.error();
            return nullptr;
        }
        ++report_.umap_graph_builds;
        return &graphs_.emplace(n_neighbors, std::move(built).value()).first->second;
    }

    void fail(const PipelineConfig& candidate, std::string message, Clock::time_point start) {
        log_trial(candidate, nullptr, &message, start);
        report_.failures.push_back(TrialFailure{candidate, std::move(message)});
    }

    // Callers pass either score or failure, and the message follows score. The trial field is
    // scheduled_, the count of candidates so far including this one.
    void log_trial(const PipelineConfig& candidate, const double* score, const std::string* failure,
                   Clock::time_point start) const {
        std::vector<log::Field> fields{
            {"trial", std::uint64_t{scheduled_}},
            {"strategy", std::string(strategy_)},
            {"projection_kind", std::string(config::serialized_name(candidate.projection_kind))},
        };
        if (score) fields.push_back({"score", *score});
        if (failure) fields.push_back({"failure", *failure});
        fields.push_back({"elapsed_ms", whole_ms(Clock::now() - start)});
        log::emit(log::Event{kTunerLogTarget, log::Level::Debug, std::move(fields),
                             score ? "auto_tune trial finished" : "auto_tune trial failed"});
    }

    std::span<const std::string> categories_;
    const RowsView& embeddings_;
    const metrics::QualityMetric& metric_;
    const char* strategy_;
    std::map<ProjectionCacheKey, ConfiguredProjection> projections_;
    // Trials sharing a fitted projection share every item's projection too.
    std::map<ProjectionCacheKey, pipeline::ProjectedCorpus> projected_;
    // Inner spheres fit the same subsets of the same embeddings in every trial.
    category::InnerFitCache inner_fits_;
    // Keyed like projected_: trials with the same fitted projection reuse the layout scores
    // computed by the first of them.
    std::map<ProjectionCacheKey, metrics::LayoutScores> layout_scores_;
    std::map<std::uint64_t, projection::UmapGraph> graphs_;
    std::optional<projection::ProjectionError> graph_error_;
    std::optional<KorvanePipeline> best_;
    TuneReport report_;
    std::uint64_t scheduled_ = 0;
};

}  // namespace

// For example, scores 0.5, 0.7 and 0.9 give 0.7. Failed trials are not in trials and do not count.
double TuneReport::mean_score() const {
    if (trials.empty()) return 0.0;
    double sum = 0.0;
    for (const TrialRecord& t : trials) sum += t.score;
    return sum / static_cast<double>(trials.size());
}

Result<TuneOutcome, pipeline::PipelineError> auto_tune(std::span<const std::string> categories,
                                                       const RowsView& embeddings, const SearchSpace& space,
                                                       const metrics::QualityMetric& metric,
                                                       const SearchStrategy& strategy, const PipelineConfig& base) {
    // Checks run in order and the first problem is returned: space against strategy, the base's
    // layer knobs, its fit knobs against the embedding count (only if the layer knobs passed),
    // then each axis value against the base.
    if (auto message = validate(space, strategy))
        return Err{pipeline::PipelineError{pipeline::InvalidSearchSpace{std::move(*message)}}};
    if (auto bad = config::check_layer_knobs(base); bad || (bad = config::check_fit_knobs(base, embeddings.size())))
        return Err{pipeline::PipelineError{pipeline::UnusableConfig{std::move(bad->message)}}};
    if (auto message = check_axis_values(space, base, embeddings.size()))
        return Err{pipeline::PipelineError{pipeline::InvalidSearchSpace{std::move(*message)}}};

    Run run(categories, embeddings, metric, strategy_name(strategy));
    const auto start = Clock::now();
    // Compares whole elapsed seconds, truncated: with a 2-second limit, 1.9 s is not out of time,
    // while a limit of 0 is already out of time after the first trial.
    auto out_of_time = [&](const std::optional<std::uint64_t>& limit) {
        if (!limit) return false;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        return static_cast<std::uint64_t>(secs) >= *limit;
    };

    // Grid search evaluates every index in order and ignores any time limit.
    if (std::holds_alternative<GridStrategy>(strategy)) {
        const std::uint64_t n = grid_cardinality(space);
        for (std::uint64_t i = 0; i < n; ++i) run.evaluate(*config_at_index(space, i, base));
    } else if (const auto* random = std::get_if<RandomStrategy>(&strategy)) {
        std::uint64_t state = random->seed;
        run.evaluate(base);
        if (!out_of_time(random->time_limit_secs)) {
            for (std::uint64_t i = 1; i < random->budget; ++i) {
                run.evaluate(sample(space, state, base));
                if (out_of_time(random->time_limit_secs)) break;
            }
        }
    } else {
        const auto& bayes = std::get<BayesianStrategy>(strategy);
        std::uint64_t state = bayes.seed;
        // gamma ends up clamped to [0.05, 0.95] in two steps, the upper bound being applied at
        // gamma2: for example, 0.01 becomes 0.05 and 1.2 becomes 0.95.
        const double gamma = std::max(0.05, bayes.gamma);
        run.evaluate(base);
        // Warmup draws uniform samples for indices 1 to warm-1 after the base. For example, warmup
        // 10 and budget 30 give the base, 9 samples, then proposals until 30 candidates are
        // scheduled.
        const std::uint64_t warm = std::min(bayes.warmup, bayes.budget);
        bool stopped = false;
        for (std::uint64_t i = 1; i < warm && !stopped; ++i) {
            // Checks the time spent on the base before the first warmup sample is drawn.
            if (i == 1 && out_of_time(bayes.time_limit_secs)) {
                stopped = true;
                break;
            }
            run.evaluate(sample(space, state, base));
            stopped = out_of_time(bayes.time_limit_secs);
        }
        const double gamma2 = std::min(0.95, gamma);
        // scheduled() counts failed candidates too, while tpe_propose sees only successful trials.
        // The same state keeps advancing from the warmup samples into the proposals.
        while (!stopped && run.scheduled() < bayes.budget) {
            run.evaluate(tpe_propose(space, base, run.trials(), state, gamma2));
            stopped = out_of_time(bayes.time_limit_secs);
        }
    }
    return std::move(run).finish();
}

}  // namespace korvane::tuner
