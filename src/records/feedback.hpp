// User judgements of query results, and their summaries per corpus.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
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

// What an aggregator knows of the file it was loaded from, for a save over that file.
struct StoreOrigin {
    std::filesystem::path path;  // the file itself, symbolic links followed
    std::size_t records = 0;     // records the file held when this aggregator last read or wrote it
    // Of those records in the line layout: their CRC-32 and length; none while they are the
    // first `records` events of the aggregator (as after a load).
    std::optional<std::pair<std::uint32_t, std::size_t>> digest;
    std::size_t events_saved = 0;  // events before this index are in the file
};

// A copyable slot for the origin, safe to use from the several threads that may save one
// aggregator at once.
class OriginSlot {
public:
    OriginSlot() = default;
    OriginSlot(const OriginSlot& other) : origin_(other.get()) {}
    OriginSlot& operator=(const OriginSlot& other) {
        if (this != &other) set(other.get());
        return *this;
    }
    std::optional<StoreOrigin> get() const {
        std::lock_guard guard(mutex_);
        return origin_;
    }
    void set(std::optional<StoreOrigin> origin) {
        std::lock_guard guard(mutex_);
        origin_ = std::move(origin);
    }
    // Held for a whole save, so that saves of one aggregator follow one another.
    std::mutex& save_mutex() const { return save_mutex_; }

private:
    mutable std::mutex mutex_;
    mutable std::mutex save_mutex_;
    std::optional<StoreOrigin> origin_;
};

class FeedbackAggregator {
public:
    // Empty when the file does not exist.
    static Result<FeedbackAggregator, StoreError> load(const std::filesystem::path& path);
    static Result<FeedbackAggregator, StoreError> load_default_store();

    // All events as a JSON array with two-space indentation, replacing the file atomically.
    //
    // Over the file the aggregator was loaded from, what other writers added since (appends,
    // other aggregators' saves) is kept: under the file's lock, the records it holds now are
    // written first, then the events recorded here and not saved yet. When the records it was
    // loaded with are no longer at the start of the file (it was replaced by other content), the
    // save is refused rather than drop records, and the file is left as it is. Any other path is
    // replaced by the events.
    Result<Unit, StoreError> save(const std::filesystem::path& path) const;

    void record(FeedbackEvent event) { events_.push_back(std::move(event)); }
    const std::vector<FeedbackEvent>& events() const noexcept { return events_; }

    // Scores clamped to [0, 1]; none for a corpus without events.
    std::optional<FeedbackSummary> summarize(std::string_view corpus_id) const;
    // One per corpus with events, by corpus id (byte order).
    std::vector<FeedbackSummary> summarize_all() const;
    std::vector<std::string> corpus_ids() const;

private:
    Result<Unit, StoreError> save_over_origin(const std::filesystem::path& path, const StoreOrigin& origin) const;

    std::vector<FeedbackEvent> events_;
    mutable OriginSlot origin_;
};

}  // namespace korvane::records
