// The tuning functions (corpus_features, auto_tune) and the meta-model classes.
#pragma once

#include "bindings/pyutil/ref.hpp"

namespace korvane::py {

// corpus_features, auto_tune.
bool add_tuning_functions(PyObject* module);
// NearestNeighborMetaModel, DistanceWeightedMetaModel.
bool add_meta_model_types(PyObject* module);

}  // namespace korvane::py
