/*
 * Builds a private korvane._testhooks submodule that lets Python tests reach internal parts
 * directly: embedding extraction, single store operations against a store written in Python, log
 * emission from various threads, config round trips, projection fits, the category layer,
 * neighbour search, metric scoring and paused store writes. Each hook parses fast-call arguments
 * against a constexpr Param table and converts them with the shared converters. Most hooks run
 * inside guarded, do the heavy core work in without_gil, and convert the result back while holding
 * the lock. The pause hook and pause_here share a stage and a duration through mutex-guarded
 * globals. add_test_hooks attaches the module to the parent.
 */
#include "bindings/testing/test_hooks.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "bindings/embedding_args.hpp"
#include "bindings/pipeline.hpp"
#include "bindings/python_store.hpp"
#include "bindings/store_records.hpp"
#include "bindings/attributes.hpp"
#include "bindings/pyutil/args.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "bindings/pyutil/gil.hpp"
#include "bindings/pyutil/json_convert.hpp"
#include "bindings/pyutil/log_bridge.hpp"
#include "common/log.hpp"
#include "config/pipeline_config.hpp"
#include "pipeline/projection_selection.hpp"
#include "category/layer.hpp"
#include "category/warnings.hpp"
#include "projection/ann.hpp"
#include "projection/neighbor_refinement.hpp"
#include "common/parallel.hpp"
#include "metrics/lookup.hpp"
#include "vector_store/runtime.hpp"
#include "records/test_pause.hpp"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

namespace korvane::py {
namespace {

// PyList_New leaves every slot null. If a float fails, the Ref drops the partly filled list.
PyObject* list_of_floats(std::span<const double> values) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (std::size_t j = 0; j < values.size(); ++j) {
        PyObject* item = PyFloat_FromDouble(values[j]);
        if (!item) return nullptr;
        // PyList_SET_ITEM steals `item`, so no decref follows.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(j), item);
    }
    return list.release();
}

// Shared by every hook that takes one positional `value`.
constexpr std::array<Param, 1> kObjectParam{required("value")};

// Returns (rows as lists, whether the buffer was read in place).
PyObject* hook_extract_embeddings_2d(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<1> a;
        if (!parse_args("extract_embeddings_2d", kObjectParam, args, nargs, kwnames, a)) return nullptr;
        EmbeddingMatrix matrix;
        if (!extract_embeddings_2d(a[0], "extract_embeddings_2d", "value", matrix)) return nullptr;
        Ref rows = Ref::steal(PyList_New(static_cast<Py_ssize_t>(matrix.size())));
        if (!rows) return nullptr;
        for (std::size_t i = 0; i < matrix.size(); ++i) {
            PyObject* row = list_of_floats(matrix[i]);
            if (!row) return nullptr;
            PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(i), row);
        }
        // "N" hands the rows reference to the tuple; "O" adds its own reference to the bool
        // singleton.
        return Py_BuildValue("(NO)", rows.release(), matrix.reads_in_place() ? Py_True : Py_False);
    });
}

PyObject* hook_extract_embedding(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<1> a;
        if (!parse_args("extract_embedding", kObjectParam, args, nargs, kwnames, a)) return nullptr;
        std::vector<double> values;
        if (!extract_embedding(a[0], "extract_embedding", "value", values)) return nullptr;
        return list_of_floats(values);
    });
}

constexpr std::array<Param, 4> kStoreCallParams{required("store"), required("operation"), required("arguments"),
                                                 keyword("timeout")};

