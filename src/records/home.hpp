// Where the per-user record stores live: ~/.korvane/, home taken from HOME, then USERPROFILE.
#pragma once

#include <filesystem>

#include "common/result.hpp"
#include "records/store_error.hpp"

namespace korvane::records {

inline constexpr const char* kMetaStoreName = "meta_records.json";
inline constexpr const char* kFeedbackStoreName = "feedback_events.json";

Result<std::filesystem::path, StoreError> korvane_home_dir();
Result<std::filesystem::path, StoreError> meta_store_path();
Result<std::filesystem::path, StoreError> feedback_store_path();

// Whole seconds since the Unix epoch in decimal; "0" for a clock set before it.
std::string default_timestamp();

}  // namespace korvane::records
