#include "common/quoted.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace korvane {
namespace {

using namespace std::string_view_literals;

struct QuotedCase {
    std::string_view text;
    const char* in_messages;  // NulEscape::Short
    const char* in_reprs;     // NulEscape::Hex
};

TEST(Quoted, EscapesQuotesBackslashesAndControlCharacters) {
    const QuotedCase cases[] = {
        {"", R"("")", R"("")"},
        {"plain words", R"("plain words")", R"("plain words")"},
        {R"(say "hi")", R"("say \"hi\"")", R"("say \"hi\"")"},
        {R"(C:\dir)", R"("C:\\dir")", R"("C:\\dir")"},
        {"a\nb\tc\rd", R"("a\nb\tc\rd")", R"("a\nb\tc\rd")"},
        {"nul\0here"sv, R"("nul\0here")", R"("nul\u{0}here")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")", R"("\u{1}\u{1f}\u{7f}")"},
        {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\"", "\"caf\xc3\xa9 \xe2\x86\x92\""},  // UTF-8 as is
    };
    for (const auto& c : cases) {
        EXPECT_EQ(debug_quoted(c.text), c.in_messages);
        // Starting from "x=" shows that append_debug_quoted adds after existing text and does not
        // replace it.
        std::string repr = "x=";
        append_debug_quoted(repr, c.text, NulEscape::Hex);
        EXPECT_EQ(repr, std::string("x=") + c.in_reprs);
    }
}

}  // namespace
}  // namespace korvane
