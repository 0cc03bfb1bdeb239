/*
 * Exposes run_self_tune to Python. It parses a concept list and the optional config, settings and
 * weight dicts into their C++ records, checks the weights, runs the tuning loop with the GIL
 * released, and converts the tuned concepts and the report back into Python dicts. Every concept
 * is embedded by the synthetic embedder with one seed, so equal inputs give equal runs. Dicts come
 * in through JSON values and the record readers, and results go out through from_json_value.
 * add_self_tune_function registers the function on a module.
 */
#include "bindings/self_tune.hpp"

#include <array>
#include <string>
#include <vector>

#include "bindings/pyutil/args.hpp"
#include "bindings/pyutil/box.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/json_convert.hpp"
#include "bindings/pyutil/gil.hpp"
#include "geometry/synthetic.hpp"
#include "self_tune/loop.hpp"

namespace korvane::py {
namespace {

using self_tune::CorpusQualityWeights;
using self_tune::SelfTuneConfig;
using self_tune::TunableConcept;

// Seed used when the caller passes none; a static_assert further down ties it to the docstring's
// stated default.
constexpr std::uint64_t kDefaultSeed = 0xDEADBEEF;

// A concept dict with `features` as (axis, weight) tuples.
PyObject* concept_dict(const TunableConcept& concept_) {
    // The record's JSON form supplies every field. features is then replaced with a list of
    // tuples, overwriting whatever form to_value gave it.
    Ref dict = Ref::steal(from_json_value(record::to_value(concept_)));
    if (!dict) return nullptr;
    Ref features = Ref::steal(PyList_New(static_cast<Py_ssize_t>(concept_.features.size())));
    if (!features) return nullptr;
    for (std::size_t i = 0; i < concept_.features.size(); ++i) {
        // The format "(Kd)" builds a 2-tuple: K takes an unsigned long long, hence the cast of
        // axis, and d takes the weight as a double.
        PyObject* pair = Py_BuildValue("(Kd)", static_cast<unsigned long long>(concept_.features[i].axis),
                                       concept_.features[i].weight);
        if (!pair) return nullptr;
        // PyList_SET_ITEM steals the pair's reference, so no decref follows. On an early return,
        // the Ref drops the partly filled list.
        PyList_SET_ITEM(features.get(), static_cast<Py_ssize_t>(i), pair);
    }
    // PyDict_SetItemString does not steal its value, so the features Ref still releases its own
    // reference when the function returns.
    if (PyDict_SetItemString(dict.get(), "features", features.get()) < 0) return nullptr;
    return dict.release();
}

// Flattens one iteration and its score breakdown into a single JSON object in a fixed key order,
// so breakdown keys such as evr sit at the same level as composite_score.
json::Value iteration_value(const self_tune::SelfTuneIteration& it) {
    json::Object out;
    out.push_back({"iteration", json::Value(it.iteration)});
    out.push_back({"n_concepts", json::Value(it.n_concepts)});
    out.push_back({"composite_score", json::Value(it.composite_score)});
    out.push_back({"n_pruned", json::Value(it.n_pruned)});
    out.push_back({"mean_quality", json::Value(it.mean_quality)});
    out.push_back({"mean_quality_delta", json::Value(it.mean_quality_delta)});
    out.push_back({"evr", json::Value(it.breakdown.evr)});
    out.push_back({"bridge_coherence", json::Value(it.breakdown.bridge_coherence)});
    out.push_back({"curvature_health", json::Value(it.breakdown.curvature_health)});
    out.push_back({"category_balance", json::Value(it.breakdown.category_balance)});
    out.push_back({"composite", json::Value(it.breakdown.composite)});
    return json::Value(std::move(out));
}

PyObject* report_dict(const self_tune::SelfTuneReport& report) {
    json::Array iterations;
    for (const auto& it : report.iterations) iterations.push_back(iteration_value(it));
    json::Object out;
    out.push_back({"iterations", json::Value(std::move(iterations))});
    // The stop reason is exported by its display name, such as "plateau", not as a number.
    out.push_back({"stopped_reason", json::Value(self_tune::display_name(report.stopped_reason))});
    // An absent final composite becomes JSON null, and so None in Python.
    out.push_back({"final_composite",
                   report.final_composite ? json::Value(*report.final_composite) : json::Value(nullptr)});
    return from_json_value(json::Value(std::move(out)));
}

// Indexes 0 to 4 used below follow this order: a[0] is concepts and a[4] is seed.
constexpr std::array<Param, 5> kParams{required("concepts"), optional("base_config"), optional("cfg"),
                                       optional("weights"), optional("seed")};

PyObject* run_self_tune(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<5> a;
        if (!parse_args("run_self_tune", kParams, args, nargs, kwnames, a)) return nullptr;
        std::uint64_t seed = kDefaultSeed;
        // Arguments are read in a fixed order: seed, concepts, base_config, cfg, then weights. The
        // first failure returns with its Python error set, so only that argument's error is
        // raised.
        if (a.given(4) && !to_u64(a[4], "run_self_tune", "seed", seed)) return nullptr;
        std::vector<TunableConcept> concepts;
        if (!read_mapping(a[0], "concepts", "invalid concepts list: ",
                          [](const json::Value& v) { return record::read<std::vector<TunableConcept>>(v); }, concepts))
            return nullptr;
        // Each optional dict replaces its record only when given; otherwise the record's default
        // construction stands.
        config::PipelineConfig base;
        if (a.given(1) &&
            !read_mapping(a[1], "base_config", "invalid base_config dict: ",
                          [](const json::Value& v) { return config::from_value(v); }, base))
            return nullptr;
        SelfTuneConfig cfg;
        if (a.given(2) && !read_mapping(a[2], "cfg", "invalid cfg dict: ",
                                        [](const json::Value& v) { return record::read<SelfTuneConfig>(v); }, cfg))
            return nullptr;
        CorpusQualityWeights weights;
        if (a.given(3) &&
            !read_mapping(a[3], "weights", "invalid weights dict: ",
                          [](const json::Value& v) { return record::read<CorpusQualityWeights>(v); }, weights))
            return nullptr;
        // The weights are validated before the GIL is released, so a bad set raises ValueError
        // without running any pipeline.
        if (auto valid = weights.validate(); !valid) return raise_value_error("invalid weights: " + valid.error());

        // The loop runs without the GIL and touches no Python objects. concepts is moved in and is
        // not used afterwards.
        auto outcome = without_gil([&]() -> Result<self_tune::SelfTuneOutcome, std::string> {
            auto quality = self_tune::CorpusQuality::create(weights);
            // CorpusQuality::create can still refuse the weights; its message becomes the
            // outcome's error and is raised as ValueError below.
            if (!quality) return Err{std::move(quality).error()};
            // The lambda captures seed by value, so every concept is embedded with the same seed
            // in every iteration.
            const self_tune::EmbedFn embed = [seed](const TunableConcept& c) { return geometry::embed(c.features, seed); };
            return self_tune::run_self_tune(std::move(concepts), embed, base, *quality.value(), cfg);
        });
        if (!outcome) return raise_value_error(outcome.error());

        // The tuned list is built once the GIL is back. If one concept_dict fails, the function
        // returns nullptr and the Ref releases the partial list.
        Ref tuned = Ref::steal(PyList_New(static_cast<Py_ssize_t>(outcome->concepts.size())));
        if (!tuned) return nullptr;
        for (std::size_t i = 0; i < outcome->concepts.size(); ++i) {
            PyObject* dict = concept_dict(outcome->concepts[i]);
            if (!dict) return nullptr;
            PyList_SET_ITEM(tuned.get(), static_cast<Py_ssize_t>(i), dict);
        }
        Ref report = Ref::steal(report_dict(outcome->report));
        if (!report) return nullptr;
        // PyTuple_Pack adds its own references, so both Refs still release theirs when they go out
        // of scope.
        return PyTuple_Pack(2, tuned.get(), report.get());
    });
}

