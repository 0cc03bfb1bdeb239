#include "vector_store/types.hpp"

#include <utility>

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

}  // namespace korvane::vector_store
