/*
 * Tests VectorStoreBridge. The bridge loads records page by page from a VectorStore, builds a
 * pipeline over their vectors with categories taken from a metadata key, then answers queries,
 * hybrid searches and projection syncs in store identifiers. ScriptedStore serves fixed records
 * and recall lists and can fail, repeat a cursor or return vectors that InMemoryStore would not;
 * filled_store uses InMemoryStore with clustered fixture records. Every bridge operation except
 * building needs a built pipeline, and a failed build leaves the previous pipeline, ids and size
 * in place. Captured swaps the global log sink for one scope, so the events the bridge emits can
 * be checked.
 */
#include "vector_store/bridge.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "common/log.hpp"
#include "fixtures.hpp"
#include "vector_store/memory_store.hpp"
#include "vector_store/runtime.hpp"

namespace korvane::vector_store {
namespace {

using testing::clustered_records;
using testing::record;
using testing::run;

// Vector length shared by the stores, the fixtures and the query vectors.
constexpr std::size_t kDim = 6;

// A store whose answers are scripted: records without vectors or of another length, which the
// in-memory store never returns, and failures on demand. No real backend here can produce them.
class ScriptedStore final : public VectorStore {
public:
    // Served by list in this order. Tests change it between builds to alter what the next load
    // sees.
    std::vector<VectorRecord> records;
    // Returned by search, cut to the first k entries.
    std::vector<SearchResult> recall;
    // The size of each set_payload call, in order, showing how sync splits its writes.
    std::vector<std::size_t> payload_batches;
    // When set, every list call fails with this error.
    std::optional<VectorStoreError> fail_list;
    std::optional<std::string> stuck_cursor;  // handed out for every page when set

