// The records a vector store keeps and returns.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace korvane::vector_store {

// A record's metadata: unique keys, kept in the order they were first set.
using Metadata = json::Object;

struct VectorRecord {
    std::string id;
    std::vector<double> vector;
    Metadata metadata;
    friend bool operator==(const VectorRecord&, const VectorRecord&) = default;
};

struct SearchResult {
    std::string id;
    double score = 0.0;                        // cosine similarity to the query, higher is better
    std::optional<std::vector<double>> vector;  // present when the backend returns stored vectors
    Metadata metadata;
    friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// Keys to add to, or overwrite in, one record's metadata.
struct PayloadUpdate {
    std::string id;
    Metadata payload;
    friend bool operator==(const PayloadUpdate&, const PayloadUpdate&) = default;
};

// Sets `key` to `value`: an existing entry is overwritten in place, a new one appended.
void set_entry(Metadata& metadata, std::string key, json::Value value);

// The value under `key`, or nullptr.
const json::Value* find_entry(const Metadata& metadata, std::string_view key) noexcept;

// Where a vector stops being usable: the first value that is NaN or infinite, if any. A store
// keeps no such vector and the bridge takes none in, since one poisons every score and position.
std::optional<std::size_t> first_non_finite(std::span<const double> values) noexcept;

// "NaN at position 2": the offending value and where it sits, for the refusal's message.
std::string non_finite_detail(std::span<const double> values, std::size_t at);

}  // namespace korvane::vector_store
