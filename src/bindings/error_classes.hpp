// The exception classes of korvane.errors, and the one place core failures become them. Each
// class also derives from the built-in exception the failure has always raised (ValueError or
// RuntimeError), so callers catching those, and the messages, are unchanged.
#pragma once

#include "bindings/pyutil/ref.hpp"

#include <string_view>

#include "pipeline/pipeline.hpp"
#include "vector_store/error.hpp"

namespace korvane::py {

// Creates the classes and keeps them on the module as the private dict `_errors`, which the
// korvane.errors submodule re-exports.
bool add_error_classes(PyObject* module);

// PipelineError (a ValueError) with the error's display text and its kind.
PyObject* raise_pipeline_error(const pipeline::PipelineError& error);

// The VectorStoreError subclass of the error's kind (a RuntimeError) with its display text; an
// invalid configuration the caller's own arguments caused is InvalidArgument instead. An interrupt
// that ended a Python store's call is raised as itself.
PyObject* raise_store_error(const vector_store::VectorStoreError& error);

}  // namespace korvane::py
