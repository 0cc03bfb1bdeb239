// One mutex per store path, so threads of this process migrate a store one at a time before they
// contend for the file lock that serialises processes.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

namespace korvane::records {

// Keyed by the canonical path (the path as given when it cannot be canonicalised); the registry
// keeps the 128 most recently used paths.
std::shared_ptr<std::mutex> migration_lock(const std::filesystem::path& path);

inline constexpr std::size_t kMigrationLockCapacity = 128;

}  // namespace korvane::records
