#include "records/feedback.hpp"

#include <algorithm>
#include <map>

#include "common/json_writer.hpp"
#include "records/home.hpp"
#include "records/store.hpp"

namespace korvane::records {

FeedbackEvent FeedbackEvent::now(std::string corpus_id, std::string query_id, double score) {
    return {std::move(corpus_id), std::move(query_id), score, default_timestamp()};
}

Result<std::filesystem::path, StoreError> FeedbackEvent::append_to_default_store() const {
    return append_to_store(feedback_store_path, *this);
}

Result<FeedbackAggregator, StoreError> FeedbackAggregator::load(const std::filesystem::path& path) {
    auto events = load_records<FeedbackEvent>(path);
    if (!events) return Err{std::move(events).error()};
    FeedbackAggregator out;
    out.events_ = std::move(events).value();
    return out;
}

Result<FeedbackAggregator, StoreError> FeedbackAggregator::load_default_store() {
    auto path = feedback_store_path();
    if (!path) return Err{std::move(path).error()};
    return load(path.value());
}

Result<Unit, StoreError> FeedbackAggregator::save(const std::filesystem::path& path) const {
    std::string text;
    json::JsonWriter writer(text, json::Style::Pretty);
    record::write(writer, events_);
    return replace_store(path, text);
}

std::optional<FeedbackSummary> FeedbackAggregator::summarize(std::string_view corpus_id) const {
    FeedbackSummary out{std::string(corpus_id)};
    double sum = 0.0;
    for (const FeedbackEvent& e : events_) {
        if (e.corpus_id != corpus_id) continue;
        const double s = std::clamp(e.score, 0.0, 1.0);
        if (out.n_events == 0 || s < out.min_score) out.min_score = s;
        if (out.n_events == 0 || s > out.max_score) out.max_score = s;
        sum += s;
        ++out.n_events;
    }
    if (out.n_events == 0) return std::nullopt;
    out.mean_score = sum / static_cast<double>(out.n_events);
    return out;
}

std::vector<std::string> FeedbackAggregator::corpus_ids() const {
    std::vector<std::string> ids;
    for (const FeedbackEvent& e : events_) ids.push_back(e.corpus_id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::vector<FeedbackSummary> FeedbackAggregator::summarize_all() const {
    // One pass over the events, the same sums in the same order as summarize().
    std::map<std::string_view, FeedbackSummary> by_corpus;
    std::map<std::string_view, double> sums;
    for (const FeedbackEvent& e : events_) {
        FeedbackSummary& out = by_corpus[e.corpus_id];
        const double s = std::clamp(e.score, 0.0, 1.0);
        if (out.n_events == 0 || s < out.min_score) out.min_score = s;
        if (out.n_events == 0 || s > out.max_score) out.max_score = s;
        sums[e.corpus_id] += s;
        ++out.n_events;
    }
    std::vector<FeedbackSummary> out;
    out.reserve(by_corpus.size());
    for (auto& [id, summary] : by_corpus) {
        summary.corpus_id = std::string(id);
        summary.mean_score = sums[id] / static_cast<double>(summary.n_events);
        out.push_back(std::move(summary));
    }
    return out;
}

}  // namespace korvane::records
