/*
 * Exercises InMemoryStore through its awaitable methods, each driven to completion on the shared
 * test runtime by run(). Records are written with upsert and read back with list, count and
 * search, and their metadata is changed with set_payload. Together the tests pin down several
 * behaviours: insertion order is kept, and a failing batch stops at the first bad record. Search
 * scores are cosines, including for zero and overflowing vectors. Pagination cursors are decimal
 * offsets. Results do not depend on the parallel thread count, and concurrent writers lose no
 * records.
 */
#include "vector_store/memory_store.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <cmath>
#include <thread>

#include "common/parallel.hpp"
#include "fixtures.hpp"

namespace korvane::vector_store {
namespace {

using testing::clustered_records;
using testing::record;
using testing::run;

// Returns the ids in the order the records arrive, so comparisons against it also check ordering.
std::vector<std::string> ids_of(const std::vector<VectorRecord>& records) {
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r.id);
    return ids;
}

std::vector<VectorRecord> list_all(InMemoryStore& store) {
    // The limit of 100000 is far above the 2000 records the largest test stores, so one page holds
    // everything and its cursor can be ignored.
    auto page = run(store.list(std::nullopt, 100000));
    EXPECT_TRUE(page.ok());
    return page->records;
}

TEST(InMemoryStore, NewStoreIsEmpty) {
    InMemoryStore store("docs", 3);
    EXPECT_EQ(*run(store.count()), 0u);
    auto found = run(store.search({1.0, 0.0, 0.0}, 5));
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(found->empty());
}

TEST(InMemoryStore, UpsertOfAnExistingIdReplacesInPlace) {
    InMemoryStore store("docs", 2);
    ASSERT_TRUE(run(store.upsert({record("a", {1, 0}, {{"k", 1}, {"old", true}}), record("b", {0, 1})})).ok());
    // "a" is upserted again after the new "c", yet the listing below still starts with "a". A
    // replaced record therefore keeps its original position instead of moving to the end.
    ASSERT_TRUE(run(store.upsert({record("c", {1, 1}), record("a", {0, 2}, {{"k", 2}})})).ok());
    const auto all = list_all(store);
    EXPECT_EQ(ids_of(all), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(all[0].vector, (std::vector<double>{0, 2}));
    EXPECT_EQ(all[0].metadata, (Metadata{{"k", 2}}));  // replaced, not merged
    EXPECT_EQ(*run(store.count()), 3u);
    // The cached norm follows the new vector: a query along it scores 1.
    auto found = run(store.search({0.0, 5.0}, 1));
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->at(0).id, "a");
    // The query {0, 5} and the stored vector {0, 2} give a dot product of 10 and norms of 5 and 2,
    // so the cosine is exactly 1. A norm left over from the old vector {1, 0} would give 0
    // instead.
    EXPECT_DOUBLE_EQ(found->at(0).score, 1.0);
}

TEST(InMemoryStore, WrongLengthStopsTheBatchAfterStoringWhatCameBefore) {
    InMemoryStore store("docs", 4);
    // Record "c" has three values where four are required. The call fails at "c", and "d" is never
    // stored, even though it is valid.
    auto stored = run(store.upsert({record("a", {1, 0, 0, 0}), record("b", {0, 1, 0, 0}), record("c", {1, 1, 1}),
                                    record("d", {0, 0, 0, 1})}));
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(display(stored.error()), "dimension mismatch: expected 4, got 3");
    EXPECT_EQ(ids_of(list_all(store)), (std::vector<std::string>{"a", "b"}));
}

TEST(InMemoryStore, NonFiniteValuesAreRefusedInRecordsAndQueries) {
    // HUGE_VAL is positive infinity, and negating it gives the third case.
    const double nan = std::nan(""), inf = HUGE_VAL;
    const std::pair<double, const char*> cases[] = {{nan, "NaN"}, {inf, "inf"}, {-inf, "-inf"}};
    for (const auto& [value, shown] : cases) {
        InMemoryStore store("docs", 3);
        auto stored = run(store.upsert({record("a", {1, 0, 0}), record("b", {0, value, 1}), record("c", {0, 0, 1})}));
        ASSERT_FALSE(stored.ok());
        EXPECT_EQ(display(stored.error()),
                  std::string("invalid configuration: record \"b\" has a non-finite vector value (") + shown + " at position 1)");
        // "b" is refused, and the batch stops there, so only the "a" that came before it survives.
        EXPECT_EQ(ids_of(list_all(store)), (std::vector<std::string>{"a"}));
        // The bad value sits at position 0 of the query, which the expected message reports.
        auto found = run(store.search({value, 1, 0}, 3));
        ASSERT_FALSE(found.ok());
        EXPECT_EQ(display(found.error()),
                  std::string("invalid configuration: query vector has a non-finite value (") + shown + " at position 0)");
    }
}

TEST(InMemoryStore, HugeFiniteVectorsScoreTheirCosine) {
    // Squares and products of such values overflow; the score must still be the cosine.
    InMemoryStore store("docs", 3);
    ASSERT_TRUE(run(store.upsert({record("huge", {3e200, 4e200, 0}), record("plain", {0, 0, 1})})).ok());
    // The third query has components near 1e301, whose squares are far beyond the largest double.
    // It points exactly opposite "huge", so its expected cosine is -1.
    const std::vector<std::vector<double>> queries = {{3, 4, 0}, {3e200, 4e200, 0}, {-6e300, -8e300, 0}};
    const double expected[] = {1.0, 1.0, -1.0};
    for (std::size_t q = 0; q < queries.size(); ++q) {
        auto found = run(store.search(queries[q], 2));
        ASSERT_TRUE(found.ok());
        for (const auto& hit : *found) {
            ASSERT_TRUE(std::isfinite(hit.score)) << hit.id;
            if (hit.id == "huge") EXPECT_NEAR(hit.score, expected[q], 1e-12);
            // "plain" lies along the third axis, and every query has 0 there, so it must score
            // exactly 0 rather than NaN.
            if (hit.id == "plain") EXPECT_EQ(hit.score, 0.0);
        }
    }
}

TEST(InMemoryStore, ZeroVectorsScoreZero) {
    InMemoryStore store("docs", 3);
    ASSERT_TRUE(run(store.upsert({record("zero", {0, 0, 0}), record("x", {1, 0, 0}), record("neg", {-1, 0, 0})})).ok());
    // Against the query {2, 0, 0}, "x" scores 1, "zero" scores 0 instead of NaN, and "neg" scores
    // -1. The results come back in descending score order.
    auto found = run(store.search({2.0, 0.0, 0.0}, 3));
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 3u);
    EXPECT_EQ((*found)[0].id, "x");
    EXPECT_EQ((*found)[1].id, "zero");
    EXPECT_EQ((*found)[1].score, 0.0);
    EXPECT_EQ((*found)[2].score, -1.0);  // not clamped, not dropped
    auto from_zero = run(store.search({0.0, 0.0, 0.0}, 3));
    ASSERT_TRUE(from_zero.ok());
    // A zero query has no direction either, so every record scores 0.
    for (const auto& hit : *from_zero) EXPECT_EQ(hit.score, 0.0);
}