// One operation of the store contract on a store written in Python, as the bridge runs it:
// arguments converted from `arguments` (a tuple), the result converted back. Store errors raise
// RuntimeError with their display text.
PyObject* hook_store_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        namespace vs = vector_store;
        Args<4> a;
        if (!parse_args("store_call", kStoreCallParams, args, nargs, kwnames, a)) return nullptr;
        std::string operation;
        // Matches the 60-second default in the docstring when `timeout` is not given.
        double timeout = 60.0;
        if (!to_string(a[1], "store_call", "operation", operation) ||
            (a.given(3) && !to_f64(a[3], "store_call", "timeout", timeout)))
            return nullptr;
        if (!PyTuple_Check(a[2])) return raise_type_error("store_call() argument 'arguments' must be tuple");
        // Items missing from `arguments` read as None, so optional trailing arguments such as a
        // cursor can be left out.
        const auto arg = [&](Py_ssize_t i) { return i < PyTuple_GET_SIZE(a[2]) ? PyTuple_GET_ITEM(a[2], i) : Py_None; };
        // On failure a Python exception is already set, so the hook just returns.
        auto store = make_python_store(a[0], timeout);
        if (!store) return nullptr;
        // When restore_store_interrupt reports an interrupt from the store, that pending exception
        // is returned as is instead of a RuntimeError.
        const auto fail = [](const vs::VectorStoreError& error) -> PyObject* {
            return restore_store_interrupt() ? nullptr : raise(PyExc_RuntimeError, vs::display(error));
        };
        // Each operation is moved into run_here and run on this thread with the interpreter lock
        // released.
        const auto run = [&](auto operation_) { return without_gil([&] { return vs::run_here(std::move(operation_)); }); };
        if (operation == "upsert" || operation == "set_payload") {
            // Any sequence or iterable of items is accepted, turned into a tuple so it can be
            // indexed by position.
            Ref items = Ref::steal(PySequence_Tuple(arg(0)));
            if (!items) return nullptr;
            const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(items.get()));
            // Starts as success and is replaced by the chosen operation's outcome.
            vs::StoreResult<Unit> done = Unit{};
            if (operation == "upsert") {
                // Every item is converted before the store is touched, so a bad item raises
                // without a partial upsert.
                std::vector<vs::VectorRecord> records(n);
                for (std::size_t i = 0; i < n; ++i)
                    if (!read_record(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), "upsert", records[i]))
                        return nullptr;
                done = run(store->upsert(std::move(records)));
            } else {
                std::vector<vs::PayloadUpdate> updates(n);
                for (std::size_t i = 0; i < n; ++i)
                    if (!read_payload_update(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), "set_payload",
                                             updates[i]))
                        return nullptr;
                done = run(store->set_payload(std::move(updates)));
            }
            if (!done) return fail(done.error());
            Py_RETURN_NONE;
        }
        if (operation == "search") {
            std::vector<double> vector;
            std::uint64_t k = 0;
            if (!extract_numbers(arg(0), "search", "vector", vector) || !to_u64(arg(1), "search", "k", k)) return nullptr;
            auto found = run(store->search(std::move(vector), k));
            if (!found) return fail(found.error());
            // Hits always include their vectors here, when the store returned them.
            return list_of(*found, [](const vs::SearchResult& hit) { return search_result_dict(hit, true); });
        }
        if (operation == "list") {
            std::optional<std::string> cursor;
            std::uint64_t limit = 0;
            // A None cursor stays empty; any other value is converted into the engaged optional.
            if ((arg(0) != Py_None && !to_string(arg(0), "list", "cursor", cursor.emplace())) ||
                !to_u64(arg(1), "list", "limit", limit))
                return nullptr;
            auto page = run(store->list(std::move(cursor), limit));
            if (!page) return fail(page.error());
            Ref records = Ref::steal(list_of(page->records, record_dict));
            if (!records) return nullptr;
            // The last page comes back as (records, None).
            if (!page->next_cursor) return PyTuple_Pack(2, records.get(), Py_None);
            Ref next = Ref::steal(to_python(std::string_view(*page->next_cursor)));
            return next ? PyTuple_Pack(2, records.get(), next.get()) : nullptr;
        }
        if (operation == "count") {
            auto counted = run(store->count());
            if (!counted) return fail(counted.error());
            return to_python(*counted);
        }
        // Reached only when no branch matched the operation name.
        return raise_value_error("unknown store operation: " + operation);
    });
}

