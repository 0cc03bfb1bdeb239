/*
 * Binds the meta-training record type to its store under the home folder, for appends and whole
 * loads.
 */
#include "records/meta_store.hpp"

#include "records/home.hpp"
#include "records/store.hpp"

namespace korvane::records {

Result<std::filesystem::path, StoreError> append_to_default_store(const tuner::MetaTrainingRecord& record) {
    // The home lookup runs inside append_to_store, which returns its error.
    return append_to_store(meta_store_path, record);
}

Result<std::vector<tuner::MetaTrainingRecord>, StoreError> load_default_store() {
    auto path = meta_store_path();
    if (!path) return Err{std::move(path).error()};
    return load_records<tuner::MetaTrainingRecord>(path.value());
}

}  // namespace korvane::records
