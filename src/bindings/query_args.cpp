#include "bindings/query_args.hpp"

#include <cstdint>

#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"

namespace korvane::py {

namespace request = pipeline::request;

bool read_count(PyObject* object, const char* function, const char* arg, std::size_t& out) {
    if (!object) return true;  // absent: keep the default
    std::uint64_t value = 0;
    if (!to_u64(object, function, arg, value)) return false;
    out = static_cast<std::size_t>(value);
    return true;
}

bool read_request(const char* function, PyObject* k, request::Nearest& out) {
    out.k = 5;
    return read_count(k, function, "k", out.k);
}

bool read_request(const char* function, PyObject* min_cosine, request::SimilarAbove& out) {
    out.min_cosine = 0.8;
    return !min_cosine || to_f64(min_cosine, function, "min_cosine", out.min_cosine);
}

bool read_request(const char* function, PyObject* source_id, PyObject* target_id, PyObject* graph_k,
                  request::ConceptPath& out) {
    out.graph_k = 10;
    return to_string(source_id, function, "source_id", out.source_id) &&
           to_string(target_id, function, "target_id", out.target_id) &&
           read_count(graph_k, function, "graph_k", out.graph_k);
}

bool read_request(const char* function, PyObject* k, PyObject* max_k, request::DetectGlobs& out) {
    out.max_k = 10;
    out.k.reset();
    if (k && k != Py_None) {
        std::size_t value = 0;
        if (!read_count(k, function, "k", value)) return false;
        out.k = value;
    }
    return read_count(max_k, function, "max_k", out.max_k);
}

bool read_request(const char* function, PyObject* neighborhood_k, request::LocalManifold& out) {
    out.neighborhood_k = 10;
    return read_count(neighborhood_k, function, "neighborhood_k", out.neighborhood_k);
}

bool read_request(const char* function, PyObject* source_category, PyObject* target_category,
                  request::CategoryConceptPath& out) {
    return to_string(source_category, function, "source_category", out.source_category) &&
           to_string(target_category, function, "target_category", out.target_category);
}

bool read_request(const char* function, PyObject* category, PyObject* k, request::CategoryNeighbors& out) {
    out.k = 5;
    return to_string(category, function, "category", out.category) && read_count(k, function, "k", out.k);
}

bool read_request(const char* function, PyObject* category, PyObject* k, request::DrillDown& out) {
    out.k = 10;
    return to_string(category, function, "category", out.category) && read_count(k, function, "k", out.k);
}

bool check_bounds(const char* function, const pipeline::PipelineQuery& request, std::size_t items) {
    auto bad = pipeline::check_query_bounds(request, items);
    if (!bad) return true;
    raise_value_error(std::string(function) + "() " + *bad);
    return false;
}

}  // namespace korvane::py
