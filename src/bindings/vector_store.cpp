/*
 * Exposes, as Python types, an in-memory vector store and the bridge that builds a Korvane
 * pipeline from a store's records. InMemoryStore pairs a shared store with its own async runtime.
 * Each of its methods checks arguments under the interpreter lock, then releases the lock and
 * blocks on the store's awaitable on that runtime, turning store failures into Python exceptions.
 * A VectorStoreBridge wraps either an InMemoryStore, sharing its store and runtime, or any other
 * object adapted by make_python_store, whose calls run on the calling thread. Every bridge method
 * goes through with_bridge, and pipeline queries go through the shared query table with
 * BridgeHost.
 */
#include "bindings/vector_store.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/embedding_args.hpp"
#include "bindings/error_classes.hpp"
#include "bindings/pipeline.hpp"
#include "bindings/python_store.hpp"
#include "bindings/query_table.hpp"
#include "bindings/store_records.hpp"
#include "bindings/pyutil/args.hpp"
#include "bindings/pyutil/borrow.hpp"
#include "bindings/pyutil/box.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "bindings/pyutil/gil.hpp"
#include "bindings/pyutil/json_convert.hpp"
#include "bindings/pyutil/repr.hpp"
#include "bindings/attributes.hpp"
#include "config/pipeline_config.hpp"
#include "vector_store/bridge.hpp"
#include "vector_store/memory_store.hpp"
#include "vector_store/runtime.hpp"

namespace korvane::py {
namespace {

namespace vs = vector_store;
using pipeline::KorvanePipeline;
using pipeline::PipelineQuery;

PyObject* raise_runtime_error(std::string_view message) { return raise(PyExc_RuntimeError, message); }

// ---- InMemoryStore ---------------------------------------------------------------------------

struct StoreObject {
    // Both members are shared, so a bridge built from this store keeps the store and its runtime
    // alive after the Python store object is gone.
    std::shared_ptr<vs::InMemoryStore> store;
    std::shared_ptr<vs::Runtime> runtime;
};

// Set by add_vector_store_types. bridge_new compares against it to tell an InMemoryStore from a
// Python store, so it must be set before any bridge is created.
PyTypeObject* g_store_type = nullptr;

// The reference points into the Python object and is valid only while self is.
const StoreObject& store_of(PyObject* self) { return unbox<StoreObject>(self); }

// Both arguments are required. A std::system_error from creating the runtime becomes RuntimeError;
// every other exception is left to guarded.
PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 2> kParams{required("collection"), required("dimension")};
        Args<2> a;
        if (!parse_call_args("InMemoryStore", kParams, args, kwargs, a)) return nullptr;
        std::string collection;
        std::uint64_t dimension = 0;
        if (!to_string(a[0], "InMemoryStore", "collection", collection) ||
            !to_u64(a[1], "InMemoryStore", "dimension", dimension))
            return nullptr;
        // A store of empty vectors could hold no embedding and score every search 0.
        if (dimension == 0) return raise_value_error("InMemoryStore() argument 'dimension' must be at least 1, got 0");
        std::shared_ptr<vs::Runtime> runtime;
        try {
            runtime = std::make_shared<vs::Runtime>();
        } catch (const std::system_error& e) {
            return raise_runtime_error(std::string("failed to create the async runtime: ") + e.what());
        }
        return box(type, StoreObject{std::make_shared<vs::InMemoryStore>(std::move(collection), dimension),
                                     std::move(runtime)});
    });
}

