/*
 * Exposes the auto-tuner, corpus feature extraction and two meta-model classes to Python. Each
 * function parses its fast-call arguments and converts the categories and embeddings while holding
 * the interpreter lock. It releases the lock only around the C++ work and turns results back into
 * dicts through JSON values. The two meta-model types share one set of templated methods,
 * parameterized by the model class, and differ only in constructor, docstrings and the name in
 * ModelTraits. Each model object carries a borrow flag that with_model takes around every call
 * into the model.
 */
#include "bindings/tuning.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/embedding_args.hpp"
#include "bindings/error_classes.hpp"
#include "bindings/pipeline.hpp"
#include "bindings/pyutil/args.hpp"
#include "bindings/pyutil/borrow.hpp"
#include "bindings/pyutil/box.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "bindings/pyutil/gil.hpp"
#include "bindings/pyutil/json_convert.hpp"
#include "common/number_format.hpp"
#include "common/quoted.hpp"
#include "metrics/lookup.hpp"
#include "pipeline/pipeline.hpp"
#include "tuner/corpus_features.hpp"
#include "tuner/meta_model.hpp"
#include "tuner/search_space.hpp"
#include "tuner/tuner.hpp"

namespace korvane::py {
namespace {

using tuner::SearchSpace;
using tuner::SearchStrategy;

// Builds the search for a strategy name. Grid takes none of the numeric options, random takes
// budget and seed, and bayesian also takes warmup and gamma, so "grid" ignores a given budget of
// 50 entirely. An unknown name raises an invalid-argument error that lists the accepted names and
// returns nullopt, which auto_tune turns into a nullptr return.
std::optional<SearchStrategy> strategy_named(const std::string& name, std::uint64_t budget, std::uint64_t seed,
                                             std::uint64_t warmup, double gamma) {
    if (name == "grid") return tuner::GridStrategy{};
    if (name == "random") return tuner::RandomStrategy{std::nullopt, budget, seed};
    if (name == "bayesian") return tuner::BayesianStrategy{std::nullopt, budget, warmup, gamma, seed};
    raise_invalid_argument("strategy", "unknown strategy " + debug_quoted(name) +
                      "; expected one of: grid, random, bayesian");
    return std::nullopt;
}

// The Python form of a config is whatever config::to_value produces, converted from a JSON value
// into a dict.
PyObject* config_dict(const config::PipelineConfig& config) { return from_json_value(config::to_value(config)); }

// Summarizes a tune run as a dict with six keys in a fixed order. The two counts are the sizes of
// the trial and failure lists, not the lists themselves.
PyObject* report_dict(const tuner::TuneReport& report) {
    json::Object out;
    out.push_back({"metric_name", json::Value(report.metric_name)});
    out.push_back({"best_score", json::Value(report.best_score)});
    out.push_back({"best_config", config::to_value(report.best_config)});
    out.push_back({"trials_count", json::Value(std::uint64_t{report.trials.size()})});
    out.push_back({"failures_count", json::Value(std::uint64_t{report.failures.size()})});
    out.push_back({"mean_score", json::Value(report.mean_score())});
    return from_json_value(json::Value(std::move(out)));
}

// Positions in this array are the indices auto_tune reads from `a`: 0 is categories, 1 is
// embeddings, then metric at 2 through search_space at 9. Inserting or reordering a parameter
// shifts every index used below.
constexpr std::array<Param, 10> kAutoTuneParams{
    required("categories"), required("embeddings"), keyword("metric"),      keyword("strategy"),
    keyword("budget"),      keyword("seed"),        keyword("warmup"),      keyword("gamma"),
    keyword("base_config"), keyword("search_space")};

// Validates every argument before any tuning runs, in this order: categories, scalar options,
// embeddings, length match, base config, metric, strategy, search space. The first failure returns
// nullptr with its Python exception set. The tune itself runs without the interpreter lock, and
// the result is a (Pipeline, report dict) tuple.
PyObject* auto_tune(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<10> a;
        if (!parse_args("auto_tune", kAutoTuneParams, args, nargs, kwnames, a)) return nullptr;
        std::vector<std::string> categories;
        if (!read_categories(a[0], "auto_tune", categories)) return nullptr;
        // Defaults used when the arguments are absent; they match the values in the Python
        // signature below.
        std::string metric_name = "default_composite", strategy_name = "random";
        // The searches' own defaults (the random search shares budget and seed with the Bayesian one).
        const tuner::BayesianStrategy defaults;
        std::uint64_t budget = defaults.budget, seed = defaults.seed, warmup = defaults.warmup;
        double gamma = defaults.gamma;
        if (a.given(2) && !to_string(a[2], "auto_tune", "metric", metric_name)) return nullptr;
        if (a.given(3) && !to_string(a[3], "auto_tune", "strategy", strategy_name)) return nullptr;
        if (a.given(4) && !to_u64(a[4], "auto_tune", "budget", budget)) return nullptr;
        if (a.given(5) && !to_u64(a[5], "auto_tune", "seed", seed)) return nullptr;
        if (a.given(6) && !to_u64(a[6], "auto_tune", "warmup", warmup)) return nullptr;
        if (a.given(7) && !to_f64(a[7], "auto_tune", "gamma", gamma)) return nullptr;
        EmbeddingMatrix matrix;
        if (!extract_embeddings_2d(a[1], "auto_tune", "embeddings", matrix)) return nullptr;
        // Categories and embedding rows must pair one to one before either reaches the metric or
        // the tuner.
        if (!check_lengths(categories.size(), matrix)) return nullptr;
        config::PipelineConfig base;
        // Without base_config the tuner starts from a default-constructed PipelineConfig.
        if (a.given(8) &&
            !read_mapping(a[8], "base_config", "invalid base_config dict: ",
                          [](const json::Value& v) { return config::from_value(v); }, base))
            return nullptr;
        // The corpus lives on this stack frame until the function returns, so the metric lookup
        // and the tune that use it both run while it is alive.
        const metrics::MetricCorpus corpus{matrix.rows(), categories};
        auto metric = without_gil([&] { return metrics::quality_metric_by_name(metric_name, &corpus); });
        if (!metric) {
            // Only a name the lookup does not know is the argument's fault.
            const auto known = [&](const auto& names) { return std::ranges::find(names, metric_name) != names.end(); };
            // A known name whose construction failed gets a ValueError with the lookup's message;
            // any other name is blamed on the metric argument. For example, a failing
            // "trustworthiness" raises ValueError, while a misspelt name raises the
            // invalid-argument error.
            if (known(metrics::kMetricNames) || known(metrics::kFaithfulnessMetricNames))
                return raise_value_error(metric.error());
            return raise_invalid_argument("metric", metric.error());
        }
        const std::optional<SearchStrategy> strategy = strategy_named(strategy_name, budget, seed, warmup, gamma);
        if (!strategy) return nullptr;
        SearchSpace space;
        // Without search_space the default-constructed SearchSpace is searched; a given dict must
        // read as a whole SearchSpace record.
        if (a.given(9) && !read_mapping(a[9], "search_space", "invalid search_space dict: ",
                                        [](const json::Value& v) { return record::read<SearchSpace>(v); }, space))
            return nullptr;

        // Embedding width handed to the wrapped Pipeline. An empty matrix gives 0 instead of
        // reading a missing first row; a 3×8 matrix gives 8.
        const std::size_t dim = matrix.size() == 0 ? 0 : matrix[0].size();
        // The row view is taken before the lock is released, so the worker lambda touches only C++
        // data.
        const RowsView rows = matrix.rows();
        auto outcome = without_gil(
            [&] { return tuner::auto_tune(categories, rows, space, *metric.value(), *strategy, base); });
        // A failed tune raises a pipeline error, and no report is built.
        if (!outcome) return raise_pipeline_error(outcome.error());
        // The report is converted before the pipeline is wrapped. If either conversion fails,
        // nullptr is returned and any Ref already holding an object drops it.
        Ref report = Ref::steal(report_dict(outcome.value().report));
        if (!report) return nullptr;
        Ref wrapped = Ref::steal(wrap_pipeline(std::move(outcome.value().pipeline), dim));
        if (!wrapped) return nullptr;
        // PyTuple_Pack takes its own references, so both Refs can release theirs when they leave
        // scope.
        return PyTuple_Pack(2, wrapped.get(), report.get());
    });
}

