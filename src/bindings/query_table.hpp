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
#include "bindings/attributes.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/query.hpp"
#include "common/number_format.hpp"
#include "pipeline/result_json.hpp"

namespace korvane::py::queries {

// One query method of one class: its Python name and parameters. The parameter named by the
// host's vector name, if any, is the query vector; an optional one stands for the zero vector
// when absent or None, as does a method without one.
struct Method {
    const char* name;
    std::span<const Param> params;
    const char* doc = nullptr;  // the docstring's text after the signature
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
        return to_list(items);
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
    Ref summaries = Ref::steal(to_list(out.summaries));
    if (!summaries) return nullptr;
    Ref spheres = Ref::steal(to_list(out.inner_spheres));
    if (!spheres) return nullptr;
    return PyTuple_Pack(2, summaries.get(), spheres.get());
}

// ---- the query kinds ---------------------------------------------------------------------------
// `fields` are the request's members read from the arguments of the same names, in this order;
// the request record's own defaults are the methods' defaults. `result` picks what the method
// returns.

namespace request = pipeline::request;
namespace output = pipeline::output;

template <class R, class V>
struct Field {
    const char* name;
    V R::*member;
};

struct Nearest {
    using Request = request::Nearest;
    using Output = output::Nearest;
    static constexpr std::tuple fields{Field{"k", &Request::k}};
    static const auto& result(const Output& o) { return o.results; }
};

struct SimilarAbove {
    using Request = request::SimilarAbove;
    using Output = output::SimilarAbove;
    static constexpr std::tuple fields{Field{"min_cosine", &Request::min_cosine}};
    static const auto& result(const Output& o) { return o.results; }
};

struct ConceptPath {
    using Request = request::ConceptPath;
    using Output = output::ConceptPath;
    static constexpr std::tuple fields{Field{"source_id", &Request::source_id}, Field{"target_id", &Request::target_id},
                                       Field{"graph_k", &Request::graph_k}};
    static const auto& result(const Output& o) { return o.path; }
};

struct DetectGlobs {
    using Request = request::DetectGlobs;
    using Output = output::Globs;
    static constexpr std::tuple fields{Field{"k", &Request::k}, Field{"max_k", &Request::max_k}};
    static const auto& result(const Output& o) { return o.globs; }
};

struct LocalManifold {
    using Request = request::LocalManifold;
    using Output = output::Manifold;
    static constexpr std::tuple fields{Field{"neighborhood_k", &Request::neighborhood_k}};
    static const auto& result(const Output& o) { return o.manifold; }
};

struct CategoryConceptPath {
    using Request = request::CategoryConceptPath;
    using Output = output::CategoryPath;
    static constexpr std::tuple fields{Field{"source_category", &Request::source_category},
                                       Field{"target_category", &Request::target_category}};
    static const auto& result(const Output& o) { return o.path; }
};

struct CategoryNeighbors {
    using Request = request::CategoryNeighbors;
    using Output = output::CategoryNeighbors;
    static constexpr std::tuple fields{Field{"category", &Request::category}, Field{"k", &Request::k}};
    static const auto& result(const Output& o) { return o.neighbors; }
};

struct DrillDown {
    using Request = request::DrillDown;
    using Output = output::DrillDown;
    static constexpr std::tuple fields{Field{"category", &Request::category}, Field{"k", &Request::k}};
    static const auto& result(const Output& o) { return o.hits; }
};

struct CategoryStats {
    using Request = request::CategoryStats;
    using Output = output::CategoryStats;
    static constexpr std::tuple<> fields{};
    static const auto& result(const Output& o) { return o; }
};

// Not one of the pipeline's query requests: it asks the built pipeline directly, with a nearest
// request's count.
struct HierarchicalNearest {
    using Request = request::Nearest;
    static constexpr std::tuple fields{Field{"k", &Request::k}};
};

// ---- reading requests and writing signatures, field by field ------------------------------------
// An absent argument keeps the request's default.

inline bool read_field(const char* fn, const char* name, PyObject* object, std::size_t& out) {
    return read_count(object, fn, name, out);
}
inline bool read_field(const char* fn, const char* name, PyObject* object, double& out) {
    return !object || to_f64(object, fn, name, out);
}
inline bool read_field(const char* fn, const char* name, PyObject* object, std::string& out) {
    return !object || to_string(object, fn, name, out);
}
// None stands for "not given" here.
inline bool read_field(const char* fn, const char* name, PyObject* object, std::optional<std::size_t>& out) {
    if (!object || object == Py_None) return true;
    std::size_t value = 0;
    if (!read_count(object, fn, name, value)) return false;
    out = value;
    return true;
}

template <class Kind>
bool read_request(const char* fn, const Named& a, typename Kind::Request& out) {
    return std::apply([&](const auto&... f) { return (read_field(fn, f.name, a(f.name), out.*f.member) && ...); },
                      Kind::fields);
}

inline std::string default_text(std::size_t v) { return std::to_string(v); }
inline std::string default_text(double v) { return format_display(v); }
inline std::string default_text(const std::optional<std::size_t>& v) { return v ? std::to_string(*v) : "None"; }
inline std::string default_text(const std::string& v) { return '"' + v + '"'; }

// The default an optional parameter shows: its request field's, or None for one that is not a
// field (the query vector, which is the zero vector when absent).
template <class Kind>
std::string default_of(const char* name) {
    std::string text = "None";
    const typename Kind::Request defaults{};
    std::apply(
        [&](const auto&... f) {
            ((std::strcmp(f.name, name) == 0 ? (void)(text = default_text(defaults.*f.member)) : (void)0), ...);
        },
        Kind::fields);
    return text;
}

// The first line of the method's __doc__, as CPython reads a text signature.
template <class Kind>
std::string signature(const Method& m) {
    std::string text = std::string(m.name) + "($self";
    bool keywords = false;
    for (const Param& p : m.params) {
        text += ", ";
        if (p.keyword_only && !keywords) {
            text += "*, ";
            keywords = true;
        }
        text += p.name;
        if (!p.required) text += "=" + default_of<Kind>(p.name);
    }
    return text + ")";
}

// The method's whole doc string: the signature, then the row's own text.
template <class Kind, const Method& M>
const char* doc() {
    static const std::string text = signature<Kind>(M) + "\n--\n\n" + (M.doc ? M.doc : "");
    return text.c_str();
}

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
        if (!read_request<Kind>(m.name, a, request)) return nullptr;
        if constexpr (std::is_same_v<Kind, HierarchicalNearest>) {
            std::vector<double> vector;
            if (!read_vector<Host>(s, a, m.name, vector)) return nullptr;
            const pipeline::KorvanePipeline* built = Host::built(s);
            if (!built) return nullptr;
            return to_list(without_gil([&] { return built->hierarchical_nearest(vector, request.k); }));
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

// The method-table entries of a row.
template <class Host, class Kind, const Method& M, bool Json = false>
PyMethodDef entry() {
    return {M.name, as_method<method<Host, Kind, M, Json>>(), kFastcall, doc<Kind, M>()};
}
template <class Host, class Kind, const Method& M>
PyMethodDef entry_noargs() {
    return {M.name, method_noargs<Host, Kind, M>, METH_NOARGS, doc<Kind, M>()};
}

}  // namespace korvane::py::queries
