/*
 * Metadata is a list of key-value members searched linearly: find_entry returns the first matching
 * member's value or null, and set_entry replaces the first match or appends. first_non_finite and
 * non_finite_detail locate and describe a NaN or infinite component for error messages.
 */
#include "vector_store/types.hpp"

#include <cmath>
#include <utility>

#include "common/number_format.hpp"

namespace korvane::vector_store {

void set_entry(Metadata& metadata, std::string key, json::Value value) {
    for (auto& member : metadata) {
        if (member.key == key) {
            member.value = std::move(value);
            return;
        }
    }
    metadata.push_back({std::move(key), std::move(value)});
}

const json::Value* find_entry(const Metadata& metadata, std::string_view key) noexcept {
    for (const auto& member : metadata)
        if (member.key == key) return &member.value;
    return nullptr;
}

std::optional<std::size_t> first_non_finite(std::span<const double> values) noexcept {
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i])) return i;
    return std::nullopt;
}

// at must index values; callers pass the index that first_non_finite returned.
std::string non_finite_detail(std::span<const double> values, std::size_t at) {
    return format_display(values[at]) + " at position " + std::to_string(at);
}

}  // namespace korvane::vector_store
