/*
 * Checks the text that display() produces for each VectorStoreError alternative by pairing a value
 * of each kind with its expected string. The cases cover errors with no payload, with a string,
 * with two sizes, and with an optional retry delay.
 */
#include "vector_store/error.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace korvane::vector_store {
namespace {

TEST(VectorStoreError, DisplayTexts) {
    using namespace std::chrono_literals;
    // The second RateLimited case shows that the delay is cut to whole milliseconds rather than
    // rounded: 1500999 µs is 1500.999 ms, and it prints as 1500ms.
    const std::pair<VectorStoreError, const char*> cases[] = {
        {ConnectionFailed{"refused"}, "connection failed: refused"},
        {CollectionNotFound{"docs"}, "collection not found: docs"},
        {DimensionMismatch{4, 3}, "dimension mismatch: expected 4, got 3"},
        {RecordNotFound{"a"}, "record not found: a"},
        {Backend{"boom"}, "backend error: boom"},
        {Serialization{"bad"}, "serialization error: bad"},
        {InvalidConfig{"x"}, "invalid configuration: x"},
        {PipelineNotBuilt{}, "pipeline not built \u2014 call build_pipeline() first"},
        {InsufficientData{"need at least 3 records, got 2"}, "insufficient data: need at least 3 records, got 2"},
        {RateLimited{}, "rate limited by backend"},
        {RateLimited{1500999us}, "rate limited by backend (retry after 1500ms)"},
        {ResponseTooLarge{2048, 1024}, "response size 2048 exceeds cap of 1024 bytes"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(display(error), text);
}

}  // namespace
}  // namespace korvane::vector_store
