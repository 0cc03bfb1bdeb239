/*
 * Locates the per-user store folder from HOME, falling back to USERPROFILE, builds the two store
 * paths beneath it and formats the default timestamp.
 */
#include "records/home.hpp"

#include <chrono>
#include <cstdlib>
#include <string>

namespace korvane::records {

Result<std::filesystem::path, StoreError> korvane_home_dir() {
    const char* home = std::getenv("HOME");
    // An empty HOME still counts as set and gives the relative path .korvane.
    if (!home) home = std::getenv("USERPROFILE");
    // The lookup fails with NotFound only when both variables are missing.
    if (!home) return Err{StoreError{StoreError::Kind::NotFound, "neither HOME nor USERPROFILE is set."}};
    return std::filesystem::path(home) / ".korvane";
}

namespace {

Result<std::filesystem::path, StoreError> in_home(const char* name) {
    auto dir = korvane_home_dir();
    if (!dir) return Err{std::move(dir).error()};
    return dir.value() / name;
}

}  // namespace

Result<std::filesystem::path, StoreError> meta_store_path() { return in_home(kMetaStoreName); }
Result<std::filesystem::path, StoreError> feedback_store_path() { return in_home(kFeedbackStoreName); }

std::string default_timestamp() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? "0" : std::to_string(seconds);
}

}  // namespace korvane::records