// The docstring below restates the weights' defaults; this keeps it true.
static_assert(CorpusQualityWeights{}.w_evr == 0.30 && CorpusQualityWeights{}.w_bridge == 0.30 &&
              CorpusQualityWeights{}.w_curvature == 0.20 && CorpusQualityWeights{}.w_balance == 0.20);
// Keeps the seed default named in the docstring in step with kDefaultSeed.
static_assert(kDefaultSeed == 0xDEADBEEF);

// The first docstring line is the text signature CPython reads; everything after "--" is the help
// text shown by help().
PyMethodDef kRunSelfTune{
    "run_self_tune", as_method<run_self_tune>(), kFastcall,
    "run_self_tune(concepts, base_config=None, cfg=None, weights=None, seed=...)\n--\n\n"
    "Run one corpus self-tune loop and return the mutated corpus with a report.\n"
    "\n"
    "Concepts are embedded with the deterministic synthetic embedder, so a run with\n"
    "equal inputs is reproducible. Each iteration builds a pipeline from the corpus,\n"
    "scores it, recomputes every concept's quality from its starting quality and what\n"
    "the pipeline says about it, and prunes concepts below the quality floor.\n"
    "\n"
    "Args:\n"
    "    concepts: list of concept dicts. Required keys: `label`, `category`,\n"
    "        `features` (list of [axis, weight] pairs), `quality`, `axis_coherence`,\n"
    "        `bridge_degree`, `source_confidence`, `home_affinity`. Optional:\n"
    "        `source`, `openalex_id` (str or None).\n"
    "    base_config: config dict for every pipeline build (default None: the\n"
    "        default configuration).\n"
    "    cfg: self-tune settings dict; any of `max_iterations`, `plateau_epsilon`,\n"
    "        `min_quality_to_keep`, `min_concepts_per_category`,\n"
    "        `bridge_genuine_boost`, `bridge_artifact_penalty`,\n"
    "        `curvature_outlier_penalty`, `curvature_z_threshold`,\n"
    "        `home_affinity_smoothing`, `source_confidence_smoothing` may be omitted.\n"
    "    weights: corpus-quality weights dict with `w_evr`, `w_bridge`, `w_curvature`,\n"
    "        `w_balance` (default 0.30 / 0.30 / 0.20 / 0.20).\n"
    "    seed: seed of the synthetic embedder (default 0xDEADBEEF).\n"
    "\n"
    "Returns:\n"
    "    A tuple (concepts, report): the tuned concept dicts, and a dict with\n"
    "    `iterations` (one dict per iteration), `stopped_reason` (\"plateau\",\n"
    "    \"max_iterations\" or \"prune_floor_hit\") and `final_composite` (float or\n"
    "    None)."};

}  // namespace

// Passes on add_function's result, which is false when registration fails.
bool add_self_tune_function(PyObject* module) { return add_function(module, kRunSelfTune); }

}  // namespace korvane::py