// Not wrapped in guarded. It reports a fixed radius as its float value and any other strategy as
// "magnitude".
PyObject* hook_parse_radial(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args<1> a;
    if (!parse_args("parse_radial", kObjectParam, args, nargs, kwnames, a)) return nullptr;
    projection::RadialStrategy radial;
    if (!parse_radial(a[0], radial)) return nullptr;
    if (const auto* fixed = std::get_if<projection::FixedRadius>(&radial)) return PyFloat_FromDouble(fixed->value);
    return PyUnicode_FromString("magnitude");
}

constexpr std::array<Param, 5> kEmitParams{required("target"), required("level"), required("message"),
                                           required("fields"), keyword("where")};

// Emits one core log event with int/float/str/bool fields. `where` is "here" (lock held),
// "released" (lock released on this thread) or "thread" (from a thread Python never saw).
PyObject* hook_emit_log(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<5> a;
        if (!parse_args("emit_log", kEmitParams, args, nargs, kwnames, a)) return nullptr;
        log::Event event;
        std::uint64_t level = 0;
        std::string where = "here";
        if (!to_string(a[0], "emit_log", "target", event.target) || !to_u64(a[1], "emit_log", "level", level) ||
            !to_string(a[2], "emit_log", "message", event.message))
            return nullptr;
        if (a.given(4) && !to_string(a[4], "emit_log", "where", where)) return nullptr;
        // Levels above 4 are refused before the cast, so only 0 (error) to 4 (trace) reach
        // log::Level.
        if (level > 4) return raise_value_error("level must be 0 (error) to 4 (trace)");
        event.level = static_cast<log::Level>(level);
        if (!PyDict_Check(a[3])) return raise_type_error("fields must be a dict");
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // PyDict_Next yields borrowed references in dict order, so fields keep the caller's order.
        while (PyDict_Next(a[3], &pos, &key, &value)) {
            log::Field field;
            if (!to_string(key, "emit_log", "fields", field.name)) return nullptr;
            // bool is a subclass of int, so it must be tested first or True would be logged as 1.
            if (PyBool_Check(value)) {
                field.value = value == Py_True;
            } else if (PyLong_Check(value)) {
                // An int outside the 64-bit range makes PyLong_AsLongLong set an error, caught
                // just below.
                field.value = static_cast<std::int64_t>(PyLong_AsLongLong(value));
                if (PyErr_Occurred()) return nullptr;
            } else if (PyFloat_Check(value)) {
                field.value = PyFloat_AS_DOUBLE(value);
            } else {
                // Every other field value is taken as a string through to_string.
                std::string text;
                if (!to_string(value, "emit_log", "fields", text)) return nullptr;
                field.value = std::move(text);
            }
            event.fields.push_back(std::move(field));
        }
        if (where == "here") {
            log::emit(std::move(event));
        } else if (where == "released") {
            // Releases the lock first, so the event is emitted as it would be from core work
            // running without the interpreter lock.
            without_gil([&] { log::emit(std::move(event)); });
        } else if (where == "thread") {
            // The thread captures `event` by reference and is joined before without_gil returns,
            // so the event outlives it.
            without_gil([&] { std::thread([&] { log::emit(std::move(event)); }).join(); });
        } else {
            return raise_value_error("where must be 'here', 'released' or 'thread'");
        }
        Py_RETURN_NONE;
    });
}

constexpr std::array<Param, 1> kHoldParams{required("milliseconds")};

PyObject* hook_hold_log_queue(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<1> a;
        // ms is capped at 60 000 before the cast to unsigned, so 90 000 holds for one minute.
        std::uint64_t ms = 0;
        if (!parse_args("hold_log_queue", kHoldParams, args, nargs, kwnames, a) ||
            !to_u64(a[0], "hold_log_queue", "milliseconds", ms))
            return nullptr;
        // Keeps the interpreter lock: releasing it would flush the queue on the way back, which
        // waits until the hold is over.
        hold_log_queue(static_cast<unsigned>(std::min<std::uint64_t>(ms, 60'000)));
        Py_RETURN_NONE;
    });
}

// A configuration read from a dict or sequence, returned in its dict form.
PyObject* hook_pipeline_config(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<1> a;
        if (!parse_args("pipeline_config", kObjectParam, args, nargs, kwnames, a)) return nullptr;
        json::Value value;
        if (!to_json_value(a[0], value)) return nullptr;
        // Parsing into PipelineConfig checks the value; any failure becomes a ValueError with the
        // config error's display text.
        auto config = config::from_value(value);
        if (!config) return raise_value_error(config.error().display());
        // Converted back from the parsed config, so tests see its dict form rather than their
        // input.
        return from_json_value(config::to_value(*config));
    });
}

