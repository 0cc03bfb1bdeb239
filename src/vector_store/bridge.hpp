// The bridge between a vector store and a sphere pipeline: loads every record page by page,
// builds a pipeline over them, answers its queries in the store's own identifiers, writes
// projected positions back, and runs hybrid search (store recall, exact re-rank).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "config/pipeline_config.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/query.hpp"
#include "projection/types.hpp"
#include "vector_store/store.hpp"

namespace korvane::vector_store {

struct BridgeConfig {
    projection::RadialStrategy radial = projection::MagnitudeRadius{};
    std::uint64_t batch_size = 100;     // page size when loading, chunk size when syncing
    std::uint64_t max_records = 500000;  // upper bound on records loaded
    bool volumetric = true;              // for the PCA fit of build_pipeline
};

// Where the hybrid-search log events come from.
inline constexpr const char* kBridgeLogTarget = "korvane_vectordb::bridge";

// Metadata keys of a record's projected position.
inline constexpr const char* kRadiusKey = "_korvane_r";
inline constexpr const char* kThetaKey = "_korvane_theta";
inline constexpr const char* kPhiKey = "_korvane_phi";

class VectorStoreBridge {
public:
    using PipelineRef = const pipeline::KorvanePipeline*;

    // A batch_size of 0 is refused with InvalidConfig: such a bridge could neither page
    // through the store nor write positions back.
    static StoreResult<VectorStoreBridge> create(std::shared_ptr<VectorStore> store, BridgeConfig config);

    VectorStoreBridge(VectorStoreBridge&&) noexcept = default;
    VectorStoreBridge& operator=(VectorStoreBridge&&) noexcept = default;

    // A failed build leaves the previous pipeline, records and maps untouched.
    asio::awaitable<StoreResult<PipelineRef>> build_pipeline(std::string category_key);
    asio::awaitable<StoreResult<PipelineRef>> build_pipeline_with_config(std::string category_key,
                                                                         config::PipelineConfig config);

    // Writes every loaded record's position into its metadata, batch_size records per store
    // call; returns the number of records updated.
    asio::awaitable<StoreResult<std::uint64_t>> sync_projections();

    // The pipeline's answer with item identifiers translated to store identifiers (nearest,
    // similarity and concept-path results); concept-path endpoints are store identifiers.
    StoreResult<pipeline::KorvaneOutput> query(const pipeline::PipelineQuery& request,
                                               std::span<const double> embedding) const;

    // Recalls recall_k candidates with the store's search, re-ranks them by exact cosine
    // similarity (stable) and keeps final_k. Scores stay the store's.
    asio::awaitable<StoreResult<std::vector<SearchResult>>> hybrid_search(std::vector<double> vector,
                                                                          std::uint64_t final_k,
                                                                          std::uint64_t recall_k);

    // A pipeline identifier that names no item comes back unchanged.
    std::string store_id_for(std::string_view pipeline_id) const;
    StoreResult<std::string> pipeline_id_for(std::string_view store_id) const;

    const BridgeConfig& config() const noexcept { return config_; }
    PipelineRef pipeline() const noexcept { return state_.pipeline.get(); }
    // The same pipeline, for holders that outlive the next build: a build replaces the bridge's
    // pipeline and never changes one it handed out.
    std::shared_ptr<const pipeline::KorvanePipeline> shared_pipeline() const noexcept { return state_.pipeline; }
    // Records loaded by the last successful build.
    std::size_t size() const noexcept { return state_.store_ids.size(); }
    const std::vector<std::string>& store_ids() const noexcept { return state_.store_ids; }

private:
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using IndexMap = std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>>;

    // Everything a build replaces together.
    struct State {
        std::shared_ptr<const pipeline::KorvanePipeline> pipeline;
        std::vector<std::string> store_ids;
        std::vector<std::string> pipeline_ids;
        std::vector<double> embeddings;  // row-major, `dimension` per record
        std::size_t dimension = 0;
        IndexMap store_to_index;
        IndexMap pipeline_to_index;
    };

    struct Loaded {
        std::vector<std::string> ids;
        std::vector<std::string> categories;
        std::vector<double> vectors;  // row-major
        std::size_t dimension = 0;
        RowsView rows() const noexcept { return RowsView{vectors.data(), ids.size(), dimension, nullptr}; }
    };

    VectorStoreBridge(std::shared_ptr<VectorStore> store, BridgeConfig config)
        : config_(std::move(config)), store_(std::move(store)) {}

    asio::awaitable<StoreResult<Loaded>> load(std::string_view category_key);
    StoreResult<PipelineRef> install(Loaded loaded, pipeline::KorvanePipeline::Built built);

    BridgeConfig config_;
    std::shared_ptr<VectorStore> store_;
    State state_;
};

}  // namespace korvane::vector_store
