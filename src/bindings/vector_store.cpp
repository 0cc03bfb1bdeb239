#include "bindings/vector_store.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/embedding_args.hpp"
#include "bindings/pyutil/args.hpp"
#include "bindings/pyutil/borrow.hpp"
#include "bindings/pyutil/box.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "bindings/pyutil/gil.hpp"
#include "bindings/pyutil/json_convert.hpp"
#include "bindings/pyutil/repr.hpp"
#include "bindings/wrap.hpp"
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
PyObject* raise_store_error(const vs::VectorStoreError& error) { return raise_runtime_error(vs::display(error)); }

// ---- InMemoryStore ---------------------------------------------------------------------------

struct StoreObject {
    std::shared_ptr<vs::InMemoryStore> store;
    std::shared_ptr<vs::Runtime> runtime;
};

PyTypeObject* g_store_type = nullptr;

const StoreObject& store_of(PyObject* self) { return unbox<StoreObject>(self); }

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

// Nested objects come out with sorted keys; the top level keeps the caller's order.
void sort_nested_objects(json::Value& value) {
    if (auto* items = value.as_array()) {
        for (auto& item : *items) sort_nested_objects(item);
    } else if (auto* members = value.as_object()) {
        std::stable_sort(members->begin(), members->end(),
                         [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
        for (auto& member : *members) sort_nested_objects(member.value);
    }
}

// The text of the pending exception, which is cleared.
std::string take_error_text() {
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    Ref text = Ref::steal(raised ? PyObject_Str(raised.get()) : nullptr);
    const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    PyErr_Clear();
    return message ? message : "";
}

bool read_metadata(PyObject* object, vs::Metadata& out) {
    if (!PyDict_Check(object)) {
        raise_value_error("'metadata' must be a dict");
        return false;
    }
    Ref items = Ref::steal(PyDict_Items(object));  // a snapshot, safe against callbacks
    if (!items) return false;
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        std::string name;
        if (!to_string(key, "upsert", "metadata key", name)) return false;
        json::Value value;
        if (!to_json_value(PyTuple_GET_ITEM(pair, 1), value)) {
            if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
            raise_value_error("metadata value error: " + take_error_text());
            return false;
        }
        sort_nested_objects(value);
        vs::set_entry(out, std::move(name), std::move(value));
    }
    return true;
}

// The value under `key`, or nullptr without an exception when absent.
Ref dict_item(PyObject* dict, const char* key, bool& failed) {
    PyObject* value = nullptr;
    failed = PyDict_GetItemStringRef(dict, key, &value) < 0;
    return Ref::steal(value);
}

bool read_record(PyObject* object, vs::VectorRecord& out) {
    if (!PyDict_Check(object)) {
        raise_type_error("upsert() argument 'records' must be a list of dict, found " + type_name(object));
        return false;
    }
    bool failed = false;
    Ref id = dict_item(object, "id", failed);
    if (failed) return false;
    if (!id) {
        raise_value_error("record missing 'id'");
        return false;
    }
    if (!to_string(id.get(), "upsert", "id", out.id)) return false;
    Ref vector = dict_item(object, "vector", failed);
    if (failed) return false;
    if (!vector) {
        raise_value_error("record missing 'vector'");
        return false;
    }
    if (!extract_numbers(vector.get(), "upsert", "vector", out.vector)) return false;
    Ref metadata = dict_item(object, "metadata", failed);
    if (failed) return false;
    return !metadata || read_metadata(metadata.get(), out.metadata);
}

PyObject* store_upsert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 1> kParams{required("records")};
        Args<1> a;
        if (!parse_args("upsert", kParams, args, nargs, kwnames, a)) return nullptr;
        if (PyUnicode_Check(a[0])) return raise_type_error(kStrNotASequence);
        if (!PySequence_Check(a[0]))
            return raise_type_error("upsert() argument 'records' must be a list of dict, not " + type_name(a[0]));
        Ref items = Ref::steal(PySequence_Tuple(a[0]));
        if (!items) return nullptr;
        std::vector<vs::VectorRecord> records(static_cast<std::size_t>(PyTuple_GET_SIZE(items.get())));
        for (std::size_t i = 0; i < records.size(); ++i)
            if (!read_record(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)), records[i])) return nullptr;
        const StoreObject& s = store_of(self);
        auto stored = without_gil([&] { return s.runtime->block_on(s.store->upsert(std::move(records))); });
        if (!stored) return raise_store_error(stored.error());
        Py_RETURN_NONE;
    });
}