constexpr std::array<Param, 3> kUmapParams{required("embeddings"), required("categories"), keyword("config")};

// Fits the UMAP sphere layout a pipeline would, and returns the training positions as
// (x, y, z) tuples; for benchmarks until the pipeline class exposes it.
PyObject* hook_fit_umap(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<3> a;
        if (!parse_args("fit_umap", kUmapParams, args, nargs, kwnames, a)) return nullptr;
        EmbeddingMatrix matrix;
        if (!extract_embeddings_2d(a[0], "fit_umap", "embeddings", matrix)) return nullptr;
        std::vector<std::string> categories;
        config::PipelineConfig config;
        // Without `config` a default-constructed PipelineConfig is used.
        if (!read_categories(a[1], "fit_umap", categories) || (a.given(2) && !read_config(a[2], config))) return nullptr;
        // The kind is overwritten whatever `config` says, so this hook always fits the UMAP sphere
        // layout.
        config.projection_kind = config::ProjectionKind::UmapSphere;
        // The fit runs without the interpreter lock, and any failure comes back as a ValueError.
        auto fitted = without_gil([&] { return pipeline::fit_projection_for_config(matrix.rows(), categories, config); });
        if (!fitted) return raise_value_error(projection::display(fitted.error()));
        const auto positions = fitted->get<projection::UmapSphereProjection>()->positions();
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(positions.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < positions.size(); ++i) {
            // Each training position becomes an (x, y, z) tuple of its three coordinates.
            PyObject* xyz = Py_BuildValue("(ddd)", positions[i][0], positions[i][1], positions[i][2]);
            if (!xyz) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), xyz);
        }
        return list.release();
    });
}


constexpr std::array<Param, 5> kLayerParams{required("embeddings"), required("categories"), keyword("config"),
                                            keyword("path"), keyword("drill")};

