// Failures of a vector store and of the bridge over it, with their fixed display texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace korvane::vector_store {

struct ConnectionFailed { std::string message; };
struct CollectionNotFound { std::string name; };
struct DimensionMismatch { std::uint64_t expected = 0; std::uint64_t got = 0; };
struct RecordNotFound { std::string id; };
struct Backend { std::string message; };
struct Serialization { std::string message; };
// `from_arguments`: the caller's own arguments were at fault (a configuration knob, a query), not
// the store's records; the Python layer raises ValueError for those, as a pipeline does.
struct InvalidConfig {
    std::string message;
    bool from_arguments = false;
};
struct PipelineNotBuilt {};
struct InsufficientData { std::string message; };
struct RateLimited { std::optional<std::chrono::nanoseconds> retry_after; };
struct ResponseTooLarge { std::uint64_t size = 0; std::uint64_t cap = 0; };

using VectorStoreError =
    std::variant<ConnectionFailed, CollectionNotFound, DimensionMismatch, RecordNotFound, Backend, Serialization,
                 InvalidConfig, PipelineNotBuilt, InsufficientData, RateLimited, ResponseTooLarge>;

std::string display(const VectorStoreError& error);

}  // namespace korvane::vector_store
