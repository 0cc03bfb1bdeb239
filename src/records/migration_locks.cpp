/*
 * Hands out one shared mutex per store path from a process-wide registry kept in least recently
 * used order.
 */
#include "records/migration_locks.hpp"

#include <list>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace korvane::records {
namespace {

struct Registry {
    std::mutex mutex;
    // Least recently used first.
    std::list<std::pair<std::string, std::shared_ptr<std::mutex>>> entries;
    // List iterators stay valid across splice, so these entries stay correct when an entry moves
    // to the back.
    std::unordered_map<std::string, decltype(entries)::iterator> by_path;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

std::shared_ptr<std::mutex> migration_lock(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(path, error);
    // A path that cannot be canonicalised, such as one not created yet, is keyed as given, so two
    // spellings of it get different mutexes.
    const std::string key = error ? path.string() : canonical.string();

    Registry& r = registry();
    std::lock_guard guard(r.mutex);
    if (auto found = r.by_path.find(key); found != r.by_path.end()) {
        r.entries.splice(r.entries.end(), r.entries, found->second);
        return found->second->second;
    }
    // Eviction only drops the registry's reference: a caller holding the pointer keeps its mutex,
    // but a later call for that path gets a new one.
    while (r.entries.size() > kMigrationLockCapacity - 1) {
        r.by_path.erase(r.entries.front().first);
        r.entries.pop_front();
    }
    r.entries.emplace_back(key, std::make_shared<std::mutex>());
    r.by_path.emplace(key, std::prev(r.entries.end()));
    return r.entries.back().second;
}

}  // namespace korvane::records