TEST(InMemoryStore, SearchChecksTheQueryLengthAndReturnsCopies) {
    InMemoryStore store("docs", 3);
    ASSERT_TRUE(run(store.upsert({record("a", {1, 2, 3}, {{"tag", "t"}})})).ok());
    auto wrong = run(store.search({1.0, 2.0}, 1));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(display(wrong.error()), "dimension mismatch: expected 3, got 2");
    // Asking for 10 results from a store of one record returns just that record, and the result is
    // not padded.
    auto found = run(store.search({1.0, 2.0, 3.0}, 10));
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].vector, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ((*found)[0].metadata, (Metadata{{"tag", "t"}}));
}

TEST(InMemoryStore, ListPagesByCursor) {
    InMemoryStore store("docs", 1);
    // With a limit of 2 over five records, the pages start at offsets 0, 2 and 4. The page at
    // offset 4 holds only "e" and returns no next cursor, which gives the expected cursor sequence
    // "2", "4", none.
    ASSERT_TRUE(run(store.upsert({record("a", {1}), record("b", {2}), record("c", {3}), record("d", {4}), record("e", {5})})).ok());
    std::vector<std::optional<std::string>> cursors;
    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    do {
        auto page = run(store.list(cursor, 2));
        ASSERT_TRUE(page.ok());
        for (const auto& r : page->records) seen.push_back(r.id);
        cursor = page->next_cursor;
        cursors.push_back(cursor);
    } while (cursor);
    EXPECT_EQ(cursors, (std::vector<std::optional<std::string>>{"2", "4", std::nullopt}));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

    // A leading plus sign is accepted, so "+3" starts at offset 3 and yields "d" and "e".
    auto plus = run(store.list(std::string("+3"), 10));
    ASSERT_TRUE(plus.ok());
    EXPECT_EQ(ids_of(plus->records), (std::vector<std::string>{"d", "e"}));
    // An offset past the end gives an empty page with no cursor, not an error.
    auto past = run(store.list(std::string("99"), 10));
    ASSERT_TRUE(past.ok());
    EXPECT_TRUE(past->records.empty());
    EXPECT_FALSE(past->next_cursor);
}