// The signature below restates the searches' defaults for Python's help; these keep it true.
static_assert(tuner::BayesianStrategy{}.budget == 24 && tuner::BayesianStrategy{}.warmup == 4 &&
              tuner::BayesianStrategy{}.gamma == 0.25 && tuner::BayesianStrategy{}.seed == 0);
// auto_tune takes budget and seed for every strategy from a default BayesianStrategy. The random
// search's own defaults must therefore agree with it for the documented defaults to hold for both.
static_assert(tuner::RandomStrategy{}.budget == tuner::BayesianStrategy{}.budget &&
              tuner::RandomStrategy{}.seed == tuner::BayesianStrategy{}.seed);

// CPython reads the text before "--" as the function's signature for help() and inspect; the rest
// is the docstring.
PyMethodDef kAutoTune{
    "auto_tune", as_method<auto_tune>(), kFastcall,
    "auto_tune(categories, embeddings, *, metric=\"default_composite\", strategy=\"random\", budget=24, seed=0, "
    "warmup=4, gamma=0.25, base_config=None, search_space=None)\n--\n\n"
    "Run the auto-tuner and return the best-scoring pipeline with a summary report.\n"
    "\n"
    "Args:\n"
    "    categories: category label per embedding.\n"
    "    embeddings: the embedding vectors (list[list[float]] or np.ndarray).\n"
    "    metric: quality metric to maximise (default \"default_composite\"); one of\n"
    "        \"territorial_health\", \"bridge_coherence\", \"bridge_diversity\",\n"
    "        \"cluster_silhouette\", \"graph_modularity\", \"default_composite\",\n"
    "        \"connectivity_composite\", or one that compares the layout with the\n"
    "        input space: \"neighbor_recall\", \"trustworthiness\", \"label_agreement\",\n"
    "        \"label_agreement_share\", \"faithful_composite\".\n"
    "    strategy: \"grid\", \"random\" or \"bayesian\" (default \"random\").\n"
    "    budget: number of trials for `random` and `bayesian` (default 24).\n"
    "    seed: random seed for `random` and `bayesian` (default 0).\n"
    "    warmup: random trials before proposals start, `bayesian` only (default 4).\n"
    "    gamma: fraction of trials treated as good, `bayesian` only (default 0.25).\n"
    "    base_config: config dict that keeps the untuned knobs and is the starting\n"
    "        point of the tuned ones (default None: the default configuration).\n"
    "    search_space: dict replacing the default candidate lists; it must carry all\n"
    "        thirteen lists (default None: the default search space).\n"
    "\n"
    "Returns:\n"
    "    A tuple (Pipeline, report) where report is a dict with the keys `metric_name`,\n"
    "    `best_score`, `best_config`, `trials_count`, `failures_count` and `mean_score`."};