// -1 with an exception set on failure.
Py_ssize_t store_count_value(PyObject* self) {
    const StoreObject& s = store_of(self);
    auto counted = without_gil([&] { return s.runtime->block_on(s.store->count()); });
    if (!counted) {
        raise_store_error(counted.error());
        return -1;
    }
    return static_cast<Py_ssize_t>(*counted);
}

PyObject* store_count(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        const Py_ssize_t n = store_count_value(self);
        return n < 0 ? nullptr : PyLong_FromSsize_t(n);
    });
}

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

PyObject* store_repr(PyObject* self) {
    const StoreObject& s = store_of(self);
    return ReprBuilder("InMemoryStore").string("collection", s.store->collection()).integer("dimension", s.store->dimension()).build();
}

PyMethodDef kStoreMethods[] = {
    {"upsert", as_method<store_upsert>(), kFastcall,
     "upsert($self, records)\n--\n\nInsert or update records.\n\nArgs:\n    records: List of dicts with keys 'id' (str), "
     "'vector' (list[float]),\n        and optionally 'metadata' (dict)."},
    {"count", store_count, METH_NOARGS, "count($self)\n--\n\nReturn the number of records in the store."},
    {nullptr, nullptr, 0, nullptr},
};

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
    BridgeState(vs::VectorStoreBridge b, std::shared_ptr<vs::Runtime> r) : bridge(std::move(b)), runtime(std::move(r)) {}
    vs::VectorStoreBridge bridge;
    std::shared_ptr<vs::Runtime> runtime;
    BorrowFlag borrow;
};

struct BridgeObject {
    std::unique_ptr<BridgeState> state;
};

PyTypeObject* g_bridge_type = nullptr;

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

PyObject* bridge_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 3> kParams{required("store"), keyword("batch_size"), keyword("max_records")};
        Args<3> a;
        if (!parse_call_args("VectorStoreBridge", kParams, args, kwargs, a)) return nullptr;
        if (!check_instance(a[0], g_store_type, "VectorStoreBridge", "store")) return nullptr;
        vs::BridgeConfig config;  // magnitude radius, volumetric
        if ((a.given(1) && !to_u64(a[1], "VectorStoreBridge", "batch_size", config.batch_size)) ||
            (a.given(2) && !to_u64(a[2], "VectorStoreBridge", "max_records", config.max_records)))
            return nullptr;
        const StoreObject& store = store_of(a[0]);
        auto bridge = vs::VectorStoreBridge::create(store.store, config);
        if (!bridge) return raise_value_error(vs::display(bridge.error()));
        return box(type, BridgeObject{std::make_unique<BridgeState>(std::move(bridge).value(), store.runtime)});
    });
}

// ---- argument conversion ----

bool read_count(PyObject* object, const char* function, const char* arg, std::size_t& out) {
    if (!object) return true;  // absent: keep the default
    std::uint64_t value = 0;
    if (!to_u64(object, function, arg, value)) return false;
    out = static_cast<std::size_t>(value);
    return true;
}

// A query vector; once a pipeline exists its length must match the pipeline's input.
bool read_embedding(const BridgeState& s, PyObject* object, const char* function, std::vector<double>& out) {
    if (!extract_numbers(object, function, "embedding", out)) return false;
    const KorvanePipeline* built = s.bridge.pipeline();
    if (built && out.size() != built->dimension()) {
        raise_value_error("query dimension mismatch: expected " + std::to_string(built->dimension()) + ", got " +
                          std::to_string(out.size()));
        return false;
    }
    return true;
}

