// FeedbackEvent and FeedbackAggregator: user judgements of query results.
#pragma once

#include "bindings/pyutil/ref.hpp"

namespace korvane::py {

bool add_feedback_types(PyObject* module);

}  // namespace korvane::py