// ---- corpus_features ---------------------------------------------------------------------------

constexpr std::array<Param, 2> kFeatureParams{required("categories"), required("embeddings")};

// Performs the same argument checks as auto_tune's first steps. The extraction runs without the
// interpreter lock, a failure becomes a ValueError, and the profile record is converted through a
// JSON value into a dict.
PyObject* corpus_features(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<2> a;
        if (!parse_args("corpus_features", kFeatureParams, args, nargs, kwnames, a)) return nullptr;
        std::vector<std::string> categories;
        if (!read_categories(a[0], "corpus_features", categories)) return nullptr;
        EmbeddingMatrix matrix;
        if (!extract_embeddings_2d(a[1], "corpus_features", "embeddings", matrix)) return nullptr;
        if (!check_lengths(categories.size(), matrix)) return nullptr;
        const RowsView rows = matrix.rows();
        auto features = without_gil([&] { return tuner::CorpusFeatures::extract(categories, rows); });
        if (!features) return raise_value_error(features.error());
        return from_json_value(record::to_value(features.value()));
    });
}

PyMethodDef kCorpusFeatures{
    "corpus_features", as_method<corpus_features>(), kFastcall,
    "corpus_features(categories, embeddings)\n--\n\n"
    "Extract a corpus feature profile.\n"
    "\n"
    "The profile is what any meta-model uses to predict a `PipelineConfig` for a\n"
    "previously unseen corpus.\n"
    "\n"
    "Args:\n"
    "    categories: category label per embedding.\n"
    "    embeddings: the embedding vectors (list[list[float]] or np.ndarray).\n"
    "\n"
    "Returns:\n"
    "    A dict with the keys `n_items`, `n_categories`, `dim`,\n"
    "    `mean_members_per_category`, `category_size_entropy`, `mean_sparsity`,\n"
    "    `axis_utilization_entropy`, `noise_estimate`,\n"
    "    `mean_intra_category_similarity`, `mean_inter_category_similarity` and\n"
    "    `category_separation_ratio`."};