    asio::awaitable<StoreResult<Unit>> upsert(std::vector<VectorRecord>) override { co_return Unit{}; }
    asio::awaitable<StoreResult<std::vector<SearchResult>>> search(std::vector<double>, std::uint64_t k) override {
        std::vector<SearchResult> out(recall.begin(), recall.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(k, recall.size())));
        co_return out;
    }
    asio::awaitable<StoreResult<Page>> list(std::optional<std::string> cursor, std::uint64_t limit) override {
        if (fail_list) co_return Err{*fail_list};
        // The cursor is the decimal offset of the next record. A page holds up to limit records,
        // and next_cursor is set only while records remain.
        const std::size_t offset = cursor ? std::stoul(*cursor) : 0;
        Page page;
        for (std::size_t i = offset; i < records.size() && i < offset + limit; ++i) page.records.push_back(records[i]);
        if (offset + page.records.size() < records.size()) page.next_cursor = std::to_string(offset + page.records.size());
        // Replaces the computed cursor on every page, the last one included.
        if (stuck_cursor) page.next_cursor = stuck_cursor;
        co_return page;
    }
    asio::awaitable<StoreResult<std::uint64_t>> count() override { co_return records.size(); }
    asio::awaitable<StoreResult<Unit>> set_payload(std::vector<PayloadUpdate> updates) override {
        payload_batches.push_back(updates.size());
        co_return Unit{};
    }
};

struct Captured {
    // Static so that a plain function given to log::set_sink can reach it. The mutex guards pushes
    // that may come from other threads.
    static inline std::mutex mutex;
    static inline std::vector<log::Event> events;
    static void sink(log::Event&& event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // Clears earlier events and installs the sink; the destructor removes the sink again.
    Captured() {
        events.clear();
        log::set_sink(&sink);
    }
    ~Captured() { log::set_sink(nullptr); }
};

// Records get ids "r-0" upward in fixture order, as the tests below read them.
std::shared_ptr<InMemoryStore> filled_store(std::size_t n) {
    auto store = std::make_shared<InMemoryStore>("docs", kDim);
    EXPECT_TRUE(run(store->upsert(clustered_records(n, kDim))).ok());
    return store;
}

VectorStoreBridge make_bridge(std::shared_ptr<VectorStore> store, BridgeConfig config = {}) {
    auto bridge = VectorStoreBridge::create(std::move(store), config);
    EXPECT_TRUE(bridge.ok());
    return std::move(bridge).value();
}

// Unit vector along axis, used as a query.
std::vector<double> unit(std::size_t axis) {
    std::vector<double> v(kDim, 0.0);
    v[axis] = 1.0;
    return v;
}

TEST(VectorStoreBridge, BatchSizeZeroIsRefused) {
    // batch_size is checked when the bridge is created, before any load.
    auto bridge = VectorStoreBridge::create(filled_store(3), BridgeConfig{.batch_size = 0});
    ASSERT_FALSE(bridge.ok());
    EXPECT_EQ(display(bridge.error()), "invalid configuration: batch_size must be at least 1");
}

// Before build_pipeline, each operation fails with the same message and size is 0.
TEST(VectorStoreBridge, EveryOperationNeedsAPipeline) {
    auto bridge = make_bridge(filled_store(5));
    const std::string message = "pipeline not built \u2014 call build_pipeline() first";
    auto synced = run(bridge.sync_projections());
    ASSERT_FALSE(synced.ok());
    EXPECT_EQ(display(synced.error()), message);
    auto hybrid = run(bridge.hybrid_search(unit(0), 3, 5));
    ASSERT_FALSE(hybrid.ok());
    EXPECT_EQ(display(hybrid.error()), message);
    auto queried = bridge.query(pipeline::request::Nearest{3}, unit(0));
    ASSERT_FALSE(queried.ok());
    EXPECT_EQ(display(queried.error()), message);
    EXPECT_EQ(bridge.size(), 0u);
}

TEST(VectorStoreBridge, TooFewRecords) {
    auto bridge = make_bridge(filled_store(2));
    auto built = run(bridge.build_pipeline("category"));
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(display(built.error()), "insufficient data: need at least 3 records, got 2");
}

// batch_size 3 sets the page limit, and max_records 10 stops the load in the middle of the fourth
// page, keeping r-0 to r-9 in store order.
TEST(VectorStoreBridge, LoadsPageByPageUpToMaxRecords) {
    auto bridge = make_bridge(filled_store(20), BridgeConfig{.batch_size = 3, .max_records = 10});
    auto built = run(bridge.build_pipeline("category"));
    ASSERT_TRUE(built.ok()) << display(built.error());
    ASSERT_EQ(bridge.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(bridge.store_ids()[i], "r-" + std::to_string(i));
    EXPECT_EQ((*built)->size(), 10u);
}

// r-1 now has a number under "category" and r-2 lacks the key, so both become "unknown". r-0 and
// r-3 keep their fixture category.
TEST(VectorStoreBridge, CategoriesComeFromTheKeyOrAreUnknown) {
    auto store = filled_store(9);
    ASSERT_TRUE(run(store->upsert({record("r-1", clustered_records(2, kDim)[1].vector, {{"category", 5}}),
                                   record("r-2", clustered_records(3, kDim)[2].vector, {{"other", "gamma"}})}))
                    .ok());
    auto bridge = make_bridge(store);
    auto built = run(bridge.build_pipeline("category"));
    ASSERT_TRUE(built.ok()) << display(built.error());
    const auto& categories = (*built)->categories();
    EXPECT_EQ(categories[0], "alpha");
    EXPECT_EQ(categories[1], "unknown");  // a number under the key
    EXPECT_EQ(categories[2], "unknown");  // key missing
    EXPECT_EQ(categories[3], "alpha");
}

// Both 0 and 1.5e-10 are rejected. The record is named by id and index, with its magnitude in
// two-decimal scientific notation.
TEST(VectorStoreBridge, NearZeroVectorNamesTheRecord) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "invalid configuration: record 'r-1' (index 1) is a near-zero vector (magnitude 0.00e0)"},
        {1.5e-10, "invalid configuration: record 'r-1' (index 1) is a near-zero vector (magnitude 1.50e-10)"},
    };
    for (const auto& [value, message] : cases) {
        auto store = filled_store(5);
        std::vector<double> tiny(kDim, 0.0);
        tiny[0] = value;
        ASSERT_TRUE(run(store->upsert({record("r-1", tiny)})).ok());
        auto bridge = make_bridge(store);
        auto built = run(bridge.build_pipeline("category"));
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(display(built.error()), message);
    }
}

// After a good build, a NaN in r-6 fails the rebuild, yet the old pipeline stays and sync still
// writes all 9 positions. Query vectors are checked the same way, naming inf or -inf and its
// position.
TEST(VectorStoreBridge, NonFiniteVectorsFailTheLoadAndKeepThePreviousState) {
    auto scripted = std::make_shared<ScriptedStore>();
    scripted->records = clustered_records(9, kDim);
    auto bridge = make_bridge(scripted, BridgeConfig{.batch_size = 4});
    auto first = run(bridge.build_pipeline("category"));
    ASSERT_TRUE(first.ok());
    scripted->records[6].vector[2] = std::nan("");
    auto poisoned = run(bridge.build_pipeline("category"));
    ASSERT_FALSE(poisoned.ok());
    EXPECT_EQ(display(poisoned.error()), "invalid configuration: record 'r-6' (index 6) has a non-finite value (NaN at position 2)");
    EXPECT_EQ(bridge.pipeline(), *first);
    scripted->payload_batches.clear();
    auto synced = run(bridge.sync_projections());
    ASSERT_TRUE(synced.ok());
    EXPECT_EQ(*synced, 9u);

    auto query = bridge.query(pipeline::request::Nearest{3}, std::vector<double>{1, HUGE_VAL, 0, 0, 0, 0});
    ASSERT_FALSE(query.ok());
    EXPECT_EQ(display(query.error()), "invalid configuration: query vector has a non-finite value (inf at position 1)");
    auto hybrid = run(bridge.hybrid_search({1, 0, 0, 0, 0, -HUGE_VAL}, 3, 5));
    ASSERT_FALSE(hybrid.ok());
    EXPECT_EQ(display(hybrid.error()), "invalid configuration: query vector has a non-finite value (-inf at position 5)");
}