TEST(InMemoryStore, MalformedCursorsAreInvalidConfig) {
    InMemoryStore store("docs", 1);
    // Cases refused here include a sign other than plus, an empty cursor and a trailing space. The
    // last one has 20 digits and exceeds the largest 64-bit unsigned value of about 1.8e19.
    const std::pair<const char*, const char*> cases[] = {
        {"-1", "invalid configuration: invalid pagination cursor: \"-1\""},
        {"x", "invalid configuration: invalid pagination cursor: \"x\""},
        {"", "invalid configuration: invalid pagination cursor: \"\""},
        {"1 ", "invalid configuration: invalid pagination cursor: \"1 \""},
        {"99999999999999999999", "invalid configuration: invalid pagination cursor: \"99999999999999999999\""},
    };
    for (const auto& [cursor, message] : cases) {
        auto page = run(store.list(std::string(cursor), 2));
        ASSERT_FALSE(page.ok()) << cursor;
        EXPECT_TRUE(std::holds_alternative<InvalidConfig>(page.error()));
        EXPECT_EQ(display(page.error()), message);
    }
}

TEST(InMemoryStore, SetPayloadMergesKeysAndSkipsUnknownIds) {
    InMemoryStore store("docs", 1);
    ASSERT_TRUE(run(store.upsert({record("a", {1}, {{"keep", 1}, {"over", "old"}})})).ok());
    // The update for "missing" names no stored record. It is skipped, and the whole call still
    // succeeds.
    ASSERT_TRUE(run(store.set_payload({PayloadUpdate{"a", {{"over", "new"}, {"added", nullptr}}},
                                       PayloadUpdate{"missing", {{"x", 1}}}}))
                    .ok());
    const auto all = list_all(store);
    ASSERT_EQ(all.size(), 1u);
    // Merging keeps "keep", overwrites "over", and adds "added" with a null value.
    EXPECT_EQ(all[0].metadata, (Metadata{{"keep", 1}, {"over", "new"}, {"added", nullptr}}));
}