// ---- meta-model classes ------------------------------------------------------------------------

PyObject* raise_runtime_error(std::string_view message) { return raise(PyExc_RuntimeError, message); }

// fit takes the model exclusively, everything else shares it; a conflicting call raises at once.
template <class M>
struct ModelState {
    // Forwards its arguments to the model's constructor: none for the nearest-neighbor model,
    // epsilon for the distance-weighted one.
    template <class... A>
    explicit ModelState(A&&... args) : model(std::forward<A>(args)...) {}
    M model;
    // Taken by with_model around every call into the model.
    BorrowFlag borrow;
};

template <class M>
struct ModelObject {
    // The model and its flag live on the heap behind this pointer, owned by the Python object's
    // box.
    std::unique_ptr<ModelState<M>> state;
};

// What differs between the two classes.
template <class M>
struct ModelTraits;

// The class name is the only per-class difference; it appears in with_model's busy messages and in
// model_repr.
template <>
struct ModelTraits<tuner::NearestNeighborMetaModel> {
    static constexpr const char* kName = "NearestNeighborMetaModel";
};
template <>
struct ModelTraits<tuner::DistanceWeightedMetaModel> {
    static constexpr const char* kName = "DistanceWeightedMetaModel";
};

// Runs body on the model while holding a borrow of the object's flag, exclusive when Exclusive is
// true. If the borrow cannot be taken, the call raises RuntimeError at once. An exclusive caller
// is told the model is in use, and a shared one that a fit is running. The borrow object stays
// alive until body returns, and exceptions from body are handled by guarded.
template <class M, bool Exclusive, class F>
PyObject* with_model(PyObject* self, F&& body) {
    return guarded([&]() -> PyObject* {
        ModelState<M>& s = *unbox<ModelObject<M>>(self).state;
        Borrow<Exclusive> borrow(s.borrow);
        if (!borrow)
            return raise_runtime_error(std::string(ModelTraits<M>::kName) +
                                       (Exclusive ? " is in use by another call; cannot fit now"
                                                  : " is being fitted by another call"));
        return body(s.model);
    });
}

// Arguments are parsed before the exclusive borrow is taken, so a malformed call never contends
// for the model. The records are converted to JSON, read as training records and checked by
// unusable_training_record. fit runs only after every check passes, so an invalid list raises
// ValueError and leaves fit uncalled.
template <class M>
PyObject* model_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<Param, 1> kParams{required("records")};
    Args<1> a;
    if (!parse_args("fit", kParams, args, nargs, kwnames, a)) return nullptr;
    return with_model<M, true>(self, [&](M& model) -> PyObject* {
        json::Value value;
        if (!to_json_value(a[0], value)) return nullptr;
        auto records = record::read<std::vector<tuner::MetaTrainingRecord>>(value);
        if (!records) return raise_value_error("invalid training records: " + records.error().display());
        if (auto bad = tuner::unusable_training_record(records.value()))
            return raise_value_error("invalid training records: " + *bad);
        model.fit(records.value());
        Py_RETURN_NONE;
    });
}

