/*
 * Brute-force in-memory store: upsert validates records and writes them into parallel columns
 * under the exclusive lock, while search, list and count read them under the shared lock. Norms
 * are computed once at upsert, so search costs one dot product per record and then keeps the k
 * best with nth_element, sorting only those. List walks insertion order from a decimal offset
 * cursor, and set_payload merges keys into metadata.
 */
#include "vector_store/memory_store.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <utility>

#include "category/float_order.hpp"
#include "common/norm.hpp"
#include "common/parallel.hpp"
#include "common/dot.hpp"
#include "common/quoted.hpp"
#include "pipeline/pipeline.hpp"

namespace korvane::vector_store {
namespace {

using simd::dot;

// Norms below this count as zero: a zero query scores every record 0, and a zero record scores 0,
// instead of dividing by a near-zero norm.
constexpr double kZeroNorm = 2.220446049250313e-16;
constexpr std::size_t kScoringGrain = 128;  // records per pool chunk

// Exactly sqrt(a·a) where that neither overflows nor underflows.
double norm(const double* a, std::size_t n) { return norm_from(a, n, dot(a, a, n)); }

// The cosine from unit-scaled values, for vectors whose plain dot product overflows: each term is
// then at most 1 in magnitude.
double scaled_cosine(const double* a, double a_norm, const double* b, double b_norm, std::size_t n) {
    // Dividing each component by its vector's norm first keeps every product finite, and the sum
    // is then the cosine itself, within rounding.
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += (a[i] / a_norm) * (b[i] / b_norm);
    return sum;
}

// Geometric growth, so that appending one element afterwards cannot throw.
template <class T>
void grow_for_one(std::vector<T>& v) {
    // Capacity 0 grows to 16, then 16 to 32 and 32 to 64.
    if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(16, 2 * v.capacity()));
}

}  // namespace

// Strips one leading '+', which from_chars would reject: "+12" gives 12, while "", "+", "++1",
// "-1", "12a" and values past the uint64 range give nullopt.
std::optional<std::uint64_t> parse_cursor(std::string_view cursor) noexcept {
    if (!cursor.empty() && cursor.front() == '+') cursor.remove_prefix(1);
    if (cursor.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), value);
    if (ec != std::errc() || end != cursor.data() + cursor.size()) return std::nullopt;
    return value;
}

InMemoryStore::InMemoryStore(std::string collection, std::uint64_t dimension)
    : collection_(std::move(collection)), dimension_(dimension) {}

// Holds the exclusive lock for the whole batch, so no reader sees a record half written; a
// duplicate id later in the same batch overwrites the slot the earlier one created.
asio::awaitable<StoreResult<Unit>> InMemoryStore::upsert(std::vector<VectorRecord> records) {
    auto guard = co_await lock_.lock();
    State& s = state_;
    const std::size_t d = dimension_;
    for (auto& record : records) {
        if (record.vector.size() != d) co_return Err{VectorStoreError{DimensionMismatch{d, record.vector.size()}}};
        if (const auto bad = first_non_finite(record.vector))
            co_return Err{VectorStoreError{InvalidConfig{"record " + debug_quoted(record.id) +
                                                         " has a non-finite vector value (" +
                                                         non_finite_detail(record.vector, *bad) + ")"}}};
        const double record_norm = norm(record.vector.data(), d);
        const auto it = s.slots.find(record.id);
        if (it != s.slots.end()) {
            const std::size_t slot = it->second;
            // An existing id keeps its slot, and with it its place in list order and its tie-break
            // rank in search.
            std::copy(record.vector.begin(), record.vector.end(), s.vectors.begin() + static_cast<std::ptrdiff_t>(slot * d));
            s.norms[slot] = record_norm;
            s.metadata[slot] = std::move(record.metadata);  // replaced, not merged
            continue;
        }
        // Room first, so that once the id is mapped nothing below can throw and the columns
        // never disagree.
        grow_for_one(s.ids);
        grow_for_one(s.norms);
        grow_for_one(s.metadata);
        // The vector block grows the same way, in whole records: with d = 3 and size = capacity =
        // 6 it reserves max(9, 12) = 12.
        if (s.vectors.capacity() - s.vectors.size() < d) s.vectors.reserve(std::max(s.vectors.size() + d, 2 * s.vectors.capacity()));
        // The id is copied into the map before it is moved into ids, because the other order would
        // key the map with a moved-from string; the mapped index is the new slot.
        s.slots.emplace(record.id, s.ids.size());
        s.ids.push_back(std::move(record.id));
        s.vectors.insert(s.vectors.end(), record.vector.begin(), record.vector.end());
        s.norms.push_back(record_norm);
        s.metadata.push_back(std::move(record.metadata));
    }
    co_return Unit{};
}

