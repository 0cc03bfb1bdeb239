/*
 * Tests that FeedbackAggregator keeps each recorded score as given but clamps scores into 0 to 1
 * in its per-corpus summaries, and returns corpus ids sorted by raw bytes. It also tests that
 * migration_lock hands back one shared mutex per path from a bounded cache.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "records/feedback.hpp"
#include "records/migration_locks.hpp"

namespace korvane::records {
namespace {

TEST(Feedback, SummariesClampScoresButKeepThem) {
    FeedbackAggregator agg;
    agg.record({"b", "q1", 1.7, "1"});
    agg.record({"a", "q2", -0.2, "2"});
    agg.record({"b", "q3", 0.5, "3"});
    EXPECT_EQ(agg.events()[0].score, 1.7);
    // Corpus "b" has scores 1.7 and 0.5, which clamp to 1.0 and 0.5. That gives min 0.5, max 1.0
    // and mean 0.75.
    const auto b = agg.summarize("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->n_events, 2u);
    EXPECT_EQ(b->min_score, 0.5);
    EXPECT_EQ(b->max_score, 1.0);
    EXPECT_EQ(b->mean_score, 0.75);
    // The score -0.2 clamps up to 0.0, so the mean is 0.0.
    EXPECT_EQ(agg.summarize("a")->mean_score, 0.0);
    EXPECT_FALSE(agg.summarize("c"));
    const auto all = agg.summarize_all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].corpus_id, "a");
    EXPECT_EQ(all[1], *b);
    EXPECT_EQ(agg.corpus_ids(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(FeedbackAggregator().summarize_all().empty());
}

TEST(Feedback, CorpusIdsSortByBytes) {
    FeedbackAggregator agg;
    for (const char* id : {"\xC3\xA9", "Z", "a"}) agg.record({id, "q", 0.5, "1"});
    // Byte order puts 'Z' (0x5A) before 'a' (0x61), and the two-byte é, which starts with 0xC3,
    // comes last.
    EXPECT_EQ(agg.corpus_ids(), (std::vector<std::string>{"Z", "a", "\xC3\xA9"}));
}

TEST(MigrationLocks, OnePerPathAndAtMost128Kept) {
    const auto first = migration_lock("/nonexistent/korvane/a");
    // Looking up the same path while it is still cached returns the same pointer.
    EXPECT_EQ(first, migration_lock("/nonexistent/korvane/a"));
    EXPECT_NE(first, migration_lock("/nonexistent/korvane/b"));
    for (int i = 0; i < 200; ++i) (void)migration_lock("/nonexistent/korvane/p" + std::to_string(i));
    // The oldest entry has been dropped: a new lookup makes a new mutex.
    EXPECT_NE(first, migration_lock("/nonexistent/korvane/a"));
}

}  // namespace
}  // namespace korvane::records