// Shares the model with other readers. The features dict must read as a CorpusFeatures record and
// pass non_finite_feature. An error returned by predict becomes a ValueError, and a predicted
// config is returned as a dict.
template <class M>
PyObject* model_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr std::array<Param, 1> kParams{required("features")};
    Args<1> a;
    if (!parse_args("predict", kParams, args, nargs, kwnames, a)) return nullptr;
    return with_model<M, false>(self, [&](M& model) -> PyObject* {
        json::Value value;
        if (!to_json_value(a[0], value)) return nullptr;
        auto features = record::read<tuner::CorpusFeatures>(value);
        if (!features) return raise_value_error("invalid CorpusFeatures dict: " + features.error().display());
        if (auto bad = tuner::non_finite_feature(features.value()))
            return raise_value_error("invalid CorpusFeatures dict: " + *bad);
        auto predicted = model.predict(features.value());
        if (!predicted) return raise_value_error(predicted.error());
        return config_dict(predicted.value());
    });
}

// Getter for the read-only name attribute. It also takes a shared borrow, so reading it during a
// fit raises RuntimeError.
template <class M>
PyObject* model_name(PyObject* self, void*) {
    return with_model<M, false>(self, [](M& model) { return to_python(model.name()); });
}

// Reports the class name and the size of records(), for example
// NearestNeighborMetaModel(records=3) when three are held.
template <class M>
PyObject* model_repr(PyObject* self) {
    return with_model<M, false>(self, [](M& model) {
        return to_python(std::string_view(std::string(ModelTraits<M>::kName) + "(records=" +
                                          std::to_string(model.records().size()) + ")"));
    });
}

template <class M>
void model_dealloc(PyObject* self) {
    box_dealloc<ModelObject<M>>(self);
}

// The class takes no arguments, so parse_call_args with an empty parameter list rejects any that
// are passed. The new object starts with a default-constructed model.
PyObject* nearest_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 0> kParams{};
        Args<0> a;
        if (!parse_call_args("NearestNeighborMetaModel", kParams, args, kwargs, a)) return nullptr;
        using M = tuner::NearestNeighborMetaModel;
        return box(type, ModelObject<M>{std::make_unique<ModelState<M>>()});
    });
}

PyObject* weighted_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 1> kParams{keyword("epsilon")};
        Args<1> a;
        if (!parse_call_args("DistanceWeightedMetaModel", kParams, args, kwargs, a)) return nullptr;
        // Starts from the model's own default and is replaced only when epsilon is passed.
        double epsilon = tuner::DistanceWeightedMetaModel::kDefaultEpsilon;
        if (a.given(0) && !to_f64(a[0], "DistanceWeightedMetaModel", "epsilon", epsilon)) return nullptr;
        // Below 1e-12 (and NaN) reads as 1e-12; an infinite one would score every record 0.
        if (std::isinf(epsilon))
            return raise_value_error("DistanceWeightedMetaModel() argument 'epsilon' must be finite, got " +
                                     format_display(epsilon));
        using M = tuner::DistanceWeightedMetaModel;
        return box(type, ModelObject<M>{std::make_unique<ModelState<M>>(epsilon)});
    });
}