// Category queries carry no vector; the pipeline is given a zero one of its dimension.
std::vector<double> no_embedding(const BridgeState& s) {
    const KorvanePipeline* built = s.bridge.pipeline();
    return std::vector<double>(built ? built->dimension() : 0, 0.0);
}

template <class Out>
std::optional<Out> run_query(const BridgeState& s, const PipelineQuery& request, std::span<const double> embedding) {
    auto result = without_gil([&] { return s.bridge.query(request, embedding); });
    if (!result) {
        raise_store_error(result.error());
        return std::nullopt;
    }
    auto* out = std::get_if<Out>(&result.value());
    if (!out) {
        raise_runtime_error("unexpected output type");
        return std::nullopt;
    }
    return std::move(*out);
}

// ---- builds, sync and hybrid search ----

PyObject* bridge_build(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_bridge<true>(self, [&](BridgeState& s) -> PyObject* {
        static constexpr std::array<Param, 1> kParams{keyword("category_key")};
        Args<1> a;
        if (!parse_args("build_pipeline", kParams, args, nargs, kwnames, a)) return nullptr;
        std::string key = "category";
        if (a[0] && !to_string(a[0], "build_pipeline", "category_key", key)) return nullptr;
        auto built = without_gil([&] { return s.runtime->block_on(s.bridge.build_pipeline(std::move(key))); });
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
        if (!PyDict_Check(a[0]))
            return raise_type_error(std::string(name) + "() argument 'config' must be dict, not " + type_name(a[0]));
        json::Value value;
        if (!to_json_value(a[0], value)) {
            if (PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
            return raise_value_error("invalid config dict: " + take_error_text());
        }
        auto config = config::from_value(value);
        if (!config) return raise_value_error("invalid config dict: " + config.error().display());
        auto built = without_gil([&] {
            return s.runtime->block_on(s.bridge.build_pipeline_with_config(std::move(key), std::move(config).value()));
        });
        if (!built) return raise_store_error(built.error());
        Py_RETURN_NONE;
    });
}

PyObject* bridge_sync(PyObject* self, PyObject*) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        auto synced = without_gil([&] { return s.runtime->block_on(s.bridge.sync_projections()); });
        if (!synced) return raise_store_error(synced.error());
        return to_python(*synced);
    });
}

bool set_item(PyObject* dict, const char* key, PyObject* value) {
    if (!value) return false;
    const int rc = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return rc == 0;
}

PyObject* search_result_dict(const vs::SearchResult& result) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "id", to_python(std::string_view(result.id))) ||
        !set_item(dict.get(), "score", PyFloat_FromDouble(result.score)) ||
        !set_item(dict.get(), "metadata", from_json_value(json::Value(result.metadata))))
        return nullptr;
    return dict.release();
}

PyObject* bridge_hybrid_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        static constexpr std::array<Param, 3> kParams{required("embedding"), keyword("final_k"), keyword("recall_k")};
        const char* name = "hybrid_search";
        Args<3> a;
        if (!parse_args(name, kParams, args, nargs, kwnames, a)) return nullptr;
        std::size_t final_k = 5, recall_k = 20;
        if (!read_count(a[1], name, "final_k", final_k) || !read_count(a[2], name, "recall_k", recall_k)) return nullptr;
        std::vector<double> embedding;
        if (!read_embedding(s, a[0], name, embedding)) return nullptr;
        auto found = without_gil(
            [&] { return s.runtime->block_on(s.bridge.hybrid_search(std::move(embedding), final_k, recall_k)); });
        if (!found) return raise_store_error(found.error());
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(found->size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < found->size(); ++i) {
            PyObject* item = search_result_dict((*found)[i]);
            if (!item) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    });
}

// ---- plain accessors (the interpreter lock is kept) ----

PyObject* bridge_config(PyObject* self, PyObject*) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        const KorvanePipeline* built = s.bridge.pipeline();
        if (!built) Py_RETURN_NONE;
        PyObject* dict = from_json_value(config::to_value(built->config()));
        if (dict || PyErr_ExceptionMatches(PyExc_MemoryError)) return dict;
        return raise_value_error("failed to serialize config: " + take_error_text());
    });
}