// Reference scores: the plain cosine of each record, computed independently.
TEST(InMemoryStore, ParallelSearchIsExactAndIndependentOfThreadCount) {
    // The dimension of 37 is not a multiple of 3, so the cluster pattern in clustered_records does
    // not line up evenly.
    const std::size_t dim = 37;
    InMemoryStore store("docs", dim);
    auto records = clustered_records(1500, dim);
    ASSERT_TRUE(run(store.upsert(records)).ok());
    std::vector<double> query(dim);
    for (std::size_t j = 0; j < dim; ++j) query[j] = std::sin(static_cast<double>(j) + 0.5);

    parallel::set_thread_count(1);
    auto serial = run(store.search(query, 25));
    parallel::set_thread_count(4);
    auto threaded = run(store.search(query, 25));
    // Setting the thread count back to 0 keeps later tests from inheriting the count of 4.
    parallel::set_thread_count(0);
    ASSERT_TRUE(serial.ok() && threaded.ok());
    ASSERT_EQ(serial->size(), 25u);
    for (std::size_t i = 0; i < 25; ++i) {
        EXPECT_EQ((*serial)[i].id, (*threaded)[i].id);
        // Comparing the raw bits demands identical scores from the serial and threaded runs, not
        // merely close ones.
        EXPECT_EQ(std::bit_cast<std::uint64_t>((*serial)[i].score), std::bit_cast<std::uint64_t>((*threaded)[i].score));
    }

    // The reference uses plain sums with no overflow handling. That is adequate here because the
    // clustered values stay near 3 or below.
    std::vector<std::pair<double, std::string>> expected;
    for (const auto& r : records) {
        double ab = 0, aa = 0, bb = 0;
        for (std::size_t j = 0; j < dim; ++j) {
            ab += query[j] * r.vector[j];
            aa += query[j] * query[j];
            bb += r.vector[j] * r.vector[j];
        }
        expected.emplace_back(ab / (std::sqrt(aa) * std::sqrt(bb)), r.id);
    }
    // The order is by descending score only, and the id check below assumes the top 25 scores
    // contain no ties.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < 25; ++i) {
        EXPECT_NEAR((*serial)[i].score, expected[i].first, 1e-12);
        EXPECT_EQ((*serial)[i].id, expected[i].second);
    }
}

// Four threads each upsert 25 batches of 20 records with ids of the form thread-batch-index, 2000
// distinct ids in all. Searches and payload updates are interleaved with the writes.
TEST(InMemoryStore, ConcurrentWritersAndReadersLoseNothing) {
    InMemoryStore store("docs", 4);
    constexpr int kThreads = 4, kBatches = 25, kPerBatch = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int b = 0; b < kBatches; ++b) {
                std::vector<VectorRecord> batch;
                for (int i = 0; i < kPerBatch; ++i)
                    batch.push_back(record(std::to_string(t) + "-" + std::to_string(b) + "-" + std::to_string(i),
                                           {1.0 + t, 1.0 * b, 1.0 * i, 1.0}));
                ASSERT_TRUE(run(store.upsert(std::move(batch))).ok());
                ASSERT_TRUE(run(store.search({1, 1, 1, 1}, 3)).ok());
                // "t-0-0" is stored in this thread's first batch, so every update here targets an
                // existing record.
                ASSERT_TRUE(run(store.set_payload({PayloadUpdate{std::to_string(t) + "-0-0", {{"b", b}}}})).ok());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(*run(store.count()), std::uint64_t{kThreads * kBatches * kPerBatch});
    const auto ids = ids_of(list_all(store));
    // The set of distinct ids must also reach 2000, so a record overwritten by mistake or listed
    // twice would fail the test.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 2000u);
}

// parse_cursor yields an offset or nothing. It allows a single leading plus sign and no prefix
// such as "0x".
TEST(ParseCursor, AcceptsOptionalPlusAndDigitsOnly) {
    EXPECT_EQ(parse_cursor("0"), 0u);
    EXPECT_EQ(parse_cursor("+12"), 12u);
    EXPECT_FALSE(parse_cursor("+"));
    EXPECT_FALSE(parse_cursor("++1"));
    EXPECT_FALSE(parse_cursor("0x1"));
}

}  // namespace
}  // namespace korvane::vector_store