// Ids r-2 and r-0 appear again at the end of the listing. Each keeps its first slot, but r-2 takes
// the later copy's data, so its category is "delta".
TEST(VectorStoreBridge, RepeatedIdsLoadOnceAtTheirFirstPositionWithTheLaterRecord) {
    auto scripted = std::make_shared<ScriptedStore>();
    auto records = clustered_records(8, kDim);
    scripted->records = records;
    VectorRecord later = records[5];
    later.id = "r-2";
    later.metadata = Metadata{{"category", "delta"}};
    scripted->records.push_back(later);
    scripted->records.push_back(records[0]);
    auto bridge = make_bridge(scripted, BridgeConfig{.batch_size = 3});
    auto built = run(bridge.build_pipeline("category"));
    ASSERT_TRUE(built.ok()) << display(built.error());
    EXPECT_EQ(bridge.store_ids(), (std::vector<std::string>{"r-0", "r-1", "r-2", "r-3", "r-4", "r-5", "r-6", "r-7"}));
    // A pipeline id is "s-" plus the four-digit slot number.
    EXPECT_EQ(*bridge.pipeline_id_for("r-2"), "s-0002");
    EXPECT_EQ((*built)->categories()[2], "delta");
}

// Record 3 is one value short, so its length differs from the expected 6. A failing list then
// passes through as a backend error.
TEST(VectorStoreBridge, StoreErrorsAndRaggedVectorsFailTheLoad) {
    auto scripted = std::make_shared<ScriptedStore>();
    scripted->records = clustered_records(5, kDim);
    scripted->records[3].vector.pop_back();
    auto bridge = make_bridge(scripted);
    auto ragged = run(bridge.build_pipeline("category"));
    ASSERT_FALSE(ragged.ok());
    EXPECT_EQ(display(ragged.error()), "dimension mismatch: expected 6, got 5");
    scripted->fail_list = Backend{"down"};
    auto failed = run(bridge.build_pipeline("category"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(display(failed.error()), "backend error: down");
}

// Page one hands out cursor "3", and the page at offset 3 hands out "3" again. The bridge stops on
// the repeat instead of looping forever, and once the cursor is cleared all 9 records load.
TEST(VectorStoreBridge, ACursorHandedOutTwiceEndsTheLoad) {
    auto scripted = std::make_shared<ScriptedStore>();
    scripted->records = clustered_records(9, kDim);
    scripted->stuck_cursor = "3";  // the second page points back at itself
    auto bridge = make_bridge(scripted, BridgeConfig{.batch_size = 3});
    auto built = run(bridge.build_pipeline("category"));
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(display(built.error()), "backend error: list returned the cursor \"3\" a second time; its pages would never end");
    scripted->stuck_cursor.reset();
    ASSERT_TRUE(run(bridge.build_pipeline("category")).ok());
    EXPECT_EQ(bridge.size(), 9u);
}

// run_here drives each coroutine on the calling thread instead of the runtime that run uses.
TEST(VectorStoreBridge, RunsOnTheCallingThreadWithoutARuntime) {
    auto bridge = make_bridge(filled_store(12), BridgeConfig{.batch_size = 5});
    auto built = run_here(bridge.build_pipeline("category"));
    ASSERT_TRUE(built.ok()) << display(built.error());
    EXPECT_EQ(bridge.size(), 12u);
    auto synced = run_here(bridge.sync_projections());
    ASSERT_TRUE(synced.ok());
    EXPECT_EQ(*synced, 12u);
}

// Results and request ids are both store ids. An unknown id is quoted with its embedded quote
// escaped. store_id_for passes unmapped strings through unchanged.
TEST(VectorStoreBridge, QueriesSpeakStoreIdentifiers) {
    auto bridge = make_bridge(filled_store(30));
    ASSERT_TRUE(run(bridge.build_pipeline("category")).ok());

    auto nearest = bridge.query(pipeline::request::Nearest{5}, clustered_records(1, kDim)[0].vector);
    ASSERT_TRUE(nearest.ok());
    const auto& hits = std::get<pipeline::output::Nearest>(*nearest).results;
    ASSERT_FALSE(hits.empty());
    for (const auto& hit : hits) EXPECT_EQ(hit.id.rfind("r-", 0), 0u) << hit.id;

    auto path = bridge.query(pipeline::request::ConceptPath{"r-0", "r-4", 10}, unit(0));
    ASSERT_TRUE(path.ok()) << display(path.error());
    const auto& found = std::get<pipeline::output::ConceptPath>(*path).path;
    ASSERT_TRUE(found);
    EXPECT_EQ(found->steps.front().id, "r-0");
    EXPECT_EQ(found->steps.back().id, "r-4");
    for (const auto& step : found->steps) EXPECT_EQ(step.id.rfind("r-", 0), 0u) << step.id;

    auto unknown = bridge.query(pipeline::request::ConceptPath{"r-0", "nope\"", 10}, unit(0));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(display(unknown.error()), "invalid configuration: unknown id: \"nope\\\"\"");

    EXPECT_EQ(bridge.store_id_for("s-0003"), "r-3");
    EXPECT_EQ(bridge.store_id_for("elsewhere"), "elsewhere");
    EXPECT_EQ(*bridge.pipeline_id_for("r-3"), "s-0003");
}

// The all-zero record makes the second build fail. Size, id mapping and queries still reflect the
// first 12 records.
TEST(VectorStoreBridge, FailedBuildKeepsThePreviousState) {
    auto store = filled_store(12);
    auto bridge = make_bridge(store);
    auto first = run(bridge.build_pipeline("category"));
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(run(store->upsert({record("zero", std::vector<double>(kDim, 0.0))})).ok());
    auto second = run(bridge.build_pipeline("category"));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(bridge.pipeline(), *first);
    EXPECT_EQ(bridge.size(), 12u);
    EXPECT_EQ(*bridge.pipeline_id_for("r-11"), "s-0011");
    EXPECT_FALSE(bridge.pipeline_id_for("zero").ok());
    EXPECT_TRUE(bridge.query(pipeline::request::Nearest{3}, unit(1)).ok());
}

TEST(VectorStoreBridge, BuildWithConfigUsesTheConfiguredProjection) {
    auto bridge = make_bridge(filled_store(30));
    config::PipelineConfig config;
    config.projection_kind = config::ProjectionKind::KernelPca;
    auto built = run(bridge.build_pipeline_with_config("category", config));
    ASSERT_TRUE(built.ok()) << display(built.error());
    EXPECT_NE((*built)->projection().get<projection::KernelPcaProjection>(), nullptr);
}

// After sync each stored record keeps its category and gains radius, theta and phi, equal to the
// built projection of its vector. With batch size 4, ten positions are written as 4, 4 and 2.
TEST(VectorStoreBridge, SyncWritesPositionsInChunks) {
    auto store = filled_store(10);
    auto bridge = make_bridge(store, BridgeConfig{.batch_size = 4});
    auto built = run(bridge.build_pipeline("category"));
    ASSERT_TRUE(built.ok());
    auto synced = run(bridge.sync_projections());
    ASSERT_TRUE(synced.ok());
    EXPECT_EQ(*synced, 10u);
    auto page = run(store->list(std::nullopt, 100));
    ASSERT_TRUE(page.ok());
    for (std::size_t i = 0; i < page->records.size(); ++i) {
        const auto& r = page->records[i];
        EXPECT_EQ(find_entry(r.metadata, "category")->as_string() != nullptr, true);
        const auto expected = (*built)->projection().project(r.vector);
        EXPECT_EQ(find_entry(r.metadata, kRadiusKey)->as_double(), expected.r) << r.id;
        EXPECT_EQ(find_entry(r.metadata, kThetaKey)->as_double(), expected.theta) << r.id;
        EXPECT_EQ(find_entry(r.metadata, kPhiKey)->as_double(), expected.phi) << r.id;
    }

    auto scripted = std::make_shared<ScriptedStore>();
    scripted->records = clustered_records(10, kDim);
    auto chunked = make_bridge(scripted, BridgeConfig{.batch_size = 4});
    ASSERT_TRUE(run(chunked.build_pipeline("category")).ok());
    EXPECT_EQ(*run(chunked.sync_projections()), 10u);
    EXPECT_EQ(scripted->payload_batches, (std::vector<std::size_t>{4, 4, 2}));

    // The largest batch size is one chunk, not an overflow.
    scripted->payload_batches.clear();
    auto whole = make_bridge(scripted, BridgeConfig{.batch_size = UINT64_MAX});
    ASSERT_TRUE(run(whole.build_pipeline("category")).ok());
    EXPECT_EQ(*run(whole.sync_projections()), 10u);
    EXPECT_EQ(scripted->payload_batches, (std::vector<std::size_t>{10}));
}

// Of five recalled hits, the one with no vector and the one of length 1 are dropped. The rest are
// re-ranked by closeness to q, so the two equal "close" hits come first in recall order, ahead of
// "far" despite its higher store score.
TEST(VectorStoreBridge, HybridSearchReRanksStablyAndKeepsStoreScores) {
    auto scripted = std::make_shared<ScriptedStore>();
    scripted->records = clustered_records(6, kDim);
    const auto q = unit(0);
    std::vector<double> close = unit(0), other = unit(1);
    close[1] = 0.1;
    scripted->recall = {
        SearchResult{"far", 0.9, other, {}},
        SearchResult{"tie-1", 0.5, close, {}},
        SearchResult{"no-vector", 0.99, std::nullopt, {}},
        SearchResult{"short", 0.98, std::vector<double>{1.0}, {}},
        SearchResult{"tie-2", 0.4, close, {}},
    };
    auto bridge = make_bridge(scripted);
    ASSERT_TRUE(run(bridge.build_pipeline("category")).ok());

    Captured log;
    // final_k 2 with recall_k 5 yields two results and one debug event with the drop counts.
    auto top = run(bridge.hybrid_search(q, 2, 5));
    ASSERT_TRUE(top.ok());
    ASSERT_EQ(top->size(), 2u);
    EXPECT_EQ((*top)[0].id, "tie-1");
    EXPECT_EQ((*top)[1].id, "tie-2");
    EXPECT_EQ((*top)[0].score, 0.5);  // the store's score, not the re-rank key
    ASSERT_EQ(Captured::events.size(), 1u);
    const auto& debug = Captured::events[0];
    EXPECT_EQ(debug.level, log::Level::Debug);
    EXPECT_EQ(debug.target, "korvane_vectordb::bridge");
    ASSERT_EQ(debug.fields.size(), 2u);
    EXPECT_EQ(debug.fields[0].name, "dropped_no_vector");
    EXPECT_EQ(std::get<std::uint64_t>(debug.fields[0].value), 1u);
    EXPECT_EQ(debug.fields[1].name, "dropped_dim_mismatch");
    EXPECT_EQ(std::get<std::uint64_t>(debug.fields[1].value), 1u);

    // The second Captured clears the events left by the first search.
    Captured again;
    // Only 3 usable hits for a final_k of 10, so a warning carries the counts instead of a debug
    // event.
    auto all = run(bridge.hybrid_search(q, 10, 5));
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[2].id, "far");
    ASSERT_EQ(Captured::events.size(), 1u);
    const auto& warning = Captured::events[0];
    EXPECT_EQ(warning.level, log::Level::Warn);
    EXPECT_EQ(warning.message,
              "hybrid_search returned fewer results than requested; consider raising recall_k or enabling vector "
              "storage on the backend");
    std::vector<std::pair<std::string, std::uint64_t>> fields;
    for (const auto& f : warning.fields) fields.emplace_back(f.name, std::get<std::uint64_t>(f.value));
    EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::uint64_t>>{
                          {"recalled", 5}, {"dropped_no_vector", 1}, {"dropped_dim_mismatch", 1}, {"final_k", 10}, {"recall_k", 5}}));
}

// recall_k 2 below final_k 5 returns 2 results with a warning. recall_k 10 for final_k 3 returns
// exactly 3 and logs nothing.
TEST(VectorStoreBridge, HybridSearchWithSmallRecallWarns) {
    auto bridge = make_bridge(filled_store(20));
    ASSERT_TRUE(run(bridge.build_pipeline("category")).ok());
    Captured log;
    auto found = run(bridge.hybrid_search(unit(0), 5, 2));
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->size(), 2u);
    ASSERT_EQ(Captured::events.size(), 1u);
    EXPECT_EQ(Captured::events[0].level, log::Level::Warn);

    Captured quiet;
    auto enough = run(bridge.hybrid_search(unit(0), 3, 10));
    ASSERT_TRUE(enough.ok());
    EXPECT_EQ(enough->size(), 3u);
    EXPECT_TRUE(Captured::events.empty());
}

}  // namespace
}  // namespace korvane::vector_store
