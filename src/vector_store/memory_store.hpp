// The in-memory reference store: brute-force cosine search over records kept in first-insertion
// order, with each record's norm computed once when it is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "vector_store/rw_lock.hpp"
#include "vector_store/store.hpp"

namespace korvane::vector_store {

// From this many records on, search scores on the data-parallel pool.
inline constexpr std::size_t kParallelScoringThreshold = 256;

class InMemoryStore final : public VectorStore {
public:
    InMemoryStore(std::string collection, std::uint64_t dimension);

    const std::string& collection() const noexcept { return collection_; }
    std::uint64_t dimension() const noexcept { return dimension_; }

    // Stops at the first vector of the wrong length or with a NaN or infinite value; the records
    // before it stay stored.
    asio::awaitable<StoreResult<Unit>> upsert(std::vector<VectorRecord> records) override;
    asio::awaitable<StoreResult<std::vector<SearchResult>>> search(std::vector<double> query,
                                                                   std::uint64_t k) override;
    // The cursor is the decimal offset into insertion order.
    asio::awaitable<StoreResult<Page>> list(std::optional<std::string> cursor, std::uint64_t limit) override;
    asio::awaitable<StoreResult<std::uint64_t>> count() override;
    // Updates for identifiers that are not stored are skipped.
    asio::awaitable<StoreResult<Unit>> set_payload(std::vector<PayloadUpdate> updates) override;

private:
    // Records are never removed, so a record's slot is its position in insertion order: slot i
    // holds ids[i], its vector at vectors[i * dimension], its norm and metadata. One contiguous
    // block of vectors keeps the scan streaming through memory.
    struct State {
        std::vector<std::string> ids;
        std::vector<double> vectors;
        std::vector<double> norms;
        std::vector<Metadata> metadata;
        std::unordered_map<std::string, std::size_t> slots;
    };

    std::vector<double> scores(const State& state, const double* query, double query_norm) const;
    VectorRecord record_at(const State& state, std::size_t slot) const;

    std::string collection_;
    std::uint64_t dimension_;
    AsyncRwLock lock_;
    State state_;
};

// The decimal offset a list cursor stands for: an optional '+' and digits only.
std::optional<std::uint64_t> parse_cursor(std::string_view cursor) noexcept;

}  // namespace korvane::vector_store