// Every record is read and validated before anything reaches the store, so a bad record at any
// position raises with nothing written. The records are then moved into a single upsert, run on
// the store's runtime with the interpreter lock released.
PyObject* store_upsert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 1> kParams{required("records")};
        Args<1> a;
        if (!parse_args("upsert", kParams, args, nargs, kwnames, a)) return nullptr;
        // A str passes PySequence_Check as a sequence of characters, so it is refused by name
        // first.
        if (PyUnicode_Check(a[0])) return raise_type_error(kStrNotASequence);
        if (!PySequence_Check(a[0]))
            return raise_type_error("upsert() argument 'records' must be a list of dict, not " + type_name(a[0]));
        // The sequence is copied into a tuple once, so the loop indexes a fixed-size snapshot and
        // any sequence type works.
        Ref items = Ref::steal(PySequence_Tuple(a[0]));
        if (!items) return nullptr;
        // One default record per item, filled in place by read_record.
        std::vector<vs::VectorRecord> records(static_cast<std::size_t>(PyTuple_GET_SIZE(items.get())));
        for (std::size_t i = 0; i < records.size(); ++i)
            if (!read_record(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), "upsert", records[i]))
                return nullptr;
        // As a Pipeline refuses them, and before anything is written.
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (auto bad = validate_finite(records[i].vector))
                return raise_non_finite(*bad, "[" + std::to_string(i) + "][" + std::to_string(bad->index) + "]");
            if (!check_length(records[i].vector, "upsert() record " + std::to_string(i) + "'s vector")) return nullptr;
        }
        const StoreObject& s = store_of(self);
        // The lambda touches only the C++ records and the store, which is what lets the lock be
        // dropped for the write.
        auto stored = without_gil([&] { return s.runtime->block_on(s.store->upsert(std::move(records))); });
        if (!stored) return raise_store_error(stored.error());
        Py_RETURN_NONE;
    });
}

// The query vector is converted before the lock is released, and k goes to the store unchanged.
// Each hit is converted with the second argument true; the docstring lists 'vector' among its
// keys, and hybrid_search passes false.
PyObject* store_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 2> kParams{required("vector"), required("k")};
        Args<2> a;
        if (!parse_args("search", kParams, args, nargs, kwnames, a)) return nullptr;
        std::vector<double> vector;
        std::uint64_t k = 0;
        if (!extract_embedding(a[0], "search", "vector", vector) || !to_u64(a[1], "search", "k", k)) return nullptr;
        const StoreObject& s = store_of(self);
        auto found = without_gil([&] { return s.runtime->block_on(s.store->search(std::move(vector), k)); });
        if (!found) return raise_store_error(found.error());
        return list_of(*found, [](const vs::SearchResult& hit) { return search_result_dict(hit, true); });
    });
}

// Returns one page of the store. Without a cursor the first page is returned, and limit defaults
// to 100. The result is a (records, next_cursor) tuple whose next_cursor is None when the store
// reports no further page.
PyObject* store_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 2> kParams{optional("cursor"), optional("limit")};
        Args<2> a;
        if (!parse_args("list", kParams, args, nargs, kwnames, a)) return nullptr;
        std::optional<std::string> cursor;
        std::uint64_t limit = 100;
        // emplace creates the string only when a cursor is passed, so an absent cursor stays
        // nullopt.
        if (a.given(0) && !to_string(a[0], "list", "cursor", cursor.emplace())) return nullptr;
        if (a.given(1) && !to_u64(a[1], "list", "limit", limit)) return nullptr;
        const StoreObject& s = store_of(self);
        auto page = without_gil([&] { return s.runtime->block_on(s.store->list(std::move(cursor), limit)); });
        if (!page) return raise_store_error(page.error());
        Ref records = Ref::steal(list_of(page->records, record_dict));
        if (!records) return nullptr;
        // Both branches give a Ref, so the null check and PyTuple_Pack treat a cursor string and
        // None alike.
        Ref next = page->next_cursor ? Ref::steal(to_python(std::string_view(*page->next_cursor))) : Ref::borrow(Py_None);
        if (!next) return nullptr;
        return PyTuple_Pack(2, records.get(), next.get());
    });
}

// Has the same shape as upsert: a str is refused, the sequence is snapshotted into a tuple, and
// every update is read before the store is written once with all of them.
PyObject* store_set_payload(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 1> kParams{required("updates")};
        Args<1> a;
        if (!parse_args("set_payload", kParams, args, nargs, kwnames, a)) return nullptr;
        if (PyUnicode_Check(a[0])) return raise_type_error(kStrNotASequence);
        if (!PySequence_Check(a[0]))
            return raise_type_error("set_payload() argument 'updates' must be a list of dict, not " + type_name(a[0]));
        Ref items = Ref::steal(PySequence_Tuple(a[0]));
        if (!items) return nullptr;
        std::vector<vs::PayloadUpdate> updates(static_cast<std::size_t>(PyTuple_GET_SIZE(items.get())));
        for (std::size_t i = 0; i < updates.size(); ++i)
            if (!read_payload_update(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), "set_payload", updates[i]))
                return nullptr;
        const StoreObject& s = store_of(self);
        auto written = without_gil([&] { return s.runtime->block_on(s.store->set_payload(std::move(updates))); });
        if (!written) return raise_store_error(written.error());
        Py_RETURN_NONE;
    });
}