// Fits the configured projection, projects every item and builds the category layer, then
// returns what the layer shows as the category result classes. `path` is a (source, target)
// pair; `drill` a (category, query, k) triple.
PyObject* hook_category_layer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<5> a;
        if (!parse_args("category_layer", kLayerParams, args, nargs, kwnames, a)) return nullptr;
        EmbeddingMatrix matrix;
        std::vector<std::string> categories;
        config::PipelineConfig config;
        if (!extract_embeddings_2d(a[0], "category_layer", "embeddings", matrix) ||
            !read_categories(a[1], "category_layer", categories) || (a.given(2) && !read_config(a[2], config)))
            return nullptr;
        // Categories and embedding rows pair up by index, so their counts must match.
        if (categories.size() != matrix.size()) return raise_value_error("one category per embedding");
        std::string source, target, drill_category;
        std::vector<double> drill_query;
        std::uint64_t drill_k = 0;
        if (a.given(3)) {
            Ref items = Ref::steal(PySequence_Tuple(a[3]));
            // A sequence of the wrong length is a TypeError; a failed tuple conversion falls
            // through to the next check with its own exception.
            if (items && PyTuple_GET_SIZE(items.get()) != 2) return raise_type_error("path must be (source, target)");
            if (!items || !to_string(PyTuple_GET_ITEM(items.get(), 0), "category_layer", "path", source) ||
                !to_string(PyTuple_GET_ITEM(items.get(), 1), "category_layer", "path", target))
                return nullptr;
        }
        if (a.given(4)) {
            Ref items = Ref::steal(PySequence_Tuple(a[4]));
            // Here a failed conversion and a wrong length both end in the same TypeError.
            if (!items || PyTuple_GET_SIZE(items.get()) != 3) return raise_type_error("drill must be (category, query, k)");
            if (!to_string(PyTuple_GET_ITEM(items.get(), 0), "category_layer", "drill", drill_category) ||
                !extract_embedding(PyTuple_GET_ITEM(items.get(), 1), "category_layer", "drill", drill_query) ||
                !to_u64(PyTuple_GET_ITEM(items.get(), 2), "category_layer", "drill", drill_k))
                return nullptr;
            // The query width must match the embedding width, taken from the first row.
            if (drill_query.size() != matrix.rows()[0].size()) return raise_value_error("drill query dimension");
        }
        // Holds results out of the lock-free section, since Python errors can only be raised once
        // the lock is back.
        struct Built {
            std::optional<category::CategoryLayer> layer;
            std::optional<projection::ConfiguredProjection> projection;
            std::string error;
        } built;
        without_gil([&] {
            auto fitted = pipeline::fit_projection_for_config(matrix.rows(), categories, config);
            if (!fitted) {
                built.error = projection::display(fitted.error());
                return;
            }
            std::vector<geometry::SphericalPoint> positions(matrix.size());
            // Every embedding row is projected, giving the layer one sphere position per item.
            for (std::size_t i = 0; i < matrix.size(); ++i) positions[i] = fitted->project(matrix[i]);
            built.layer = category::CategoryLayer::build_with_config(categories, matrix.rows(), positions,
                                                                     fitted->explained_variance_ratio(), *fitted, config);
            // Moved only after the layer is built, because building reads *fitted.
            built.projection = std::move(fitted).value();
        });
        // An empty layer means the fit failed, and `error` holds its display text.
        if (!built.layer) return raise_value_error(built.error);
        const category::CategoryLayer& layer = *built.layer;
        Ref result = Ref::steal(PyDict_New());
        if (!result) return nullptr;
        // Consumes `value`; a null value from a failed conversion makes `put` return false with
        // the exception set.
        const auto put = [&](const char* key, PyObject* value) {
            Ref held = Ref::steal(value);
            return held && PyDict_SetItemString(result.get(), key, held.get()) == 0;
        };
        if (!put("evr", PyFloat_FromDouble(built.projection->explained_variance_ratio())) ||
            !put("summaries", to_list(layer.summaries())) || !put("groups", to_list(layer.domain_groups())) ||
            !put("spheres", to_list(layer.inner_sphere_stats())) ||
            !put("warnings", to_list(category::warnings_for(*built.projection))))
            return nullptr;
        if (a.given(3)) {
            const auto path = layer.category_path(source, target);
            // With no path between the two categories the entry is None; Py_NewRef gives `put` a
            // reference it can consume.
            if (!put("path", path ? wrap(*path) : Py_NewRef(Py_None))) return nullptr;
        }
        if (a.given(4)) {
            const auto hits = layer.drill_down_with_projection(drill_category, drill_query, *built.projection, drill_k);
            if (!put("drill", to_list(hits))) return nullptr;
        }
        return result.release();
    });
}

constexpr std::array<Param, 2> kAnnParams{required("embeddings"), required("k")};

// Builds the neighbour index and returns each point's k nearest other points.
PyObject* hook_ann_neighbours(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<2> a;
        if (!parse_args("ann_neighbours", kAnnParams, args, nargs, kwnames, a)) return nullptr;
        EmbeddingMatrix matrix;
        std::uint64_t k = 0;
        if (!extract_embeddings_2d(a[0], "ann_neighbours", "embeddings", matrix) ||
            !to_u64(a[1], "ann_neighbours", "k", k))
            return nullptr;
        // Index building and neighbour refinement both run without the lock, and either error
        // becomes a ValueError.
        auto rows = without_gil([&]() -> Result<projection::NeighborRows, std::string> {
            auto index = projection::AnnIndex::build(matrix.rows());
            if (!index) return Err{index.error()};
            return projection::refined_neighbor_rows(*index, k);
        });
        if (!rows) return raise_value_error(rows.error());
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows->size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < rows->size(); ++i) {
            const auto row = (*rows)[i];
            PyObject* ids = PyList_New(static_cast<Py_ssize_t>(row.size()));
            if (!ids) return nullptr;
            // Each inner list is placed into the outer list right away, so the outer list owns it.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), ids);
            for (std::size_t j = 0; j < row.size(); ++j)
                PyList_SET_ITEM(ids, static_cast<Py_ssize_t>(j), PyLong_FromSize_t(row[j].index));
        }
        return list.release();
    });
}

