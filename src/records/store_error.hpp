// What a record store operation reports when it fails.
#pragma once

#include <filesystem>
#include <string>

namespace korvane::records {

struct StoreError {
    enum class Kind { NotFound, InvalidData, Io };
    Kind kind = Kind::Io;
    std::string message;

    const std::string& display() const { return message; }
    friend bool operator==(const StoreError&, const StoreError&) = default;
};

// The operating system's text for an errno value.
StoreError io_error(int errno_value);
inline StoreError invalid_data(std::string message) { return {StoreError::Kind::InvalidData, std::move(message)}; }

// "{path}: {message}": every failure that concerns a file names it.
StoreError at_path(const std::filesystem::path& path, StoreError error);

}  // namespace korvane::records