PyObject* get_projection_kind(PyObject* self, void*) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        const KorvanePipeline* built = s.bridge.pipeline();
        if (!built) Py_RETURN_NONE;
        const auto index = built->projection().family().index();
        return to_python(config::short_name(static_cast<config::ProjectionKind>(index)));
    });
}

Py_ssize_t bridge_len(PyObject* self) {
    PyObject* size = with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        return PyLong_FromSize_t(s.bridge.size());
    });
    if (!size) return -1;
    const Py_ssize_t n = PyLong_AsSsize_t(size);
    Py_DECREF(size);
    return n;
}

PyObject* bridge_repr(PyObject* self) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        return ReprBuilder("VectorStoreBridge").integer("records", s.bridge.size()).build();
    });
}

// Without a pipeline these say so plainly; they do not go through the bridge's query.
const KorvanePipeline* pipeline_or_raise(const BridgeState& s) {
    const KorvanePipeline* built = s.bridge.pipeline();
    if (!built) raise_runtime_error("pipeline not built");
    return built;
}

PyObject* bridge_domain_groups(PyObject* self, PyObject*) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        const KorvanePipeline* built = pipeline_or_raise(s);
        return built ? wrap_list(built->layer().domain_groups()) : nullptr;
    });
}

PyObject* bridge_projection_warnings(PyObject* self, PyObject*) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        const KorvanePipeline* built = pipeline_or_raise(s);
        return built ? wrap_list(built->warnings()) : nullptr;
    });
}

// ---- queries ----

PyObject* bridge_query_nearest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        static constexpr std::array<Param, 2> kParams{required("embedding"), keyword("k")};
        const char* name = "query_nearest";
        Args<2> a;
        if (!parse_args(name, kParams, args, nargs, kwnames, a)) return nullptr;
        std::size_t k = 5;
        if (!read_count(a[1], name, "k", k)) return nullptr;
        std::vector<double> embedding;
        if (!read_embedding(s, a[0], name, embedding)) return nullptr;
        auto out = run_query<pipeline::output::Nearest>(s, pipeline::request::Nearest{k}, embedding);
        return out ? wrap_list(out->results) : nullptr;
    });
}

PyObject* bridge_query_similar(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        static constexpr std::array<Param, 2> kParams{required("embedding"), keyword("min_cosine")};
        const char* name = "query_similar";
        Args<2> a;
        if (!parse_args(name, kParams, args, nargs, kwnames, a)) return nullptr;
        double min_cosine = 0.8;
        if (a[1] && !to_f64(a[1], name, "min_cosine", min_cosine)) return nullptr;
        std::vector<double> embedding;
        if (!read_embedding(s, a[0], name, embedding)) return nullptr;
        auto out = run_query<pipeline::output::SimilarAbove>(s, pipeline::request::SimilarAbove{min_cosine}, embedding);
        return out ? wrap_list(out->results) : nullptr;
    });
}

PyObject* bridge_query_concept_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        static constexpr std::array<Param, 4> kParams{required("source_id"), required("target_id"), keyword("graph_k"),
                                                      Param{"embedding", true, true}};
        const char* name = "query_concept_path";
        Args<4> a;
        if (!parse_args(name, kParams, args, nargs, kwnames, a)) return nullptr;
        pipeline::request::ConceptPath request;
        request.graph_k = 10;
        if (!to_string(a[0], name, "source_id", request.source_id) ||
            !to_string(a[1], name, "target_id", request.target_id) || !read_count(a[2], name, "graph_k", request.graph_k))
            return nullptr;
        std::vector<double> embedding;
        if (!read_embedding(s, a[3], name, embedding)) return nullptr;
        auto out = run_query<pipeline::output::ConceptPath>(s, request, embedding);
        if (!out) return nullptr;
        if (!out->path) Py_RETURN_NONE;
        return wrap(*out->path);
    });
}

