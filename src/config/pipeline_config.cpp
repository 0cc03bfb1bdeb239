/*
 * Connects PipelineConfig and ProjectionKind to the generic record machinery. Naming, serialising
 * and reading all delegate to record functions driven by the schema and variant descriptions,
 * except short_name, which is a hand-written switch. Reading runs from_json through json::parse
 * into from_value and then record::read. from_value adds one warning log per skipped key after a
 * successful read.
 */
#include "config/pipeline_config.hpp"

#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "common/message_text.hpp"

namespace korvane::config {

std::string_view serialized_name(ProjectionKind kind) { return record::enum_name(kind); }

// This is separate from the variant table; a value outside the five enumerators reaches the return
// after the switch.
std::string_view short_name(ProjectionKind kind) {
    switch (kind) {
        case ProjectionKind::Pca: return "pca";
        case ProjectionKind::KernelPca: return "kernel_pca";
        case ProjectionKind::LaplacianEigenmap: return "laplacian_eigenmap";
        case ProjectionKind::UmapSphere: return "umap_sphere";
        case ProjectionKind::NeighborSphere: return "neighbor_sphere";
    }
    return {};
}

std::optional<ProjectionKind> projection_kind_from_name(std::string_view name) {
    return record::enum_from_name<ProjectionKind>(name);
}

std::string to_json(const PipelineConfig& config) { return record::to_json(config); }

void write_json(json::JsonWriter& writer, const PipelineConfig& config) { record::write(writer, config); }

json::Value to_value(const PipelineConfig& config) { return record::to_value(config); }

Result<PipelineConfig, ConfigError> from_value(const json::Value& value) {
    // Unknown keys are still skipped, but a misspelt knob would otherwise build the default silently.
    record::SkippedKeys skipped;
    auto read = record::read<PipelineConfig>(value);
    // Warnings are logged only when the read succeeds; a failed read returns its error without
    // them. The event field carries the full key, and the message carries a shortened copy.
    if (read) {
        for (const std::string& key : skipped.keys()) {
            log::emit(log::Event{"korvane_embed::config",
                                 log::Level::Warn,
                                 {{"key", key}},
                                 "unknown PipelineConfig key `" + shorten_for_message(key) +
                                     "` ignored (not a configuration field; check its spelling)"});
        }
    }
    return read;
}

Result<PipelineConfig, ConfigError> from_json(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed.ok()) return Err{ConfigError{parsed.error().display(), ""}};
    // JSON input goes through from_value, so unknown-key warnings apply to it as well.
    return from_value(parsed.value());
}

}  // namespace korvane::config
