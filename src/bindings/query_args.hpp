// The arguments the query methods of Pipeline and VectorStoreBridge share, read into their
// requests with the one set of defaults both classes document. Each reader takes the argument
// objects as parsed (nullptr when absent, which keeps the default) and returns false with the
// Python exception set.
#pragma once

#include "bindings/pyutil/ref.hpp"

#include <cstddef>

#include "pipeline/query.hpp"

namespace korvane::py {

// An unsigned count; absent keeps `out`.
bool read_count(PyObject* object, const char* function, const char* arg, std::size_t& out);

// k = 5.
bool read_request(const char* function, PyObject* k, pipeline::request::Nearest& out);
// min_cosine = 0.8.
bool read_request(const char* function, PyObject* min_cosine, pipeline::request::SimilarAbove& out);
// graph_k = 10.
bool read_request(const char* function, PyObject* source_id, PyObject* target_id, PyObject* graph_k,
                  pipeline::request::ConceptPath& out);
// k absent or None: chosen by silhouette; max_k = 10.
bool read_request(const char* function, PyObject* k, PyObject* max_k, pipeline::request::DetectGlobs& out);
// neighborhood_k = 10.
bool read_request(const char* function, PyObject* neighborhood_k, pipeline::request::LocalManifold& out);
bool read_request(const char* function, PyObject* source_category, PyObject* target_category,
                  pipeline::request::CategoryConceptPath& out);
// k = 5.
bool read_request(const char* function, PyObject* category, PyObject* k, pipeline::request::CategoryNeighbors& out);
// k = 10.
bool read_request(const char* function, PyObject* category, PyObject* k, pipeline::request::DrillDown& out);

// Refuses, naming the argument, a request that would give no meaningful answer or not finish over
// `items` items.
bool check_bounds(const char* function, const pipeline::PipelineQuery& request, std::size_t items);

}  // namespace korvane::py
