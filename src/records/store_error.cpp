/*
 * Builds store errors from errno values and prefixes their messages with a path.
 */
#include "records/store_error.hpp"

#include <cstring>

namespace korvane::records {

StoreError io_error(int errno_value) {
    // ENOENT becomes NotFound, so callers can tell a missing file from other I/O failures.
    return {errno_value == ENOENT ? StoreError::Kind::NotFound : StoreError::Kind::Io, std::strerror(errno_value)};
}

StoreError at_path(const std::filesystem::path& path, StoreError error) {
    error.message = path.string() + ": " + error.message;
    return error;
}

}  // namespace korvane::records