PyObject* bridge_query_detect_globs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        static constexpr std::array<Param, 3> kParams{required("embedding"), keyword("k"), keyword("max_k")};
        const char* name = "query_detect_globs";
        Args<3> a;
        if (!parse_args(name, kParams, args, nargs, kwnames, a)) return nullptr;
        pipeline::request::DetectGlobs request;
        request.max_k = 10;
        if (a.given(1)) {
            std::size_t k = 0;
            if (!read_count(a[1], name, "k", k)) return nullptr;
            request.k = k;
        }
        if (!read_count(a[2], name, "max_k", request.max_k)) return nullptr;
        std::vector<double> embedding;
        if (!read_embedding(s, a[0], name, embedding)) return nullptr;
        auto out = run_query<pipeline::output::Globs>(s, request, embedding);
        return out ? wrap_list(out->globs) : nullptr;
    });
}

PyObject* bridge_query_local_manifold(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        static constexpr std::array<Param, 2> kParams{required("embedding"), keyword("neighborhood_k")};
        const char* name = "query_local_manifold";
        Args<2> a;
        if (!parse_args(name, kParams, args, nargs, kwnames, a)) return nullptr;
        pipeline::request::LocalManifold request;
        request.neighborhood_k = 10;
        if (!read_count(a[1], name, "neighborhood_k", request.neighborhood_k)) return nullptr;
        std::vector<double> embedding;
        if (!read_embedding(s, a[0], name, embedding)) return nullptr;
        auto out = run_query<pipeline::output::Manifold>(s, request, embedding);
        return out ? wrap(out->manifold) : nullptr;
    });
}

PyObject* bridge_category_concept_path(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        static constexpr std::array<Param, 2> kParams{required("source_category"), required("target_category")};
        const char* name = "category_concept_path";
        Args<2> a;
        if (!parse_args(name, kParams, args, nargs, kwnames, a)) return nullptr;
        pipeline::request::CategoryConceptPath request;
        if (!to_string(a[0], name, "source_category", request.source_category) ||
            !to_string(a[1], name, "target_category", request.target_category))
            return nullptr;
        auto out = run_query<pipeline::output::CategoryPath>(s, request, no_embedding(s));
        if (!out) return nullptr;
        if (!out->path) Py_RETURN_NONE;
        return wrap(*out->path);
    });
}

PyObject* bridge_category_neighbors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        static constexpr std::array<Param, 2> kParams{required("category"), keyword("k")};
        const char* name = "category_neighbors";
        Args<2> a;
        if (!parse_args(name, kParams, args, nargs, kwnames, a)) return nullptr;
        pipeline::request::CategoryNeighbors request;
        request.k = 5;
        if (!to_string(a[0], name, "category", request.category) || !read_count(a[1], name, "k", request.k))
            return nullptr;
        auto out = run_query<pipeline::output::CategoryNeighbors>(s, request, no_embedding(s));
        return out ? wrap_list(out->neighbors) : nullptr;
    });
}

PyObject* bridge_drill_down(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        static constexpr std::array<Param, 3> kParams{required("category"), required("embedding"), keyword("k")};
        const char* name = "drill_down";
        Args<3> a;
        if (!parse_args(name, kParams, args, nargs, kwnames, a)) return nullptr;
        pipeline::request::DrillDown request;
        request.k = 10;
        if (!to_string(a[0], name, "category", request.category) || !read_count(a[2], name, "k", request.k))
            return nullptr;
        std::vector<double> embedding;
        if (!read_embedding(s, a[1], name, embedding)) return nullptr;
        auto out = run_query<pipeline::output::DrillDown>(s, request, embedding);
        return out ? wrap_list(out->hits) : nullptr;
    });
}

PyObject* bridge_category_stats(PyObject* self, PyObject*) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        auto out = run_query<pipeline::output::CategoryStats>(s, pipeline::request::CategoryStats{}, no_embedding(s));
        if (!out) return nullptr;
        Ref summaries = Ref::steal(wrap_list(out->summaries));
        if (!summaries) return nullptr;
        Ref spheres = Ref::steal(wrap_list(out->inner_spheres));
        if (!spheres) return nullptr;
        return PyTuple_Pack(2, summaries.get(), spheres.get());
    });
}

