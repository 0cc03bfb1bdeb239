/*
 * Checks append_base64 against the RFC 4648 vectors and against bytes whose sextets fall on the
 * last two alphabet characters.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/base64.hpp"

namespace korvane {
namespace {

// Starting from a non-empty string checks that the encoder appends rather than overwrites;
// substr(7) drops the seven characters of "prefix:".
std::string encoded(std::string_view text) {
    std::string out = "prefix:";
    append_base64(out, {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
    return out.substr(7);
}

// The test vectors of RFC 4648, section 10: every padding case.
TEST(Base64, Rfc4648Vectors) {
    EXPECT_EQ(encoded(""), "");
    EXPECT_EQ(encoded("f"), "Zg==");
    EXPECT_EQ(encoded("fo"), "Zm8=");
    EXPECT_EQ(encoded("foo"), "Zm9v");
    EXPECT_EQ(encoded("foob"), "Zm9vYg==");
    EXPECT_EQ(encoded("fooba"), "Zm9vYmE=");
    EXPECT_EQ(encoded("foobar"), "Zm9vYmFy");
}

TEST(Base64, HighBytesUseTheLastAlphabetCharacters) {
    // Three 0xff bytes split into four sextets of 63, '/'; the bits of 0xfb 0xef 0xbe split into
    // four sextets of 62, '+'.
    EXPECT_EQ(encoded("\xff\xff\xff"), "////");
    EXPECT_EQ(encoded("\xfb\xef\xbe"), "++++");
}

}  // namespace
}  // namespace korvane