// -1 with an exception set on failure.
Py_ssize_t store_count_value(PyObject* self) {
    // Shared by count() and len(), so both block on the same store call with the lock released.
    const StoreObject& s = store_of(self);
    auto counted = without_gil([&] { return s.runtime->block_on(s.store->count()); });
    if (!counted) {
        raise_store_error(counted.error());
        return -1;
    }
    return static_cast<Py_ssize_t>(*counted);
}

// A negative value from store_count_value means an exception is already set, so nullptr is
// returned without raising again.
PyObject* store_count(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const Py_ssize_t n = store_count_value(self);
        return n < 0 ? nullptr : PyLong_FromSsize_t(n);
    });
}

// The sq_length slot returns Py_ssize_t and does not run under guarded, so C++ exceptions are
// caught here rather than escaping into the interpreter. bad_alloc becomes MemoryError and any
// other std::exception becomes RuntimeError, both returning -1.
Py_ssize_t store_len(PyObject* self) {
    try {
        return store_count_value(self);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_runtime_error(e.what());
    }
    return -1;
}

// Reads only the collection name and dimension, without touching the runtime.
PyObject* store_repr(PyObject* self) {
    const StoreObject& s = store_of(self);
    return ReprBuilder("InMemoryStore").string("collection", s.store->collection()).integer("dimension", s.store->dimension()).build();
}

// count takes no arguments and uses METH_NOARGS; the others use fast calls. The table ends with
// the all-null sentinel CPython requires.
PyMethodDef kStoreMethods[] = {
    {"upsert", as_method<store_upsert>(), kFastcall,
     "upsert($self, records)\n--\n\nInsert or update records.\n\nArgs:\n    records: List of dicts with keys 'id' (str), "
     "'vector' (list[float]),\n        and optionally 'metadata' (dict)."},
    {"search", as_method<store_search>(), kFastcall,
     "search($self, vector, k)\n--\n\nReturn the k records most similar to vector, best first.\n\nArgs:\n    vector: "
     "Query vector (list[float]) of the store's dimension.\n    k: Maximum number of results.\n\nReturns:\n    List of "
     "dicts with keys 'id', 'score' (cosine similarity),\n    'metadata' and 'vector'."},
    {"list", as_method<store_list>(), kFastcall,
     "list($self, cursor=None, limit=100)\n--\n\nReturn one page of records in insertion order.\n\nArgs:\n    cursor: "
     "None for the first page, else the cursor the previous\n        page returned.\n    limit: Maximum number of "
     "records in the page.\n\nReturns:\n    (records, next_cursor): record dicts as upsert takes them, and\n    the "
     "cursor of the next page, or None after the last."},
    {"count", store_count, METH_NOARGS, "count($self)\n--\n\nReturn the number of records in the store."},
    {"set_payload", as_method<store_set_payload>(), kFastcall,
     "set_payload($self, updates)\n--\n\nMerge keys into the metadata of stored records.\n\nArgs:\n    updates: List "
     "of dicts with keys 'id' (str) and 'payload' (dict);\n        each payload key is added to or overwrites that "
     "record's\n        metadata. Unknown ids are skipped."},
    {nullptr, nullptr, 0, nullptr},
};

// Py_sq_length lets len(store) reach store_len.
PyType_Slot kStoreSlots[] = {
    {Py_tp_doc, const_cast<char*>("InMemoryStore(collection, dimension)\n--\n\nIn-memory vector store for testing and "
                                  "small datasets.\n\nUses brute-force cosine similarity \u2014 O(n) per query.\nPass "
                                  "this to VectorStoreBridge to build a Korvane pipeline.")},
    {Py_tp_new, reinterpret_cast<void*>(store_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<StoreObject>)},
    {Py_tp_repr, reinterpret_cast<void*>(store_repr)},
    {Py_sq_length, reinterpret_cast<void*>(store_len)},
    {Py_tp_methods, kStoreMethods},
    {0, nullptr},
};

