/*
 * Converts between Python dicts and the vector store's records, search hits and payload updates.
 * Each reader takes a dict, fetches required keys through required_item (a ValueError names any
 * missing key) and converts ids, numbers and metadata with the shared converters. On failure a
 * reader returns false with a Python exception set. Each writer fills a fresh dict through
 * set_item, which takes over each new value, and returns a new reference or nullptr. Metadata
 * passes through json::Value both ways, and nested objects get their keys sorted on the way in.
 */
#include "bindings/store_records.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "bindings/embedding_args.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/errors.hpp"
#include "bindings/pyutil/json_convert.hpp"

namespace korvane::py {
namespace {

namespace vs = vector_store;

// Nested objects come out with sorted keys; the top level keeps the caller's order.
void sort_nested_objects(json::Value& value) {
    // Arrays are walked only so that objects inside them get sorted too; scalars are left alone.
    if (auto* items = value.as_array()) {
        for (auto& item : *items) sort_nested_objects(item);
    } else if (auto* members = value.as_object()) {
        // The stable sort keeps members with equal keys in their first order; {"b": 1, "a": 2}
        // becomes {"a": 2, "b": 1}.
        std::stable_sort(members->begin(), members->end(),
                         [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
        for (auto& member : *members) sort_nested_objects(member.value);
    }
}

// The value under `key`, or nullptr without an exception when absent.
Ref dict_item(PyObject* dict, const char* key, bool& failed) {
    PyObject* value = nullptr;
    // The lookup returns -1 on error, 0 when the key is absent (value stays null) and 1 with a new
    // reference, so stealing it is always balanced and an absent key gives an empty Ref with
    // `failed` false.
    failed = PyDict_GetItemStringRef(dict, key, &value) < 0;
    return Ref::steal(value);
}

// The required value under `key`; a ValueError "{noun} missing '{key}'" when absent.
Ref required_item(PyObject* dict, const char* key, const char* noun) {
    bool failed = false;
    Ref value = dict_item(dict, key, failed);
    // When `failed` is set an exception is already pending, so the empty Ref alone tells callers
    // to stop.
    if (!failed && !value) raise_value_error(std::string(noun) + " missing '" + key + "'");
    return value;
}

// Consumes `value`: a null value means its constructor failed with an exception set, and the dict
// is left untouched.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    if (!value) return false;
    const int rc = PyDict_SetItemString(dict, key, value);
    // The dict holds its own reference, so ours is dropped whether or not the insert succeeded.
    Py_DECREF(value);
    return rc == 0;
}

PyObject* vector_list(const std::vector<double>& vector) {
    return list_of(vector, [](double x) { return PyFloat_FromDouble(x); });
}

}  // namespace

bool read_metadata(PyObject* object, const char* function, const char* what, vs::Metadata& out) {
    if (!PyDict_Check(object)) {
        raise_value_error(std::string(what) + " must be a dict");
        return false;
    }
    Ref items = Ref::steal(PyDict_Items(object));  // a snapshot, safe against callbacks
    if (!items) return false;
    // PyDict_Items always yields a list of 2-tuples, so the unchecked macros below are fine here.
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        std::string name;
        if (!to_string(key, function, "metadata key", name)) return false;
        json::Value value;
        if (!to_json_value(PyTuple_GET_ITEM(pair, 1), value)) {
            // Out of memory passes through unchanged; any other conversion error becomes a
            // ValueError that keeps the original text.
            if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
            raise_value_error("metadata value error: " + take_error_text());
            return false;
        }
        sort_nested_objects(value);
        vs::set_entry(out, std::move(name), std::move(value));
    }
    return true;
}

bool read_record(PyObject* object, const char* function, vs::VectorRecord& out) {
    if (!PyDict_Check(object)) {
        raise_type_error(std::string(function) + "() argument 'records' must be a list of dict, found " +
                         type_name(object));
        return false;
    }
    Ref id = required_item(object, "id", "record");
    if (!id || !to_string(id.get(), function, "id", out.id)) return false;
    Ref vector = required_item(object, "vector", "record");
    if (!vector || !extract_numbers(vector.get(), function, "vector", out.vector)) return false;
    bool failed = false;
    Ref metadata = dict_item(object, "metadata", failed);
    if (failed) return false;
    // An absent "metadata" leaves out.metadata as the caller passed it.
    return !metadata || read_metadata(metadata.get(), function, "'metadata'", out.metadata);
}

bool read_search_hit(PyObject* object, const char* function, vs::SearchResult& out) {
    Ref id = required_item(object, "id", "hit");
    if (!id || !to_string(id.get(), function, "id", out.id)) return false;
    Ref score = required_item(object, "score", "hit");
    if (!score || !to_f64(score.get(), function, "score", out.score)) return false;
    bool failed = false;
    Ref metadata = dict_item(object, "metadata", failed);
    if (failed || (metadata && !read_metadata(metadata.get(), function, "'metadata'", out.metadata))) return false;
    Ref vector = dict_item(object, "vector", failed);
    if (failed) return false;
    // A "vector" of None counts as absent, so out.vector stays empty.
    if (vector && vector.get() != Py_None) {
        // The optional is engaged before conversion so the numbers land inside it.
        out.vector.emplace();
        if (!extract_numbers(vector.get(), function, "vector", *out.vector)) return false;
    }
    return true;
}

bool read_payload_update(PyObject* object, const char* function, vs::PayloadUpdate& out) {
    if (!PyDict_Check(object)) {
        raise_type_error(std::string(function) + "() argument 'updates' must be a list of dict, found " +
                         type_name(object));
        return false;
    }
    Ref id = required_item(object, "id", "update");
    if (!id || !to_string(id.get(), function, "id", out.id)) return false;
    Ref payload = required_item(object, "payload", "update");
    return payload && read_metadata(payload.get(), function, "'payload'", out.payload);
}

PyObject* metadata_dict(const vs::Metadata& metadata) { return from_json_value(json::Value(metadata)); }

PyObject* record_dict(const vs::VectorRecord& record) {
    Ref dict = Ref::steal(PyDict_New());
    // The chain stops at the first failure and the Ref frees the partly filled dict.
    if (!dict || !set_item(dict.get(), "id", to_python(std::string_view(record.id))) ||
        !set_item(dict.get(), "vector", vector_list(record.vector)) ||
        !set_item(dict.get(), "metadata", metadata_dict(record.metadata)))
        return nullptr;
    return dict.release();
}

PyObject* search_result_dict(const vs::SearchResult& result, bool with_vector) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "id", to_python(std::string_view(result.id))) ||
        !set_item(dict.get(), "score", PyFloat_FromDouble(result.score)) ||
        !set_item(dict.get(), "metadata", metadata_dict(result.metadata)))
        return nullptr;
    // The vector is added only when asked for and present, after the three fixed keys.
    if (with_vector && result.vector && !set_item(dict.get(), "vector", vector_list(*result.vector))) return nullptr;
    return dict.release();
}

PyObject* payload_update_dict(const vs::PayloadUpdate& update) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "id", to_python(std::string_view(update.id))) ||
        !set_item(dict.get(), "payload", metadata_dict(update.payload)))
        return nullptr;
    return dict.release();
}

}  // namespace korvane::py