// Each table ends with an all-null entry, which CPython uses to find its end.
PyMethodDef kNearestMethods[] = {
    {"fit", as_method<model_fit<tuner::NearestNeighborMetaModel>>(), kFastcall,
     "fit($self, records)\n--\n\n"
     "Fit on a list of training records (dicts with `corpus_id`,\n`features`, `best_config`, `best_score`, "
     "`metric_name`,\n`strategy`, `timestamp`)."},
    {"predict", as_method<model_predict<tuner::NearestNeighborMetaModel>>(), kFastcall,
     "predict($self, features)\n--\n\n"
     "Predict the PipelineConfig for a new corpus profile. Returns a\ndict ready to pass to "
     "`Pipeline(categories, embeddings, config=...)`."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kWeightedMethods[] = {
    {"fit", as_method<model_fit<tuner::DistanceWeightedMetaModel>>(), kFastcall, "fit($self, records)\n--\n\n"},
    {"predict", as_method<model_predict<tuner::DistanceWeightedMetaModel>>(), kFastcall,
     "predict($self, features)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// A null setter makes name read-only.
PyGetSetDef kNearestGetters[] = {
    {"name", model_name<tuner::NearestNeighborMetaModel>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef kWeightedGetters[] = {
    {"name", model_name<tuner::DistanceWeightedMetaModel>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Expands to the slot list both meta-model types share, ending with the {0, nullptr} terminator.
// Only the constructor, docstring, methods and getters differ between the two uses.
#define KORVANE_MODEL_SLOTS(M, NEW, DOC, METHODS, GETTERS)                         \
    {Py_tp_doc, const_cast<char*>(DOC)}, {Py_tp_new, reinterpret_cast<void*>(NEW)}, \
        {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc<M>)},                \
        {Py_tp_repr, reinterpret_cast<void*>(model_repr<M>)}, {Py_tp_methods, METHODS}, {Py_tp_getset, GETTERS}, \
        {0, nullptr}

PyType_Slot kNearestSlots[] = {KORVANE_MODEL_SLOTS(
    tuner::NearestNeighborMetaModel, nearest_new,
    "NearestNeighborMetaModel()\n--\n\n"
    "Nearest-neighbor meta-model: picks the training record whose corpus\nfeature vector is closest to the query "
    "(z-score normalized Euclidean).",
    kNearestMethods, kNearestGetters)};

PyType_Slot kWeightedSlots[] = {KORVANE_MODEL_SLOTS(
    tuner::DistanceWeightedMetaModel, weighted_new,
    "DistanceWeightedMetaModel(*, epsilon=0.1)\n--\n\n"
    "Distance-weighted meta-model: picks the training record that\nmaximizes `best_score \u00d7 1/(distance + "
    "epsilon)`, balancing similarity\nand observed quality.",
    kWeightedMethods, kWeightedGetters)};

using NearestObject = ModelObject<tuner::NearestNeighborMetaModel>;
using WeightedObject = ModelObject<tuner::DistanceWeightedMetaModel>;

// The instance size is that of the box holding the object; an itemsize of 0 makes the type
// fixed-size.
PyType_Spec kNearestSpec{"korvane.NearestNeighborMetaModel", sizeof(Box<NearestObject>), 0,
                         box_flags<NearestObject>(), kNearestSlots};
PyType_Spec kWeightedSpec{"korvane.DistanceWeightedMetaModel", sizeof(Box<WeightedObject>), 0,
                          box_flags<WeightedObject>(), kWeightedSlots};

// Filled by add_meta_model_types; null until then, or if adding the type failed.
PyTypeObject* g_nearest_type = nullptr;
PyTypeObject* g_weighted_type = nullptr;

}  // namespace

// Short-circuits: auto_tune is added only if corpus_features was, and false is returned on the
// first failure.
bool add_tuning_functions(PyObject* module) {
    return add_function(module, kCorpusFeatures) && add_function(module, kAutoTune);
}

// The weighted type is added only after the nearest one succeeds. Each global keeps the type
// object add_type returned.
bool add_meta_model_types(PyObject* module) {
    return (g_nearest_type = add_type(module, kNearestSpec)) != nullptr &&
           (g_weighted_type = add_type(module, kWeightedSpec)) != nullptr;
}

}  // namespace korvane::py
