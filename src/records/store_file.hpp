// Appends, loads and whole-file replacements of a store file, safe across threads and processes.
//
// Every writer holds an exclusive advisory lock (flock) on the store file itself and readers a
// shared one, so nothing but the store appears in its folder. A writer that finds, once it holds
// the lock, that the path now names another file (a migration or a save renamed a new one over
// the file it opened) starts again on the new file; so no record is written into a file that has
// already been replaced.
//
// Only regular files are read or written: a FIFO, a device or a folder at the path is refused
// without blocking. A symbolic link is followed, and a replacement renames the new file over the
// link's final target, so the link stays. Every error names the path.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "records/store_error.hpp"

namespace korvane::records {

// Renders the whole text of an array-layout store in the line layout, or fails leaving it as is.
using MigrateFn = std::function<Result<std::string, StoreError>(std::string_view text)>;

// Creates the parent folders and the file as needed, migrates an array-layout file first, then
// appends `line` (which ends in "\n") with one write. A failed write leaves the file as it was.
Result<Unit, StoreError> append_line(const std::filesystem::path& path, std::string_view line,
                                     const MigrateFn& migrate);

// The whole text, or none when the file does not exist.
Result<std::optional<std::string>, StoreError> read_store(const std::filesystem::path& path);

// Writes `content` to a temporary file in the same folder, flushes it to disk and renames it over
// `path`: a crash leaves either the old or the new content, never a mix. The temporary file is
// named ".tmp", eight random characters, "." and the target's name; one that a killed writer left
// behind is removed by the next write of that target (an append or a replacement).
Result<Unit, StoreError> replace_store(const std::filesystem::path& path, std::string_view content);

// The new content computed from the current one (none when the file does not exist), read under
// the lock that keeps every other writer of the file out until the new content has replaced it.
using RewriteFn = std::function<Result<std::string, StoreError>(const std::optional<std::string>& current)>;
Result<Unit, StoreError> rewrite_store(const std::filesystem::path& path, const RewriteFn& rewrite);

// The file a path finally names, symbolic links followed (the path itself when it is none or
// names nothing yet); relative link targets are taken from the link's folder.
Result<std::filesystem::path, StoreError> final_target(const std::filesystem::path& path);

}  // namespace korvane::records
