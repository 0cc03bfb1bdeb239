/*
 * Checks the parsing of JSON text with 'categories' and 'embeddings' arrays into flat values plus
 * row offsets, or into an error message naming the first problem found.
 */
#include "pipeline/pipeline_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::pipeline {
namespace {

TEST(PipelineInputFromJson, KeepsRaggedRowsForTheBuildToReport) {
    // Rows of 2, 0 and 3 values give offsets 0, 2, 2, 5 and a dimension of 2; the mismatch with
    // two categories is not an error here.
    auto input = pipeline_input_from_json(R"({"embeddings": [[1, 2.5], [], [-0.0, 3, 4]], "categories": ["a", "b"]})");
    ASSERT_TRUE(input) << input.error();
    EXPECT_EQ(input->categories, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(input->offsets, (std::vector<std::size_t>{0, 2, 2, 5}));
    EXPECT_EQ(input->values, (std::vector<double>{1, 2.5, -0.0, 3, 4}));
    EXPECT_EQ(input->dimension(), 2u);
    const RowsView rows = input->rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[1].empty());
    EXPECT_EQ(rows[2].size(), 3u);
}

TEST(PipelineInputFromJson, EmptyInputHasNoRows) {
    auto input = pipeline_input_from_json(R"({"categories": [], "embeddings": []})");
    ASSERT_TRUE(input) << input.error();
    EXPECT_EQ(input->rows().size(), 0u);
    EXPECT_EQ(input->dimension(), 0u);
}

TEST(PipelineInputFromJson, NamesWhatIsWrong) {
    const std::pair<const char*, const char*> cases[] = {
        {"{\"categories\": [", "unexpected end of input at line 1 column 17"},
        {"[]", "missing 'categories' array"},
        {R"({"categories": ["a", null], "embeddings": []})", "category at index 1 must be a string"},
        {R"({"categories": []})", "missing 'embeddings' array"},
        {R"({"categories": [], "embeddings": [[1], {}]})", "embedding at index 1 must be an array"},
        {R"({"categories": [], "embeddings": [[1, true]]})", "embedding[0][1] must be a number"},
    };
    for (const auto& [text, message] : cases) {
        // Each input must fail with exactly its message, including the line and column for
        // truncated text.
        auto input = pipeline_input_from_json(text);
        ASSERT_FALSE(input) << text;
        EXPECT_EQ(input.error(), message) << text;
    }
}

}  // namespace
}  // namespace korvane::pipeline