constexpr std::array<Param, 6> kProjectedParams{required("r"), required("theta"), required("phi"),
                                                required("certainty"), required("intensity"),
                                                required("projection_magnitude")};

// ProjectedPoint has no public constructor; projections create it.
PyObject* hook_projected_point(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args<6> a;
    if (!parse_args("projected_point", kProjectedParams, args, nargs, kwnames, a)) return nullptr;
    // Values follow the order of kProjectedParams, whose names also label conversion errors.
    double v[6];
    for (std::size_t i = 0; i < 6; ++i)
        if (!to_f64(a[i], "projected_point", kProjectedParams[i].name, v[i])) return nullptr;
    // The first three values form the position; certainty, intensity and magnitude follow.
    return wrap(projection::ProjectedPoint{{v[0], v[1], v[2]}, v[3], v[4], v[5]});
}


constexpr std::array<Param, 1> kCountParam{required("count")};

// 0 restores the default; results must not depend on it.
PyObject* hook_set_thread_count(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args<1> a;
    if (!parse_args("set_thread_count", kCountParam, args, nargs, kwnames, a)) return nullptr;
    std::uint64_t count = 0;
    if (!to_u64(a[0], "set_thread_count", "count", count)) return nullptr;
    parallel::set_thread_count(static_cast<std::size_t>(count));
    // Returns the count now in force, so passing 0 reports the default.
    return PyLong_FromSize_t(parallel::thread_count());
}

constexpr std::array<Param, 2> kMetricParams{required("pipeline"), required("name")};

// (score, [(component name, weight, score), ...]) of the named quality metric.
PyObject* hook_score_metric(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<2> a;
        if (!parse_args("score_metric", kMetricParams, args, nargs, kwnames, a)) return nullptr;
        // A null result means the object is not a Pipeline.
        const pipeline::KorvanePipeline* p = as_pipeline(a[0]);
        if (!p) return raise_type_error("score_metric() argument 'pipeline' must be Pipeline, not " + type_name(a[0]));
        std::string name;
        if (!to_string(a[1], "score_metric", "name", name)) return nullptr;
        auto metric = metrics::quality_metric_by_name(name);
        if (!metric) return raise_value_error(metric.error());
        // Scoring runs without the interpreter lock; components are converted afterwards.
        const auto breakdown = without_gil([&] { return (*metric)->score_with_components(*p); });
        Ref components = Ref::steal(PyList_New(0));
        if (!components) return nullptr;
        for (const auto& c : breakdown.components) {
            // The name's length is passed explicitly, so the string need not end in a terminator.
            Ref entry = Ref::steal(Py_BuildValue("(s#dd)", c.name.data(), static_cast<Py_ssize_t>(c.name.size()),
                                                 c.weight, c.score));
            if (!entry || PyList_Append(components.get(), entry.get()) < 0) return nullptr;
        }
        // "O" adds its own reference to the components list, and the Ref drops ours.
        return Py_BuildValue("(dO)", breakdown.score, components.get());
    });
}

// Where store replacements stop, and for how long; set once by a test's child process.
std::mutex g_pause_mutex;
// An empty stage matches no stage name passed to pause_here.
std::string g_pause_stage;
std::uint64_t g_pause_ms = 0;

