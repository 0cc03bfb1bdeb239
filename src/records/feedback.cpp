/*
 * Holds feedback events in memory, loads them from a record store, saves them back and summarises
 * scores per corpus. A load records a StoreOrigin with the resolved file, its record count and how
 * many events are already saved. save() compares the target against that origin; on a match it
 * rewrites the file under its lock, keeping what the file holds now and adding only the events
 * recorded since. Saves of one aggregator run one at a time through the slot's save mutex, and
 * each successful save over the origin replaces that origin.
 */
#include "records/feedback.hpp"

#include <algorithm>
#include <map>
#include <span>

#include "common/checksum.hpp"
#include "common/json_writer.hpp"
#include "records/home.hpp"
#include "records/store.hpp"

namespace korvane::records {

FeedbackEvent FeedbackEvent::now(std::string corpus_id, std::string query_id, double score) {
    return {std::move(corpus_id), std::move(query_id), score, default_timestamp()};
}

Result<std::filesystem::path, StoreError> FeedbackEvent::append_to_default_store() const {
    // The path function itself is passed, so append_to_store looks up the home folder and returns
    // a missing HOME as an error.
    return append_to_store(feedback_store_path, *this);
}

namespace {

// CRC-32 and length of records in the line layout.
std::pair<std::uint32_t, std::size_t> digest_of(std::span<const FeedbackEvent> events) {
    // The CRC is chained through every line, so the digest depends on record order; e.g. lines of
    // 40 and 50 bytes (newline included) give length 90, and an empty span gives {0, 0}.
    std::uint32_t crc = 0;
    std::size_t length = 0;
    for (const FeedbackEvent& e : events) {
        std::string line = record::to_json(e);
        line.push_back('\n');
        crc = checksum::crc32({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}, crc);
        length += line.size();
    }
    return {crc, length};
}

std::string render_array(std::span<const FeedbackEvent> events) {
    std::string text;
    json::JsonWriter writer(text, json::Style::Pretty);
    record::write(writer, std::vector<FeedbackEvent>(events.begin(), events.end()));
    return text;
}

}  // namespace

Result<FeedbackAggregator, StoreError> FeedbackAggregator::load(const std::filesystem::path& path) {
    // The link target is resolved first, so save() matches the origin even when the store was
    // loaded through a symbolic link.
    auto target = final_target(path);
    if (!target) return Err{std::move(target).error()};
    auto events = load_records<FeedbackEvent>(path);
    if (!events) return Err{std::move(events).error()};
    FeedbackAggregator out;
    out.events_ = std::move(events).value();
    // The digest stays empty and events_saved equals the count, because right after a load the
    // events are exactly the file's records and none is unsaved.
    out.origin_.set(StoreOrigin{std::filesystem::absolute(target.value()), out.events_.size(), std::nullopt,
                                out.events_.size()});
    return out;
}

Result<FeedbackAggregator, StoreError> FeedbackAggregator::load_default_store() {
    auto path = feedback_store_path();
    if (!path) return Err{std::move(path).error()};
    return load(path.value());
}

Result<Unit, StoreError> FeedbackAggregator::save(const std::filesystem::path& path) const {
    // Held across reading the origin, writing and setting the new origin, so two saves cannot both
    // append the same unsaved events.
    std::lock_guard guard(origin_.save_mutex());
    const std::optional<StoreOrigin> origin = origin_.get();
    if (origin) {
        auto target = final_target(path);
        if (!target) return Err{std::move(target).error()};
        // Only the same resolved file merges; another path, or an aggregator without an origin,
        // gets the whole event list written over it.
        if (std::filesystem::absolute(target.value()) == origin->path) return save_over_origin(path, *origin);
    }
    return replace_store(path, render_array(events_));
}

Result<Unit, StoreError> FeedbackAggregator::save_over_origin(const std::filesystem::path& path,
                                                              const StoreOrigin& origin) const {
    // After an earlier save the stored digest is used, since the file may then hold records that
    // are not among this aggregator's events.
    const auto loaded = origin.digest ? *origin.digest : digest_of(std::span(events_).first(origin.records));
    // E.g. 10 events loaded and 3 recorded since: events_saved is 10, so events 10 to 12 are
    // unsaved.
    const std::span<const FeedbackEvent> unsaved = std::span(events_).subspan(origin.events_saved);
    std::vector<FeedbackEvent> written;
    auto saved = rewrite_store(path, [&](const std::optional<std::string>& current) -> Result<std::string, StoreError> {
        // The file was removed since it was read, so every event is written.
        if (!current) {
            // Removed since: nothing there to keep.
            written = events_;
            return render_array(written);
        }
        auto now = read_store_records<FeedbackEvent>(*current);
        if (!now) return Err{std::move(now).error()};
        report_damaged_lines(path, now->damaged);
        // Returning an error from the callback makes rewrite_store skip the write, so the file
        // keeps its content.
        if (now->records.size() < origin.records ||
            digest_of(std::span(now->records).first(origin.records)) != loaded)
            return Err{invalid_data("changed since it was loaded: the records read then are no longer at its "
                                    "start; load it again before saving")};
        // E.g. 10 records loaded, 2 appended by other writers and 3 unsaved here: 15 records are
        // written.
        written = std::move(now->records);
        written.insert(written.end(), unsaved.begin(), unsaved.end());
        return render_array(written);
    });
    // A failed save leaves the origin as it was, so a retry still counts the same events as
    // unsaved.
    if (!saved) return saved;
    // The digest is now stored, because the file's records no longer line up with events_; e.g. 15
    // records written while events_ holds 13.
    origin_.set(StoreOrigin{origin.path, written.size(), digest_of(written), events_.size()});
    return Unit{};
}

std::optional<FeedbackSummary> FeedbackAggregator::summarize(std::string_view corpus_id) const {
    FeedbackSummary out{std::string(corpus_id)};
    double sum = 0.0;
    for (const FeedbackEvent& e : events_) {
        if (e.corpus_id != corpus_id) continue;
        // E.g. 1.4 counts as 1.0 and -0.2 as 0.0.
        const double s = std::clamp(e.score, 0.0, 1.0);
        // The first matching event sets both bounds, replacing the zero defaults.
        if (out.n_events == 0 || s < out.min_score) out.min_score = s;
        if (out.n_events == 0 || s > out.max_score) out.max_score = s;
        sum += s;
        ++out.n_events;
    }
    // No matching event gives no summary, which also keeps the division below from dividing by
    // zero.
    if (out.n_events == 0) return std::nullopt;
    out.mean_score = sum / static_cast<double>(out.n_events);
    return out;
}

std::vector<std::string> FeedbackAggregator::corpus_ids() const {
    std::vector<std::string> ids;
    for (const FeedbackEvent& e : events_) ids.push_back(e.corpus_id);
    std::sort(ids.begin(), ids.end());
    // std::unique drops only adjacent repeats, so it relies on the sort above.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::vector<FeedbackSummary> FeedbackAggregator::summarize_all() const {
    // One pass over the events, the same sums in the same order as summarize().
    std::map<std::string_view, FeedbackSummary> by_corpus;
    // The keys are views into events_, valid for the whole call because nothing changes events_;
    // the map keeps corpora in byte order.
    std::map<std::string_view, double> sums;
    for (const FeedbackEvent& e : events_) {
        // operator[] creates a summary with n_events 0 for a new corpus, so the checks below treat
        // it as its first event.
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
        // The id is filled only now, because entries created by operator[] have an empty one.
        summary.corpus_id = std::string(id);
        summary.mean_score = sums[id] / static_cast<double>(summary.n_events);
        out.push_back(std::move(summary));
    }
    return out;
}

}  // namespace korvane::records