PyType_Spec kStoreSpec{"korvane.InMemoryStore", sizeof(Box<StoreObject>), 0, box_flags<StoreObject>(), kStoreSlots};

// ---- VectorStoreBridge -----------------------------------------------------------------------

// Builds take the bridge exclusively and everything else shares it; a conflicting call fails at
// once instead of waiting.
struct BridgeState {
    // The runtime is null when the bridge wraps a Python store.
    BridgeState(vs::VectorStoreBridge b, std::shared_ptr<vs::Runtime> r) : bridge(std::move(b)), runtime(std::move(r)) {}

    // A bridge operation, run with the interpreter lock released: on the in-memory store's
    // runtime, or, for a store written in Python (no runtime), right here on the calling thread,
    // where the store's methods may take the lock back and its own thread-bound state stays valid.
    template <class T>
    T block_on(asio::awaitable<T> operation) {
        return without_gil([&] {
            return runtime ? runtime->block_on(std::move(operation)) : vs::run_here(std::move(operation));
        });
    }

    vs::VectorStoreBridge bridge;
    std::shared_ptr<vs::Runtime> runtime;
    // Taken by with_bridge: exclusively by builds, shared by every other method.
    BorrowFlag borrow;
};

struct BridgeObject {
    // The bridge state lives on the heap behind this pointer, owned by the Python object's box.
    std::unique_ptr<BridgeState> state;
};

PyTypeObject* g_bridge_type = nullptr;

// Message for a shared caller that meets a running build; kBusyInUse is for a build that finds any
// other call holding the bridge.
constexpr const char* kBusyBuilding = "VectorStoreBridge is busy: a build is running on another thread";
constexpr const char* kBusyInUse = "VectorStoreBridge is busy: another call is using it, cannot build now";

// Runs `body(state)` under a borrow of the bridge.
template <bool Exclusive, class F>
PyObject* with_bridge(PyObject* self, F&& body) {
    return guarded([&]() -> PyObject* {
        BridgeState& s = *unbox<BridgeObject>(self).state;
        Borrow<Exclusive> borrow(s.borrow);
        if (!borrow) return raise_runtime_error(Exclusive ? kBusyInUse : kBusyBuilding);
        return body(s);
    });
}

// Used when timeout is not passed, matching timeout=60 in the class docstring.
constexpr double kDefaultTimeout = 60.0;

// Seconds to wait for each awaitable a Python store returns: a positive finite number. None is
// refused rather than read as "no limit": a bridge call must not wait for ever.
bool read_timeout(PyObject* object, double& out) {
    // A null object means the argument was not passed, so out keeps its default. A number passes
    // only if it is greater than 0 and finite: 0.5 passes, while 0, -1, NaN and infinity raise
    // ValueError. The negated comparison also catches NaN, because every comparison with NaN is
    // false.
    if (!object) return true;
    if (object == Py_None) {
        raise_type_error("VectorStoreBridge() argument 'timeout' must be a number of seconds, not None");
        return false;
    }
    if (!to_f64(object, "VectorStoreBridge", "timeout", out)) return false;
    if (!(out > 0.0) || !std::isfinite(out)) {
        raise_value_error("VectorStoreBridge() argument 'timeout' must be a positive, finite number of seconds");
        return false;
    }
    return true;
}

