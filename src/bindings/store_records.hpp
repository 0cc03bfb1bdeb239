// Store records, search hits and payload updates to and from Python dicts, shared by the
// in-memory store's methods and by stores written in Python.
#pragma once

#include "bindings/pyutil/ref.hpp"

#include <string>

#include "vector_store/types.hpp"

namespace korvane::py {

// A dict with str keys whose values convert to JSON values; nested objects come out with sorted
// keys, the top level keeps the dict's order. `what` names the argument in the ValueError
// raised for a non-dict ("'metadata' must be a dict").
bool read_metadata(PyObject* object, const char* function, const char* what, vector_store::Metadata& out);

// {"id": str, "vector": numbers, "metadata": dict (optional)}; other keys are ignored.
bool read_record(PyObject* object, const char* function, vector_store::VectorRecord& out);

// {"id": str, "score": number, "metadata": dict (optional), "vector": numbers or None (optional)}.
bool read_search_hit(PyObject* object, const char* function, vector_store::SearchResult& out);

// {"id": str, "payload": dict}.
bool read_payload_update(PyObject* object, const char* function, vector_store::PayloadUpdate& out);

PyObject* metadata_dict(const vector_store::Metadata& metadata);
// {"id", "vector", "metadata"}.
PyObject* record_dict(const vector_store::VectorRecord& record);
// {"id", "score", "metadata"}, then "vector" when asked for and present.
PyObject* search_result_dict(const vector_store::SearchResult& result, bool with_vector);
// {"id", "payload"}.
PyObject* payload_update_dict(const vector_store::PayloadUpdate& update);

}  // namespace korvane::py