// Called by the records layer at each write stage once installed; only the configured stage
// pauses.
void pause_here(const char* stage) {
    std::uint64_t ms = 0;
    {
        std::lock_guard guard(g_pause_mutex);
        if (g_pause_stage != stage) return;
        // The duration is copied under the lock, and the sleep happens outside it so the setting
        // can change meanwhile.
        ms = g_pause_ms;
    }
    // Straight to the descriptor, so the parent sees it at once, then hold still to be killed.
    const std::string line = std::string("paused ") + stage + "\n";
    [[maybe_unused]] const ssize_t n = ::write(1, line.data(), line.size());
    // Blocks the writing thread at this stage so a parent process can act on the "paused" line.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

constexpr std::array<Param, 2> kPauseParams{required("stage"), required("milliseconds")};

// Stops every store append or file replacement at `stage` ("array_seen", "temp_half_written",
// "temp_written", "replaced") for the given time after printing "paused {stage}"; an empty stage
// turns it off.
PyObject* hook_pause_store_writes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args<2> a;
        std::string stage;
        std::uint64_t ms = 0;
        if (!parse_args("pause_store_writes", kPauseParams, args, nargs, kwnames, a) ||
            !to_string(a[0], "pause_store_writes", "stage", stage) ||
            !to_u64(a[1], "pause_store_writes", "milliseconds", ms))
            return nullptr;
        {
            std::lock_guard guard(g_pause_mutex);
            // The state is set before the hook is installed, so the first pause sees the new
            // stage.
            g_pause_stage = stage;
            g_pause_ms = ms;
        }
        // An empty stage removes the hook entirely rather than leaving one that never matches.
        records::set_pause_hook(stage.empty() ? nullptr : pause_here);
        Py_RETURN_NONE;
    });
}

// Each docstring starts "name(signature)\n--\n\n" so CPython exposes the signature to inspect; the
// null entry ends the table.
PyMethodDef kHooks[] = {
    {"extract_embeddings_2d", as_method<hook_extract_embeddings_2d>(), kFastcall,
     "extract_embeddings_2d(value)\n--\n\n"},
    {"extract_embedding", as_method<hook_extract_embedding>(), kFastcall,
     "extract_embedding(value)\n--\n\n"},
    {"parse_radial", as_method<hook_parse_radial>(), kFastcall, "parse_radial(value)\n--\n\n"},
    {"store_call", as_method<hook_store_call>(), kFastcall,
     "store_call(store, operation, arguments, *, timeout=60)\n--\n\n"},
    {"emit_log", as_method<hook_emit_log>(), kFastcall,
     "emit_log(target, level, message, fields, *, where='here')\n--\n\n"},
    {"hold_log_queue", as_method<hook_hold_log_queue>(), kFastcall, "hold_log_queue(milliseconds)\n--\n\n"},
    {"pipeline_config", as_method<hook_pipeline_config>(), kFastcall, "pipeline_config(value)\n--\n\n"},
    {"fit_umap", as_method<hook_fit_umap>(), kFastcall, "fit_umap(embeddings, categories, *, config=None)\n--\n\n"},
    {"ann_neighbours", as_method<hook_ann_neighbours>(), kFastcall, "ann_neighbours(embeddings, k)\n--\n\n"},
    {"category_layer", as_method<hook_category_layer>(), kFastcall,
     "category_layer(embeddings, categories, *, config=None, path=None, drill=None)\n--\n\n"},
    {"projected_point", as_method<hook_projected_point>(), kFastcall,
     "projected_point(r, theta, phi, certainty, intensity, projection_magnitude)\n--\n\n"},
    {"set_thread_count", as_method<hook_set_thread_count>(), kFastcall, "set_thread_count(count)\n--\n\n"},
    {"score_metric", as_method<hook_score_metric>(), kFastcall, "score_metric(pipeline, name)\n--\n\n"},
    {"pause_store_writes", as_method<hook_pause_store_writes>(), kFastcall,
     "pause_store_writes(stage, milliseconds)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_test_hooks(PyObject* module) {
    // A fresh module object that add_test_hooks attaches to the parent module under the name
    // "_testhooks".
    Ref hooks = Ref::steal(PyModule_New("korvane._testhooks"));
    if (!hooks || PyModule_AddFunctions(hooks.get(), kHooks) < 0) return false;
    // PyModule_AddObjectRef takes its own reference, so the Ref releases ours on both success and
    // failure.
    return PyModule_AddObjectRef(module, "_testhooks", hooks.get()) == 0;
}

}  // namespace korvane::py