// Options are read first. batch_size and max_records overwrite the config's defaults only when
// passed, and timeout always goes through read_timeout, which keeps the default when it is
// missing. An InMemoryStore shares its store and runtime with the bridge. Any other object is
// wrapped by make_python_store with the timeout, which therefore applies only to such stores.
PyObject* bridge_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 4> kParams{required("store"), keyword("batch_size"), keyword("max_records"),
                                                      keyword("timeout")};
        Args<4> a;
        if (!parse_call_args("VectorStoreBridge", kParams, args, kwargs, a)) return nullptr;
        vs::BridgeConfig config;  // magnitude radius, volumetric
        double timeout = kDefaultTimeout;
        if ((a.given(1) && !to_u64(a[1], "VectorStoreBridge", "batch_size", config.batch_size)) ||
            (a.given(2) && !to_u64(a[2], "VectorStoreBridge", "max_records", config.max_records)) ||
            !read_timeout(a[3], timeout))
            return nullptr;
        std::shared_ptr<vs::VectorStore> store;
        std::shared_ptr<vs::Runtime> runtime;  // none for a Python store: its calls run on the caller
        if (PyObject_TypeCheck(a[0], g_store_type)) {
            store = store_of(a[0]).store;
            runtime = store_of(a[0]).runtime;
        } else if (!(store = make_python_store(a[0], timeout))) {
            return nullptr;
        }
        // If the bridge cannot be created over the store, an invalid-argument error carrying the
        // bridge's message and no parameter name is raised.
        auto bridge = vs::VectorStoreBridge::create(std::move(store), config);
        if (!bridge) return raise_invalid_argument(nullptr, vs::display(bridge.error()));
        return box(type, BridgeObject{std::make_unique<BridgeState>(std::move(bridge).value(), std::move(runtime))});
    });
}

// Without a pipeline these say so plainly; they do not go through the bridge's query.
const KorvanePipeline* pipeline_or_raise(const BridgeState& s) {
    // Returns null with RuntimeError set when the bridge has no pipeline, and the pipeline
    // otherwise.
    const KorvanePipeline* built = s.bridge.pipeline();
    if (!built) raise_runtime_error("pipeline not built");
    return built;
}

// How the shared query table reaches a bridge: under a shared borrow, failures as store errors,
// and the query vector checked only once a pipeline exists (without one the query itself fails).
struct BridgeHost {
    // Names the parameter that holds the query vector in the table's method specs.
    static constexpr const char* kVector = "embedding";
    template <class F>
    static PyObject* enter(PyObject* self, F&& body) {
        // Every query enters under a shared borrow, so it fails with kBusyBuilding while a build
        // runs.
        return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* { return body(s); });
    }
    // Without a pipeline there is no dimension to check a vector against, so nullopt lets the
    // query reach the bridge and fail there.
    static std::optional<std::size_t> dimension(const BridgeState& s) {
        const KorvanePipeline* built = s.bridge.pipeline();
        return built ? std::optional(built->dimension()) : std::nullopt;
    }
    static std::optional<std::size_t> items(const BridgeState& s) {
        const KorvanePipeline* built = s.bridge.pipeline();
        return built ? std::optional(built->ids().size()) : std::nullopt;
    }
    // The bridge's query runs synchronously with the lock released, not through block_on. A
    // failure is raised as a store error and reported as nullopt.
    static std::optional<pipeline::KorvaneOutput> query(const BridgeState& s, const PipelineQuery& request,
                                                        std::span<const double> vector) {
        auto result = without_gil([&] { return s.bridge.query(request, vector); });
        if (!result) {
            raise_store_error(result.error());
            return std::nullopt;
        }
        return std::move(result).value();
    }
    static const KorvanePipeline* built(const BridgeState& s) { return pipeline_or_raise(s); }
    static PyObject* unexpected_output() { return raise_runtime_error("unexpected output type"); }
};

// ---- builds, sync and hybrid search ----

PyObject* bridge_build(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The exclusive borrow is taken before the arguments are parsed, so even a malformed build
    // call fails with kBusyInUse while another call holds the bridge. category_key defaults to
    // "category", and the build runs through block_on.
    return with_bridge<true>(self, [&](BridgeState& s) -> PyObject* {
        static constexpr std::array<Param, 1> kParams{keyword("category_key")};
        Args<1> a;
        if (!parse_args("build_pipeline", kParams, args, nargs, kwnames, a)) return nullptr;
        std::string key = "category";
        if (a[0] && !to_string(a[0], "build_pipeline", "category_key", key)) return nullptr;
        auto built = s.block_on(s.bridge.build_pipeline(std::move(key)));
        if (!built) return raise_store_error(built.error());
        Py_RETURN_NONE;
    });
}

