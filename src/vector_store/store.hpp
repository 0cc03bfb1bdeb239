// The contract every vector store backend meets: asynchronous upsert, cosine search, paged
// listing, counting and payload annotation. The bridge is written against this alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "vector_store/error.hpp"
#include "vector_store/types.hpp"

namespace korvane::vector_store {

template <class T>
using StoreResult = Result<T, VectorStoreError>;

struct Page {
    std::vector<VectorRecord> records;
    std::optional<std::string> next_cursor;  // absent after the last page
};

class VectorStore {
public:
    virtual ~VectorStore() = default;

    virtual asio::awaitable<StoreResult<Unit>> upsert(std::vector<VectorRecord> records) = 0;
    // At most k results, best first.
    virtual asio::awaitable<StoreResult<std::vector<SearchResult>>> search(std::vector<double> query,
                                                                           std::uint64_t k) = 0;
    virtual asio::awaitable<StoreResult<Page>> list(std::optional<std::string> cursor, std::uint64_t limit) = 0;
    // A page of list for a build, which reads of each record's metadata only the entry under
    // `key`: a store may leave the rest out.
    virtual asio::awaitable<StoreResult<Page>> list_keyed(std::optional<std::string> cursor, std::uint64_t limit,
                                                          std::string key) {
        static_cast<void>(key);
        co_return co_await list(std::move(cursor), limit);
    }
    virtual asio::awaitable<StoreResult<std::uint64_t>> count() = 0;
    virtual asio::awaitable<StoreResult<Unit>> set_payload(std::vector<PayloadUpdate> updates) = 0;
};

}  // namespace korvane::vector_store
