// The meta-training records of tuned corpora, kept in ~/.korvane/meta_records.json.
#pragma once

#include <filesystem>
#include <vector>

#include "common/result.hpp"
#include "records/store_error.hpp"
#include "tuner/meta_model.hpp"

namespace korvane::records {

// Returns the store path.
Result<std::filesystem::path, StoreError> append_to_default_store(const tuner::MetaTrainingRecord& record);
// Empty when the store does not exist yet.
Result<std::vector<tuner::MetaTrainingRecord>, StoreError> load_default_store();

}  // namespace korvane::records
