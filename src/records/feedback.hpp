// User judgements of query results, and their summaries per corpus.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/record_reader.hpp"
#include "common/result.hpp"
#include "records/store_error.hpp"

namespace korvane::records {

struct FeedbackEvent {
    std::string corpus_id;
    std::string query_id;
    double score = 0.0;  // meant to lie in [0, 1]; kept as given, clamped only when summarised
    std::string timestamp;

    // Stamped with default_timestamp().
    static FeedbackEvent now(std::string corpus_id, std::string query_id, double score);

    // Appends to ~/.korvane/feedback_events.json; returns that path.
    Result<std::filesystem::path, StoreError> append_to_default_store() const;

    friend bool operator==(const FeedbackEvent&, const FeedbackEvent&) = default;
};

constexpr auto record_schema(std::type_identity<FeedbackEvent>) {
    using E = FeedbackEvent;
    return record::schema<E>("FeedbackEvent", record::required("corpus_id", &E::corpus_id),
                             record::required("query_id", &E::query_id), record::required("score", &E::score),
                             record::required("timestamp", &E::timestamp));
}

struct FeedbackSummary {
    std::string corpus_id;
    std::uint64_t n_events = 0;
    double mean_score = 0.0;
    double min_score = 0.0;
    double max_score = 0.0;

    friend bool operator==(const FeedbackSummary&, const FeedbackSummary&) = default;
};

constexpr auto record_schema(std::type_identity<FeedbackSummary>) {
    using S = FeedbackSummary;
    return record::schema<S>("FeedbackSummary", record::required("corpus_id", &S::corpus_id),
                             record::required("n_events", &S::n_events), record::required("mean_score", &S::mean_score),
                             record::required("min_score", &S::min_score), record::required("max_score", &S::max_score));
}

class FeedbackAggregator {
public:
    // Empty when the file does not exist.
    static Result<FeedbackAggregator, StoreError> load(const std::filesystem::path& path);
    static Result<FeedbackAggregator, StoreError> load_default_store();

    // All events as a JSON array with two-space indentation, replacing the file atomically.
    Result<Unit, StoreError> save(const std::filesystem::path& path) const;

    void record(FeedbackEvent event) { events_.push_back(std::move(event)); }
    const std::vector<FeedbackEvent>& events() const noexcept { return events_; }

    // Scores clamped to [0, 1]; none for a corpus without events.
    std::optional<FeedbackSummary> summarize(std::string_view corpus_id) const;
    // One per corpus with events, by corpus id (byte order).
    std::vector<FeedbackSummary> summarize_all() const;
    std::vector<std::string> corpus_ids() const;

private:
    std::vector<FeedbackEvent> events_;
};

}  // namespace korvane::records
