#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "records/feedback.hpp"
#include "records/store_text.hpp"

namespace korvane::records {

void PrintTo(const DamagedLine& d, std::ostream* out) { *out << "{" << d.line << ", \"" << d.error << "\"}"; }

namespace {

TEST(StoreText, UnicodeWhiteSpaceBeforeTheFirstValueOnly) {
    // U+00A0, U+2028 and U+3000 lead; between values only JSON whitespace is allowed.
    const std::string lead = "\xC2\xA0\xE2\x80\xA8\xE3\x80\x80\v\f";
    EXPECT_EQ(skip_unicode_white_space(lead + "{}"), lead.size());
    EXPECT_EQ(skip_unicode_white_space("\xE2\x80\x8B{}"), 0u);  // U+200B is not White_Space
    auto ok = parse_store_text(lead + "{\"a\":1} {\"a\":2}\n");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->values.size(), 2u);
    EXPECT_TRUE(ok->damaged.empty());
    auto bad = parse_store_text("{\"a\":1}\xC2\xA0{\"a\":2}");
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(bad->values.size(), 1u);
    EXPECT_EQ(bad->damaged, (std::vector<DamagedLine>{{1, "expected value at line 1 column 8"}}));
}

TEST(StoreText, EmptyAndWhitespaceOnlyHoldNothing) {
    for (const char* text : {"", " \n\t", "\xC2\x85 \r\n"}) {
        auto values = parse_store_text(text);
        ASSERT_TRUE(values.ok()) << text;
        EXPECT_TRUE(values->values.empty());
        EXPECT_TRUE(values->damaged.empty());
    }
}

TEST(StoreText, ArrayLayoutMustEndWithJsonWhitespace) {
    auto ok = parse_store_text("  [ {\"a\":1}, {\"a\":2} ] \n");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->values.size(), 2u);
    auto bad = parse_store_text("[{\"a\":1}] {\"a\":2}");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "trailing characters after value at line 1 column 11");
    // An array reads whole or not at all, even where the line layout would skip a line.
    auto cut = parse_store_text("[{\"a\":1},\n{\"a\":\n{\"a\":3}]");
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().kind, StoreError::Kind::InvalidData);
}

TEST(StoreText, DamagedLinesAreSkippedAndNamedWithTheReadersMessage) {
    struct Case {
        std::string text;
        std::size_t values;
        std::vector<DamagedLine> damaged;
    };
    const std::vector<Case> cases{
        {"{\"a\":1}\n{\"a\":2}\n{\"a\":}\n", 2, {{3, "expected value at line 3 column 6"}}},
        // A value cut short at the end of its line: the next line is read from its start.
        {"{\"a\":1,\n{\"a\":2}\n", 1, {{1, "expected object key at line 2 column 1"}}},
        {"{\"a\":\"b\n{\"a\":2}\n", 1, {{1, "control character in string at line 1 column 8"}}},
        {std::string("{\"a\":1}\n\0\0\0\n{\"a\":2}", 19), 2, {{2, "expected value at line 2 column 1"}}},
        // Two faults on one line are one damaged line.
        {"{\"a\":1} x y\n{\"a\":2}\n", 2, {{1, "expected value at line 1 column 9"}}},
        {"\n\n{\"a\n", 0, {{3, "control character in string at line 3 column 4"}}},
    };
    for (const Case& c : cases) {
        auto read = parse_store_text(c.text);
        ASSERT_TRUE(read.ok()) << c.text;
        EXPECT_EQ(read->values.size(), c.values) << c.text;
        EXPECT_EQ(read->damaged, c.damaged) << c.text;
    }
}

TEST(StoreText, RecordsOfTheWrongShapeAreDamagedLinesInOrder) {
    const std::string good = "{\"corpus_id\":\"c\",\"query_id\":\"q\",\"score\":0.5,\"timestamp\":\"1\"}\n";
    // Line 4's object takes line 5 in as its value and then ends too soon; line 5 is read again.
    const std::string text = good + "{\"corpus_id\":\"c\"}\n" + good + "{\"corpus_id\":\n" + good;
    auto events = read_store_records<FeedbackEvent>(text);
    ASSERT_TRUE(events.ok());
    EXPECT_EQ(events->records.size(), 3u);
    EXPECT_EQ(events->damaged, (std::vector<DamagedLine>{{2, "missing field `query_id` at line 2 column 1"},
                                                         {4, "unexpected end of input at line 6 column 1"}}));
    // In an array a record of the wrong shape fails the whole file.
    auto array = read_store_records<FeedbackEvent>("[{\"corpus_id\":\"c\"}]");
    ASSERT_FALSE(array.ok());
    EXPECT_EQ(array.error().message, "missing field `query_id`");
}

TEST(StoreText, ByteOrderMarkIsSkippedAtTheStartOnly) {
    EXPECT_EQ(skip_leading("\xEF\xBB\xBF \n["), 5u);
    EXPECT_EQ(first_significant_byte("\xEF\xBB\xBF\xC2\xA0["), '[');
    EXPECT_EQ(skip_leading(" \xEF\xBB\xBF["), 1u);
    auto read = parse_store_text("\xEF\xBB\xBF[{\"a\":1}]");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->values.size(), 1u);
}

TEST(StoreText, LayoutTestSkipsWhatTheReadersSkip) {
    EXPECT_EQ(first_significant_byte(" \t\n\f\r["), '[');
    EXPECT_EQ(first_significant_byte("\v\xC2\xA0["), '[');
    EXPECT_EQ(first_significant_byte("  \n"), std::nullopt);
    EXPECT_EQ(first_significant_byte("\xE2\x80\x8B["), '\xE2');
}

TEST(StoreText, LinesAreCompactRecordsInDeclaredOrder) {
    const std::vector<FeedbackEvent> events{{"c", "q", 1.0, "7"}, {"d", "r", 1.7, "8"}};
    EXPECT_EQ(render_lines(events),
              "{\"corpus_id\":\"c\",\"query_id\":\"q\",\"score\":1.0,\"timestamp\":\"7\"}\n"
              "{\"corpus_id\":\"d\",\"query_id\":\"r\",\"score\":1.7,\"timestamp\":\"8\"}\n");
}

}  // namespace
}  // namespace korvane::records