PyObject* bridge_build_with_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_bridge<true>(self, [&](BridgeState& s) -> PyObject* {
        static constexpr std::array<Param, 2> kParams{required("config"), keyword("category_key")};
        const char* name = "build_pipeline_with_config";
        Args<2> a;
        if (!parse_args(name, kParams, args, nargs, kwnames, a)) return nullptr;
        std::string key = "category";
        if (a[1] && !to_string(a[1], name, "category_key", key)) return nullptr;
        // The dict type is checked before conversion, so a non-dict gets a TypeError rather than
        // an invalid config error.
        if (!PyDict_Check(a[0]))
            return raise_type_error(std::string(name) + "() argument 'config' must be dict, not " + type_name(a[0]));
        json::Value value;
        if (!to_json_value(a[0], value)) {
            // A MemoryError from the conversion propagates unchanged; any other conversion error
            // is replaced by an invalid-argument error carrying its text.
            if (PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
            return raise_invalid_argument("config", "invalid config dict: " + take_error_text());
        }
        auto config = config::from_value(value);
        // The JSON value must also read as a valid PipelineConfig before the build starts.
        if (!config) return raise_invalid_argument("config", "invalid config dict: " + config.error().display());
        auto built = s.block_on(s.bridge.build_pipeline_with_config(std::move(key), std::move(config).value()));
        if (!built) return raise_store_error(built.error());
        Py_RETURN_NONE;
    });
}

// Shares the bridge, so a sync can run alongside queries but not during a build. Its result is
// returned as to_python converts it.
PyObject* bridge_sync(PyObject* self, PyObject*) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        auto synced = s.block_on(s.bridge.sync_projections());
        if (!synced) return raise_store_error(synced.error());
        return to_python(*synced);
    });
}

PyObject* bridge_hybrid_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        static constexpr std::array<Param, 3> kParams{required("embedding"), keyword("final_k"), keyword("recall_k")};
        const char* name = "hybrid_search";
        Args<3> a;
        if (!parse_args(name, kParams, args, nargs, kwnames, a)) return nullptr;
        // These defaults match the docstring signature; read_count is called whether or not each
        // argument was passed.
        std::size_t final_k = 5, recall_k = 20;
        if (!read_count(a[1], name, "final_k", final_k) || !read_count(a[2], name, "recall_k", recall_k)) return nullptr;
        std::vector<double> embedding;
        // The vector is read under the query table's rules for BridgeHost, which check its length
        // only once a pipeline exists.
        if (!queries::read_vector<BridgeHost>(s, queries::Named(kParams, a.values.data()), name, embedding))
            return nullptr;
        auto found = s.block_on(s.bridge.hybrid_search(std::move(embedding), final_k, recall_k));
        if (!found) return raise_store_error(found.error());
        // Hits are converted with the second argument false, unlike InMemoryStore.search.
        return list_of(*found, [](const vs::SearchResult& hit) { return search_result_dict(hit, false); });
    });
}

// ---- plain accessors (the interpreter lock is kept) ----

PyObject* bridge_config(PyObject* self, PyObject*) {
    // Returns None before a build. A conversion failure other than MemoryError is reported as
    // ValueError with the failure's text.
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        const KorvanePipeline* built = s.bridge.pipeline();
        if (!built) Py_RETURN_NONE;
        PyObject* dict = from_json_value(config::to_value(built->config()));
        if (dict || PyErr_ExceptionMatches(PyExc_MemoryError)) return dict;
        return raise_value_error("failed to serialize config: " + take_error_text());
    });
}

PyObject* bridge_pipeline(PyObject* self, PyObject*) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        // The returned Pipeline holds shared ownership of the current pipeline, so it keeps that
        // pipeline after a later build replaces the bridge's.
        auto built = s.bridge.shared_pipeline();
        if (!built) Py_RETURN_NONE;
        return wrap_shared_pipeline(std::move(built));
    });
}

PyObject* bridge_store_ids(PyObject* self, PyObject*) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        // Returns the identifiers as a list, under a shared borrow like every accessor here.
        return to_list(s.bridge.store_ids());
    });
}

PyObject* get_projection_kind(PyObject* self, void*) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        const KorvanePipeline* built = s.bridge.pipeline();
        if (!built) Py_RETURN_NONE;
        // The family's index is cast straight to ProjectionKind, so the order of the family's
        // alternatives and the enum's values must agree.
        const auto index = built->projection().family().index();
        return to_python(config::short_name(static_cast<config::ProjectionKind>(index)));
    });
}

