// The query methods Pipeline and VectorStoreBridge share, written once. Each class declares its
// methods as rows (name and parameters, which differ between the two classes); each query kind
// below says how its request is read and its output converted; a class's `Host` says how the
// request is run and how its failures are raised.
#pragma once

#include "bindings/pyutil/ref.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bindings/embedding_args.hpp"
#include "bindings/pyutil/args.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "bindings/pyutil/gil.hpp"
#include "bindings/query_args.hpp"
#include "bindings/wrap.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/query.hpp"
#include "pipeline/result_json.hpp"

namespace korvane::py::queries {

// One query method of one class: its Python name and parameters. The parameter named by the
// host's vector name, if any, is the query vector; an optional one stands for the zero vector
// when absent or None, as does a method without one.
struct Method {
    const char* name;
    std::span<const Param> params;
};

// The parsed arguments of a method, looked up by parameter name (nullptr when absent or when
// the method has no such parameter).
class Named {
public:
    Named(std::span<const Param> params, PyObject* const* values) : params_(params), values_(values) {}
    PyObject* operator()(const char* name) const {
        for (std::size_t i = 0; i < params_.size(); ++i)
            if (std::strcmp(params_[i].name, name) == 0) return values_[i];
        return nullptr;
    }
    const Param* param(const char* name) const {
        for (const Param& p : params_)
            if (std::strcmp(p.name, name) == 0) return &p;
        return nullptr;
    }

private:
    std::span<const Param> params_;
    PyObject* const* values_;
};

// ---- result conversion: Python objects, or the JSON text of the same records ----------------

template <bool Json, class T>
PyObject* result_out(const T& value);
template <bool Json, class T>
PyObject* result_out(const std::optional<T>& value);
template <bool Json, class T>
PyObject* result_out(const std::vector<T>& items);

template <bool Json, class T>
PyObject* result_out(const std::optional<T>& value) {
    if (!value) {
        if constexpr (Json) return to_python(std::string_view("null"));
        Py_RETURN_NONE;
    }
    return result_out<Json>(*value);
}

template <bool Json, class T>
PyObject* result_out(const std::vector<T>& items) {
    if constexpr (Json) {
        std::string out = "[";
        for (const auto& item : items) {
            if (out.size() > 1) out.push_back(',');
            out += pipeline::to_json(item);
        }
        out.push_back(']');
        return to_python(std::string_view(out));
    } else {
        return wrap_list(items);
    }
}

template <bool Json, class T>
PyObject* result_out(const T& value) {
    if constexpr (Json)
        return to_python(std::string_view(pipeline::to_json(value)));
    else
        return wrap(value);
}

template <bool Json>
inline PyObject* result_out(const pipeline::output::CategoryStats& out) {
    static_assert(!Json, "category statistics have no JSON form");
    Ref summaries = Ref::steal(wrap_list(out.summaries));
    if (!summaries) return nullptr;
    Ref spheres = Ref::steal(wrap_list(out.inner_spheres));
    if (!spheres) return nullptr;
    return PyTuple_Pack(2, summaries.get(), spheres.get());
}

// ---- the query kinds ---------------------------------------------------------------------------
// `read` fills the request from the named arguments; `result` picks what the method returns.

namespace request = pipeline::request;
namespace output = pipeline::output;

struct Nearest {
    using Request = request::Nearest;
    using Output = output::Nearest;
    static bool read(const char* fn, const Named& a, Request& r) { return read_request(fn, a("k"), r); }
    static const auto& result(const Output& o) { return o.results; }
};

struct SimilarAbove {
    using Request = request::SimilarAbove;
    using Output = output::SimilarAbove;
    static bool read(const char* fn, const Named& a, Request& r) { return read_request(fn, a("min_cosine"), r); }
    static const auto& result(const Output& o) { return o.results; }
};

struct ConceptPath {
    using Request = request::ConceptPath;
    using Output = output::ConceptPath;
    static bool read(const char* fn, const Named& a, Request& r) {
        return read_request(fn, a("source_id"), a("target_id"), a("graph_k"), r);
    }
    static const auto& result(const Output& o) { return o.path; }
};

struct DetectGlobs {
    using Request = request::DetectGlobs;
    using Output = output::Globs;
    static bool read(const char* fn, const Named& a, Request& r) { return read_request(fn, a("k"), a("max_k"), r); }
    static const auto& result(const Output& o) { return o.globs; }
};

struct LocalManifold {
    using Request = request::LocalManifold;
    using Output = output::Manifold;
    static bool read(const char* fn, const Named& a, Request& r) { return read_request(fn, a("neighborhood_k"), r); }
    static const auto& result(const Output& o) { return o.manifold; }
};

struct CategoryConceptPath {
    using Request = request::CategoryConceptPath;
    using Output = output::CategoryPath;
    static bool read(const char* fn, const Named& a, Request& r) {
        return read_request(fn, a("source_category"), a("target_category"), r);
    }
    static const auto& result(const Output& o) { return o.path; }
};

struct CategoryNeighbors {
    using Request = request::CategoryNeighbors;
    using Output = output::CategoryNeighbors;
    static bool read(const char* fn, const Named& a, Request& r) { return read_request(fn, a("category"), a("k"), r); }
    static const auto& result(const Output& o) { return o.neighbors; }
};

struct DrillDown {
    using Request = request::DrillDown;
    using Output = output::DrillDown;
    static bool read(const char* fn, const Named& a, Request& r) { return read_request(fn, a("category"), a("k"), r); }
    static const auto& result(const Output& o) { return o.hits; }
};

struct CategoryStats {
    using Request = request::CategoryStats;
    using Output = output::CategoryStats;
    static bool read(const char*, const Named&, Request&) { return true; }
    static const auto& result(const Output& o) { return o; }
};

// Not one of the pipeline's query requests: it asks the built pipeline directly.
struct HierarchicalNearest {
    struct Request {
        std::size_t k = 5;
    };
    static bool read(const char* fn, const Named& a, Request& r) { return read_count(a("k"), fn, "k", r.k); }
};

// ---- the method bodies ----------------------------------------------------------------------
// A Host supplies:
//   static constexpr const char* kVector;              the name of the query-vector parameter
//   template <class F> static PyObject* enter(PyObject* self, F&& body);  body(const State&)
//   static std::optional<std::size_t> dimension(const State&);  nullopt: the vector is not checked
//   static std::optional<std::size_t> items(const State&);      nullopt: bounds are not checked
//   static std::optional<pipeline::KorvaneOutput> query(const State&, const PipelineQuery&,
//                                                       std::span<const double>);  (raises)
//   static const pipeline::KorvanePipeline* built(const State&);                    (raises)
//   static PyObject* unexpected_output();

template <class Host, class State>
bool read_vector(const State& s, const Named& a, const char* fn, std::vector<double>& out) {
    const Param* param = a.param(Host::kVector);
    PyObject* object = a(Host::kVector);
    const auto dim = Host::dimension(s);
    if (!param || (!param->required && (!object || object == Py_None))) {
        out.assign(dim.value_or(0), 0.0);
        return true;
    }
    if (!extract_embedding(object, fn, Host::kVector, out)) return false;
    if (dim && out.size() != *dim) {
        raise_value_error("query dimension mismatch: expected " + std::to_string(*dim) + ", got " +
                          std::to_string(out.size()));
        return false;
    }
    return true;
}

template <class Host, class Kind, bool Json>
PyObject* run(PyObject* self, const Method& m, PyObject* const* values) {
    return Host::enter(self, [&](const auto& s) -> PyObject* {
        const Named a(m.params, values);
        typename Kind::Request request;
        if (!Kind::read(m.name, a, request)) return nullptr;
        if constexpr (std::is_same_v<Kind, HierarchicalNearest>) {
            std::vector<double> vector;
            if (!read_vector<Host>(s, a, m.name, vector)) return nullptr;
            const pipeline::KorvanePipeline* built = Host::built(s);
            if (!built) return nullptr;
            return wrap_list(without_gil([&] { return built->hierarchical_nearest(vector, request.k); }));
        } else {
            const pipeline::PipelineQuery query{std::move(request)};
            if (const auto items = Host::items(s); items && !check_bounds(m.name, query, *items)) return nullptr;
            std::vector<double> vector;
            if (!read_vector<Host>(s, a, m.name, vector)) return nullptr;
            auto result = Host::query(s, query, vector);
            if (!result) return nullptr;
            const auto* out = std::get_if<typename Kind::Output>(&*result);
            if (!out) return Host::unexpected_output();
            return result_out<Json>(Kind::result(*out));
        }
    });
}

// The entry point of one row: `M` is the row, a constant of static storage.
template <class Host, class Kind, const Method& M, bool Json = false>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static_assert(M.params.size() <= 8);
    std::array<PyObject*, 8> values{};
    if (!parse_args(M.name, M.params, args, nargs, kwnames, values.data())) return nullptr;
    return run<Host, Kind, Json>(self, M, values.data());
}

// The same for a row without parameters (METH_NOARGS).
template <class Host, class Kind, const Method& M>
PyObject* method_noargs(PyObject* self, PyObject*) {
    return run<Host, Kind, false>(self, M, nullptr);
}

}  // namespace korvane::py::queries
