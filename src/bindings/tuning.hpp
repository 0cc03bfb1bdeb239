// The tuning functions (corpus_features, auto_tune) and the meta-model classes.
#pragma once

#include "bindings/pyutil/ref.hpp"

namespace korvane::py {

// corpus_features, auto_tune, NearestNeighborMetaModel, DistanceWeightedMetaModel, in
// registration order.
bool add_tuning_functions(PyObject* module);

}  // namespace korvane::py
