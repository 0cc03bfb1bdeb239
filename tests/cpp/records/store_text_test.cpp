#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/feedback.hpp"
#include "records/store_text.hpp"

namespace korvane::records {
namespace {

TEST(StoreText, UnicodeWhiteSpaceBeforeTheFirstValueOnly) {
    // U+00A0, U+2028 and U+3000 lead; between values only JSON whitespace is allowed.
    const std::string lead = "\xC2\xA0\xE2\x80\xA8\xE3\x80\x80\v\f";
    EXPECT_EQ(skip_unicode_white_space(lead + "{}"), lead.size());
    EXPECT_EQ(skip_unicode_white_space("\xE2\x80\x8B{}"), 0u);  // U+200B is not White_Space
    auto ok = parse_store_text(lead + "{\"a\":1} {\"a\":2}\n");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->size(), 2u);
    auto bad = parse_store_text("{\"a\":1}\xC2\xA0{\"a\":2}");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, StoreError::Kind::InvalidData);
}

TEST(StoreText, EmptyAndWhitespaceOnlyHoldNothing) {
    for (const char* text : {"", " \n\t", "\xC2\x85 \r\n"}) {
        auto values = parse_store_text(text);
        ASSERT_TRUE(values.ok()) << text;
        EXPECT_TRUE(values->empty());
    }
}

TEST(StoreText, ArrayLayoutMustEndWithJsonWhitespace) {
    auto ok = parse_store_text("  [ {\"a\":1}, {\"a\":2} ] \n");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->size(), 2u);
    EXPECT_FALSE(parse_store_text("[{\"a\":1}] {\"a\":2}").ok());
}

TEST(StoreText, ErrorsCarryTheReadersMessageAtTheirPlaceInTheFile) {
    auto bad = parse_store_text("{\"a\":1}\n{\"a\":2}\n{\"a\":}\n");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "expected value at line 3 column 6");
}

TEST(StoreText, RecordErrorsNameTheLine) {
    const std::string text =
        "{\"corpus_id\":\"c\",\"query_id\":\"q\",\"score\":0.5,\"timestamp\":\"1\"}\n{\"corpus_id\":\"c\"}\n";
    auto events = read_store_records<FeedbackEvent>(text);
    ASSERT_FALSE(events.ok());
    EXPECT_EQ(events.error().message, "missing field `query_id` at line 2 column 1");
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
