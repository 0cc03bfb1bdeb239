/*
 * Turns a store error into the one-line text shown for it: std::visit picks the held alternative,
 * and the if constexpr chain builds the text from a fixed prefix plus that alternative's fields.
 * Numbers go through std::to_string, so counts and sizes print as plain decimals. The chain is
 * resolved at compile time, one branch per alternative.
 */
#include "vector_store/error.hpp"

#include <type_traits>

namespace korvane::vector_store {

std::string display(const VectorStoreError& error) {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ConnectionFailed>) {
                return "connection failed: " + e.message;
            } else if constexpr (std::is_same_v<E, CollectionNotFound>) {
                return "collection not found: " + e.name;
            } else if constexpr (std::is_same_v<E, DimensionMismatch>) {
                return "dimension mismatch: expected " + std::to_string(e.expected) + ", got " + std::to_string(e.got);
            } else if constexpr (std::is_same_v<E, RecordNotFound>) {
                return "record not found: " + e.id;
            } else if constexpr (std::is_same_v<E, Backend>) {
                return "backend error: " + e.message;
            } else if constexpr (std::is_same_v<E, Serialization>) {
                return "serialization error: " + e.message;
            } else if constexpr (std::is_same_v<E, InvalidConfig>) {
                return "invalid configuration: " + e.message;
            } else if constexpr (std::is_same_v<E, PipelineNotBuilt>) {
                return "pipeline not built \u2014 call build_pipeline() first";
            } else if constexpr (std::is_same_v<E, InsufficientData>) {
                return "insufficient data: " + e.message;
            } else if constexpr (std::is_same_v<E, RateLimited>) {
                std::string text = "rate limited by backend";
                // With no hint the text is just "rate limited by backend"; a retry_after of 2.5 ms
                // prints "(retry after 2ms)".
                if (e.retry_after) {
                    // Whole milliseconds, truncated.
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*e.retry_after).count();
                    text += " (retry after " + std::to_string(ms) + "ms)";
                }
                return text;
            } else {
                // Only ResponseTooLarge reaches this branch; a new alternative added to the
                // variant would also land here, and would compile only if it has size and cap
                // fields.
                return "response size " + std::to_string(e.size) + " exceeds cap of " + std::to_string(e.cap) +
                       " bytes";
            }
        },
        error);
}

}  // namespace korvane::vector_store