Py_ssize_t bridge_len(PyObject* self) {
    // Goes through with_bridge for the borrow and exception handling, then unwraps the Python int
    // and drops it. During a build, len() raises RuntimeError and returns -1.
    PyObject* size = with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        return PyLong_FromSize_t(s.bridge.size());
    });
    if (!size) return -1;
    // A size beyond Py_ssize_t makes PyLong_AsSsize_t return -1 with OverflowError set, which the
    // slot passes on.
    const Py_ssize_t n = PyLong_AsSsize_t(size);
    Py_DECREF(size);
    return n;
}

PyObject* bridge_repr(PyObject* self) {
    // Also takes a shared borrow, so repr of a bridge raises RuntimeError while a build runs.
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        return ReprBuilder("VectorStoreBridge").integer("records", s.bridge.size()).build();
    });
}

// This accessor and projection_warnings raise RuntimeError through pipeline_or_raise before a
// build.
PyObject* bridge_domain_groups(PyObject* self, PyObject*) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        const KorvanePipeline* built = pipeline_or_raise(s);
        return built ? to_list(built->layer().domain_groups()) : nullptr;
    });
}

PyObject* bridge_projection_warnings(PyObject* self, PyObject*) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        const KorvanePipeline* built = pipeline_or_raise(s);
        return built ? to_list(built->warnings()) : nullptr;
    });
}

// ---- queries ----

using queries::Method;

// Shared by query_nearest and hierarchical_nearest, which take the same arguments.
constexpr Param kNearestParams[]{required("embedding"), keyword("k")};
constexpr Method kNearest{"query_nearest", kNearestParams};
constexpr Method kHierarchicalNearest{"hierarchical_nearest", kNearestParams};
constexpr Param kSimilarParams[]{required("embedding"), keyword("min_cosine")};
constexpr Method kSimilar{"query_similar", kSimilarParams};
constexpr Param kConceptPathParams[]{required("source_id"), required("target_id"), keyword("graph_k"),
                                     Param{"embedding", true, true}};
constexpr Method kConceptPath{"query_concept_path", kConceptPathParams};
constexpr Param kGlobParams[]{required("embedding"), keyword("k"), keyword("max_k")};
constexpr Method kDetectGlobs{"query_detect_globs", kGlobParams};
constexpr Param kManifoldParams[]{required("embedding"), keyword("neighborhood_k")};
constexpr Method kLocalManifold{"query_local_manifold", kManifoldParams,
                                "Fit a local manifold around the query point in the\npipeline's projected space."};
constexpr Param kCategoryPathParams[]{required("source_category"), required("target_category")};
constexpr Method kCategoryConceptPath{
    "category_concept_path", kCategoryPathParams,
    "Find the shortest path between two categories through\nthe category graph."};
constexpr Param kCategoryNeighborsParams[]{required("category"), keyword("k")};
constexpr Method kCategoryNeighbors{"category_neighbors", kCategoryNeighborsParams,
                                    "k-NN over category centroids starting from `category`."};
constexpr Param kDrillDownParams[]{required("category"), required("embedding"), keyword("k")};
constexpr Method kDrillDown{
    "drill_down", kDrillDownParams,
    "Drill into one category: k-NN within that category using\nits inner sphere's projection when available."};
// Has no parameters, so it is registered through entry_noargs instead of query.
constexpr Method kCategoryStats{"category_stats", {}, "Per-category summaries plus inner-sphere reports."};

// Builds the table entry for one query kind on BridgeHost. M is a reference template argument, so
// each Method must be an object with static storage duration, as the constexpr globals above are.
template <class Kind, const Method& M>
PyMethodDef query() {
    return queries::entry<BridgeHost, Kind, M>();
}

