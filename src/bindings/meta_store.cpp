/*
 * Exposes the default meta-training record store to Python as two module functions. Each one
 * parses its arguments, does the store work with the interpreter lock released, and turns a failed
 * result into ValueError carrying the error's display text. On success each converts the result
 * back to Python. load_default_store returns the records as converted JSON values.
 * append_to_default_store first reads a dict into a record, then returns the store file's path as
 * text.
 */
#include "bindings/meta_store.hpp"

#include <array>

#include "bindings/pyutil/args.hpp"
#include "bindings/pyutil/box.hpp"
#include "bindings/pyutil/convert.hpp"
#include "bindings/pyutil/gil.hpp"
#include "bindings/pyutil/json_convert.hpp"
#include "records/meta_store.hpp"

namespace korvane::py {
namespace {

PyObject* load_default_store(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 0> kParams{};
        Args<0> a;
        if (!parse_args("load_default_store", kParams, args, nargs, kwnames, a)) return nullptr;
        // The lambda captures nothing, so no Python object is touched while the lock is released
        // and other threads can run during the file access.
        auto records = without_gil([] { return records::load_default_store(); });
        if (!records) return raise_value_error("failed to load default store: " + records.error().display());
        return from_json_value(record::to_value(records.value()));
    });
}

PyObject* append_to_default_store(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<Param, 1> kParams{required("record")};
        Args<1> a;
        if (!parse_args("append_to_default_store", kParams, args, nargs, kwnames, a)) return nullptr;
        tuner::MetaTrainingRecord record;
        // A false return means the dict could not be read as a record; nullptr is handed back to
        // Python and the store is never opened.
        if (!read_mapping(a[0], "record", "invalid record dict: ",
                          [](const json::Value& v) { return record::read<tuner::MetaTrainingRecord>(v); }, record))
            return nullptr;
        // The record is fully converted before the lock is released, so the append works only on
        // C++ data.
        auto path = without_gil([&] { return records::append_to_default_store(record); });
        if (!path) return raise_value_error("failed to append record: " + path.error().display());
        return path_text(path->native());
    });
}

PyMethodDef kLoad{"load_default_store", as_method<load_default_store>(), kFastcall,
                  "load_default_store()\n--\n\n"
                  "Load all training records from the default store at\n`~/.korvane/meta_records.json`. Returns an "
                  "empty list if the\nstore does not exist yet."};

PyMethodDef kAppend{"append_to_default_store", as_method<append_to_default_store>(), kFastcall,
                    "append_to_default_store(record)\n--\n\n"
                    "Append one training record to the default store. Returns the absolute\npath of the store file."};

}  // namespace

// The && stops at the first failed registration, so the error raised by that call is the one
// import reports.
bool add_meta_store_functions(PyObject* module) { return add_function(module, kLoad) && add_function(module, kAppend); }

}  // namespace korvane::py
