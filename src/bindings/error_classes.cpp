/*
 * Creates the korvane.errors exception classes at module setup and turns core pipeline and
 * vector-store failures into instances of them. add_error_classes fills the file-level class
 * pointers, so every raise function relies on it having run first; until then those pointers are
 * null. Each raise builds the exception object itself, sets string attributes such as `argument`
 * or `kind` on it, sets it as the current error and returns nullptr, so a caller can return the
 * result directly. Pipeline errors choose their kind string, and store errors their subclass, by
 * the variant's index.
 */
#include "bindings/error_classes.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>

#include "bindings/python_store.hpp"
#include "bindings/pyutil/errors.hpp"

namespace korvane::py {
namespace {

// Class objects created by add_error_classes; each stays null until its class has been made.
PyObject* g_base = nullptr;
PyObject* g_invalid_argument = nullptr;
PyObject* g_pipeline_error = nullptr;
PyObject* g_store_error = nullptr;

// Kinds in the order of the core variants, so a variant's index picks its entry.
constexpr std::array<const char*, std::variant_size_v<pipeline::PipelineError>> kPipelineKinds{
    "length_mismatch",  "too_few_embeddings",   "projection_fit",           "unknown_category", "unknown_id",
    "no_successful_trials", "invalid_search_space", "query_dimension_mismatch", "unusable_config"};

// One VectorStoreError subclass: its Python class name, the `kind` attribute it carries, and its
// docstring.
struct StoreClass {
    const char* name;
    const char* kind;
    const char* doc;
};

// Sized from the store variant, and error.index() picks an entry, so the entries must stay in the
// variant's order, as kPipelineKinds does.
constexpr std::array<StoreClass, std::variant_size_v<vector_store::VectorStoreError>> kStoreClasses{{
    {"ConnectionFailed", "connection_failed", "The store could not be reached."},
    {"CollectionNotFound", "collection_not_found", "The store holds no collection of that name."},
    {"DimensionMismatch", "dimension_mismatch", "A vector's length differs from the store's dimension."},
    {"RecordNotFound", "record_not_found", "The store holds no record with that identifier."},
    {"BackendError", "backend", "The store failed in a way the contract has no name for."},
    {"SerializationError", "serialization", "A record or payload could not be encoded or decoded."},
    {"InvalidConfig", "invalid_config", "The store's records or settings cannot be used as asked."},
    {"PipelineNotBuilt", "pipeline_not_built", "The bridge has no pipeline yet: build one first."},
    {"InsufficientData", "insufficient_data", "The store holds too few usable records to build from."},
    {"RateLimited", "rate_limited", "The store refused the call for now."},
    {"ResponseTooLarge", "response_too_large", "A store's answer was larger than the bridge accepts."},
}};
// Parallel to kStoreClasses: slot i holds the class built from entry i.
std::array<PyObject*, kStoreClasses.size()> g_store_classes{};

// The dotted name makes the class's __module__ korvane.errors, so reprs and tracebacks show that
// path.
PyObject* new_class(const char* name, const char* doc, PyObject* bases) {
    const std::string qualified = std::string("korvane.errors.") + name;
    return PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
}

// Raises `type(message)` with the given string attributes set (a null value sets None).
PyObject* raise_with(PyObject* type, std::string_view message,
                     std::initializer_list<std::pair<const char*, const char*>> attributes) {
    // A failure here or in the call below leaves Python's own error set, so returning nullptr
    // still reports it.
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!text) return nullptr;
    // The instance is built here, not by PyErr_SetString, so the attributes can be set on it
    // before it is raised.
    Ref error = Ref::steal(PyObject_CallOneArg(type, text.get()));
    if (!error) return nullptr;
    for (const auto& [key, value] : attributes) {
        // A null attribute value becomes None.
        Ref object = value ? Ref::steal(PyUnicode_FromString(value)) : Ref::borrow(Py_None);
        if (!object || PyObject_SetAttrString(error.get(), key, object.get()) < 0) return nullptr;
    }
    // Given an instance of `type`, PyErr_SetObject raises that instance itself with its attributes
    // intact.
    PyErr_SetObject(type, error.get());
    return nullptr;
}

}  // namespace

// Builds the classes base-first, since each one's bases must already exist: KorvaneError, then the
// three direct classes, then one VectorStoreError subclass per store kind. Each is also put in the
// dict under its bare name. Returns false with a Python error set on the first failure.
bool add_error_classes(PyObject* module) {
    Ref errors = Ref::steal(PyDict_New());
    if (!errors) return false;
    // Stores the new class in its global slot and records it in the dict; a null class stops
    // before the insert.
    const auto add = [&](const char* name, PyObject*& slot, const char* doc, PyObject* bases) {
        slot = new_class(name, doc, bases);
        return slot && PyDict_SetItemString(errors.get(), name, slot) == 0;
    };
    if (!add("KorvaneError", g_base, "Base of the errors korvane raises by class.", PyExc_Exception)) return false;
    // Two bases give InvalidArgument and PipelineError ValueError ancestry, and VectorStoreError
    // RuntimeError ancestry, besides KorvaneError.
    Ref value_bases = Ref::steal(PyTuple_Pack(2, g_base, PyExc_ValueError));
    Ref runtime_bases = Ref::steal(PyTuple_Pack(2, g_base, PyExc_RuntimeError));
    if (!value_bases || !runtime_bases) return false;
    if (!add("InvalidArgument", g_invalid_argument,
             "An argument korvane refuses; `argument` names it (None when the fault is not one argument's).",
             value_bases.get()) ||
        !add("PipelineError", g_pipeline_error,
             "A pipeline failed to build or to answer; `kind` names the failure (for example \"unknown_id\").",
             value_bases.get()) ||
        !add("VectorStoreError", g_store_error,
             "A vector store or the bridge over it failed; `kind` names the failure, and each kind has its "
             "subclass of the same name as the korvane.stores.errors class a store raises.",
             runtime_bases.get()))
        return false;
    for (std::size_t i = 0; i < kStoreClasses.size(); ++i)
        if (!add(kStoreClasses[i].name, g_store_classes[i], kStoreClasses[i].doc, g_store_error)) return false;
    return PyModule_AddObjectRef(module, "_errors", errors.get()) == 0;
}

// A null `argument` sets the attribute to None.
PyObject* raise_invalid_argument(const char* argument, std::string_view message) {
    return raise_with(g_invalid_argument, message, {{"argument", argument}});
}

PyObject* raise_pipeline_error(const pipeline::PipelineError& error) {
    return raise_with(g_pipeline_error, pipeline::display(error), {{"kind", kPipelineKinds[error.index()]}});
}

PyObject* raise_store_error(const vector_store::VectorStoreError& error) {
    // When restore_store_interrupt returns true, the store error is dropped and nullptr is
    // returned with the error that call left set.
    if (restore_store_interrupt()) return nullptr;
    // Only an InvalidConfig marked as caused by the caller's arguments becomes InvalidArgument,
    // with `argument` None.
    if (const auto* invalid = std::get_if<vector_store::InvalidConfig>(&error); invalid && invalid->from_arguments)
        return raise_invalid_argument(nullptr, vector_store::display(error));
    const StoreClass& entry = kStoreClasses[error.index()];
    return raise_with(g_store_classes[error.index()], vector_store::display(error), {{"kind", entry.kind}});
}

}  // namespace korvane::py