// build_pipeline and build_pipeline_with_config take the bridge exclusively; every other entry
// shares it.
PyMethodDef kBridgeMethods[] = {
    {"build_pipeline", as_method<bridge_build>(), kFastcall,
     "build_pipeline($self, *, category_key=\"category\")\n--\n\nPull all vectors from the store and build the "
     "Korvane\npipeline using PCA with the bridge's default radial\nstrategy and volumetric settings."},
    {"build_pipeline_with_config", as_method<bridge_build_with_config>(), kFastcall,
     "build_pipeline_with_config($self, config, *, category_key=\"category\")\n--\n\nPull all vectors and build the "
     "pipeline with an explicit\nPipelineConfig (non-PCA projections, custom bridge /\ninner-sphere / routing "
     "thresholds)."},
    {"sync_projections", bridge_sync, METH_NOARGS, "sync_projections($self)\n--\n\n"},
    {"hybrid_search", as_method<bridge_hybrid_search>(), kFastcall,
     "hybrid_search($self, embedding, *, final_k=5, recall_k=20)\n--\n\n"},
    {"config", bridge_config, METH_NOARGS,
     "config($self)\n--\n\nPipelineConfig of the built pipeline as a dict, or None."},
    {"pipeline", bridge_pipeline, METH_NOARGS,
     "pipeline($self)\n--\n\nThe built pipeline as a Pipeline, or None. Item i is the record\nstore_ids()[i]; "
     "the Pipeline shares the bridge's pipeline\nand stays as it is when the bridge builds again."},
    {"store_ids", bridge_store_ids, METH_NOARGS,
     "store_ids($self)\n--\n\nThe identifiers of the records loaded by the last build, in\nthe order of the "
     "pipeline's items."},
    query<queries::Nearest, kNearest>(),
    query<queries::SimilarAbove, kSimilar>(),
    query<queries::ConceptPath, kConceptPath>(),
    query<queries::DetectGlobs, kDetectGlobs>(),
    query<queries::LocalManifold, kLocalManifold>(),
    query<queries::CategoryConceptPath, kCategoryConceptPath>(),
    query<queries::CategoryNeighbors, kCategoryNeighbors>(),
    query<queries::DrillDown, kDrillDown>(),
    queries::entry_noargs<BridgeHost, queries::CategoryStats, kCategoryStats>(),
    query<queries::HierarchicalNearest, kHierarchicalNearest>(),
    {"domain_groups", bridge_domain_groups, METH_NOARGS,
     "domain_groups($self)\n--\n\nCoarse domain groups detected from category geometry."},
    {"projection_warnings", bridge_projection_warnings, METH_NOARGS,
     "projection_warnings($self)\n--\n\nProjection-quality warnings. Empty when EVR is healthy."},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only, since no setter is given.
PyGetSetDef kBridgeGetters[] = {
    {"projection_kind", get_projection_kind, nullptr,
     "Short name of the projection family, or None before the\npipeline is built. One of \"pca\", \"kernel_pca\",\n"
     "\"laplacian_eigenmap\", \"umap_sphere\", \"neighbor_sphere\".",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// len(bridge) reaches bridge_len through Py_sq_length and reports the bridge's size.
PyType_Slot kBridgeSlots[] = {
    {Py_tp_doc, const_cast<char*>("VectorStoreBridge(store, *, batch_size=None, max_records=None, timeout=60)\n--\n\n"
                                  "Bridge between an InMemoryStore and the Korvane pipeline.\n\nPulls vectors from the store, fits a "
                                  "projection, and exposes the\nfull Korvane query surface (nearest, concept path, "
                                  "globs, category\nenrichment, hierarchical routing, hybrid search).\n\nThe store may "
                                  "also be any object with the methods upsert,\nsearch, list, count and set_payload, "
                                  "plain or async (see\nkorvane.stores.VectorStore). timeout bounds, in seconds, the "
                                  "wait\nfor each awaitable such a store returns.")},
    {Py_tp_new, reinterpret_cast<void*>(bridge_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<BridgeObject>)},
    {Py_tp_repr, reinterpret_cast<void*>(bridge_repr)},
    {Py_sq_length, reinterpret_cast<void*>(bridge_len)},
    {Py_tp_getset, kBridgeGetters},
    {Py_tp_methods, kBridgeMethods},
    {0, nullptr},
};

PyType_Spec kBridgeSpec{"korvane.VectorStoreBridge", sizeof(Box<BridgeObject>), 0, box_flags<BridgeObject>(),
                        kBridgeSlots};

}  // namespace

// The store type is added first, filling the g_store_type that bridge_new checks. The bridge type
// is added only if that succeeded.
bool add_vector_store_types(PyObject* module) {
    return (g_store_type = add_type(module, kStoreSpec)) != nullptr &&
           (g_bridge_type = add_type(module, kBridgeSpec)) != nullptr;
}

}  // namespace korvane::py