PyObject* bridge_hierarchical_nearest(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_bridge<false>(self, [&](BridgeState& s) -> PyObject* {
        static constexpr std::array<Param, 2> kParams{required("embedding"), keyword("k")};
        const char* name = "hierarchical_nearest";
        Args<2> a;
        if (!parse_args(name, kParams, args, nargs, kwnames, a)) return nullptr;
        std::size_t k = 5;
        if (!read_count(a[1], name, "k", k)) return nullptr;
        std::vector<double> embedding;
        if (!read_embedding(s, a[0], name, embedding)) return nullptr;
        const KorvanePipeline* built = pipeline_or_raise(s);
        if (!built) return nullptr;
        // Pipeline identifiers on purpose: this search answers in the pipeline's own terms.
        auto results = without_gil([&] { return built->hierarchical_nearest(embedding, k); });
        return wrap_list(results);
    });
}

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
    {"query_nearest", as_method<bridge_query_nearest>(), kFastcall, "query_nearest($self, embedding, *, k=5)\n--\n\n"},
    {"query_similar", as_method<bridge_query_similar>(), kFastcall,
     "query_similar($self, embedding, *, min_cosine=0.8)\n--\n\n"},
    {"query_concept_path", as_method<bridge_query_concept_path>(), kFastcall,
     "query_concept_path($self, source_id, target_id, *, graph_k=10, embedding)\n--\n\n"},
    {"query_detect_globs", as_method<bridge_query_detect_globs>(), kFastcall,
     "query_detect_globs($self, embedding, *, k=None, max_k=10)\n--\n\n"},
    {"query_local_manifold", as_method<bridge_query_local_manifold>(), kFastcall,
     "query_local_manifold($self, embedding, *, neighborhood_k=10)\n--\n\nFit a local manifold around the query "
     "point in the\npipeline's projected space."},
    {"category_concept_path", as_method<bridge_category_concept_path>(), kFastcall,
     "category_concept_path($self, source_category, target_category)\n--\n\nFind the shortest path between two "
     "categories through\nthe category graph."},
    {"category_neighbors", as_method<bridge_category_neighbors>(), kFastcall,
     "category_neighbors($self, category, *, k=5)\n--\n\nk-NN over category centroids starting from `category`."},
    {"drill_down", as_method<bridge_drill_down>(), kFastcall,
     "drill_down($self, category, embedding, *, k=10)\n--\n\nDrill into one category: k-NN within that category "
     "using\nits inner sphere's projection when available."},
    {"category_stats", bridge_category_stats, METH_NOARGS,
     "category_stats($self)\n--\n\nPer-category summaries plus inner-sphere reports."},
    {"hierarchical_nearest", as_method<bridge_hierarchical_nearest>(), kFastcall,
     "hierarchical_nearest($self, embedding, *, k=5)\n--\n\n"},
    {"domain_groups", bridge_domain_groups, METH_NOARGS,
     "domain_groups($self)\n--\n\nCoarse domain groups detected from category geometry."},
    {"projection_warnings", bridge_projection_warnings, METH_NOARGS,
     "projection_warnings($self)\n--\n\nProjection-quality warnings. Empty when EVR is healthy."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kBridgeGetters[] = {
    {"projection_kind", get_projection_kind, nullptr,
     "Short name of the projection family, or None before the\npipeline is built. One of \"pca\", \"kernel_pca\",\n"
     "\"laplacian_eigenmap\", \"umap_sphere\".",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kBridgeSlots[] = {
    {Py_tp_doc, const_cast<char*>("VectorStoreBridge(store, *, batch_size=None, max_records=None)\n--\n\nBridge between "
                                  "an InMemoryStore and the Korvane pipeline.\n\nPulls vectors from the store, fits a "
                                  "projection, and exposes the\nfull Korvane query surface (nearest, concept path, "
                                  "globs, category\nenrichment, hierarchical routing, hybrid search).")},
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

bool add_vector_store_types(PyObject* module) {
    return (g_store_type = add_type(module, kStoreSpec)) != nullptr &&
           (g_bridge_type = add_type(module, kBridgeSpec)) != nullptr;
}

}  // namespace korvane::py