std::vector<double> InMemoryStore::scores(const State& state, const double* query, double query_norm) const {
    const std::size_t n = state.ids.size();
    const std::size_t d = dimension_;
    std::vector<double> out(n, 0.0);
    if (query_norm < kZeroNorm) return out;
    // Chunks of kScoringGrain slots each write only their own entries of out, so they need no
    // locking.
    parallel::for_each_chunk(
        n, kScoringGrain,
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const double record_norm = state.norms[i];
                if (record_norm < kZeroNorm) continue;
                const double* record = state.vectors.data() + i * d;
                out[i] = dot(query, record, d) / (query_norm * record_norm);
                // When the plain dot product overflows, the quotient is infinite or NaN, and the
                // scaled form recomputes it without overflow.
                if (!std::isfinite(out[i])) out[i] = scaled_cosine(query, query_norm, record, record_norm, d);
            }
        },
        kParallelScoringThreshold);
    return out;
}

// Copies the record out, so results stay valid once the lock is released.
VectorRecord InMemoryStore::record_at(const State& state, std::size_t slot) const {
    const auto first = state.vectors.begin() + static_cast<std::ptrdiff_t>(slot * dimension_);
    return VectorRecord{state.ids[slot], std::vector<double>(first, first + static_cast<std::ptrdiff_t>(dimension_)),
                        state.metadata[slot]};
}

asio::awaitable<StoreResult<std::vector<SearchResult>>> InMemoryStore::search(std::vector<double> query,
                                                                              std::uint64_t k) {
    if (query.size() != dimension_) co_return Err{VectorStoreError{DimensionMismatch{dimension_, query.size()}}};
    if (const auto bad = first_non_finite(query))
        co_return Err{VectorStoreError{InvalidConfig{"query vector has a non-finite value (" +
                                                     non_finite_detail(query, *bad) + ")"}}};
    auto guard = co_await lock_.lock_shared();
    const State& s = state_;
    const std::vector<double> score = scores(s, query.data(), norm(query.data(), query.size()));

    // Highest score first under the total order of doubles; equal scores by insertion order.
    const auto better = [&](std::size_t a, std::size_t b) {
        const auto ka = category::total_order_key(score[a]), kb = category::total_order_key(score[b]);
        // Breaking ties by slot makes the order strict, so the set of k records kept is fully
        // determined.
        return ka != kb ? ka > kb : a < b;
    };
    std::vector<std::size_t> order(score.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // With k below n, nth_element moves the k best to the front and the rest is erased, so only k
    // get sorted; k = 0 leaves no results, and k at or above n sorts all.
    if (k < order.size()) {
        const auto kth = order.begin() + static_cast<std::ptrdiff_t>(k);
        std::nth_element(order.begin(), kth, order.end(), better);
        order.erase(kth, order.end());
    }
    std::sort(order.begin(), order.end(), better);

    std::vector<SearchResult> results;
    results.reserve(order.size());
    for (const std::size_t slot : order) {
        VectorRecord record = record_at(s, slot);
        results.push_back(SearchResult{std::move(record.id), score[slot], std::move(record.vector),
                                       std::move(record.metadata)});
    }
    co_return results;
}

asio::awaitable<StoreResult<Page>> InMemoryStore::list(std::optional<std::string> cursor, std::uint64_t limit) {
    std::uint64_t offset = 0;
    if (cursor) {
        const auto parsed = parse_cursor(*cursor);
        // A malformed cursor fails as InvalidConfig before the lock is taken.
        if (!parsed)
            co_return Err{VectorStoreError{InvalidConfig{"invalid pagination cursor: " + debug_quoted(*cursor)}}};
        offset = *parsed;
    }
    auto guard = co_await lock_.lock_shared();
    const State& s = state_;
    const std::uint64_t total = s.ids.size();
    Page page;
    // With 250 records and limit 100, no cursor returns slots 0 to 99 with next cursor "100",
    // while cursor "200" returns 200 to 249 and no next cursor; an offset at or past the end gives
    // an empty page with no cursor.
    if (offset < total) {
        const std::uint64_t length = std::min(limit, total - offset);
        page.records.reserve(length);
        for (std::uint64_t i = offset; i < offset + length; ++i) page.records.push_back(record_at(s, i));
        if (offset + length < total) page.next_cursor = std::to_string(offset + length);
    }
    co_return page;
}

asio::awaitable<StoreResult<std::uint64_t>> InMemoryStore::count() {
    auto guard = co_await lock_.lock_shared();
    co_return static_cast<std::uint64_t>(state_.ids.size());
}

// Unlike upsert, this merges: each entry replaces the value under its key or is appended, and
// other keys and the vector stay as they were.
asio::awaitable<StoreResult<Unit>> InMemoryStore::set_payload(std::vector<PayloadUpdate> updates) {
    auto guard = co_await lock_.lock();
    for (auto& update : updates) {
        const auto it = state_.slots.find(update.id);
        if (it == state_.slots.end()) continue;
        Metadata& metadata = state_.metadata[it->second];
        for (auto& entry : update.payload) set_entry(metadata, std::move(entry.key), std::move(entry.value));
    }
    co_return Unit{};
}

}  // namespace korvane::vector_store
