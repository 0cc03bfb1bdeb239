/*
 * Parses the pipeline's input JSON into a PipelineInput, checking only that 'categories' is an
 * array of strings and 'embeddings' is an array of number arrays. Rows are flattened into one
 * values vector with an offsets entry marking each row's end. The first shape error stops parsing,
 * with a message naming the index where it occurred.
 */
#include "pipeline/pipeline_json.hpp"

#include "common/json_reader.hpp"

namespace korvane::pipeline {

Result<PipelineInput, std::string> pipeline_input_from_json(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return Err{parsed.error().display()};
    PipelineInput input;

    const json::Value* categories_value = parsed->find("categories");
    const json::Array* labels = categories_value ? categories_value->as_array() : nullptr;
    if (!labels) return Err{std::string("missing 'categories' array")};
    input.categories.reserve(labels->size());
    for (std::size_t i = 0; i < labels->size(); ++i) {
        const std::string* label = (*labels)[i].as_string();
        if (!label) return Err{"category at index " + std::to_string(i) + " must be a string"};
        input.categories.push_back(*label);
    }

    const json::Value* embeddings_value = parsed->find("embeddings");
    const json::Array* rows = embeddings_value ? embeddings_value->as_array() : nullptr;
    if (!rows) return Err{std::string("missing 'embeddings' array")};
    // offsets already holds its leading 0, so each row pushes its end and the vector reaches
    // row_count() + 1 entries. For example, [[1,2],[3]] gives values {1,2,3} and offsets {0,2,3}.
    input.offsets.reserve(rows->size() + 1);
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const json::Array* row = (*rows)[i].as_array();
        if (!row) return Err{"embedding at index " + std::to_string(i) + " must be an array"};
        for (std::size_t j = 0; j < row->size(); ++j) {
            const auto value = (*row)[j].as_double();
            if (!value) return Err{"embedding[" + std::to_string(i) + "][" + std::to_string(j) + "] must be a number"};
            input.values.push_back(*value);
        }
        input.offsets.push_back(input.values.size());
    }
    return input;
}

}  // namespace korvane::pipeline
