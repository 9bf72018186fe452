#include "backend/core/text.h"

#include <gtest/gtest.h>

namespace brisolt {
namespace {

TEST(Text, Utf8ValidityAndLastCodePoints) {
    for (const char* good : {"", "abc", "\xC3\xA9", "\xE2\x80\x99", "\xF0\x9F\x98\x80",
                             "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF"})
        EXPECT_TRUE(valid_utf8(good)) << good;
    for (const char* bad : {"\x80", "\xC0\x80", "\xC3", "\xE0\x80\x80", "\xED\xA0\x80",
                            "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "a\xC3(b"})
        EXPECT_FALSE(valid_utf8(bad)) << bad;
    EXPECT_EQ(last_code_points("ab\xC3\xA9\xE2\x80\x99", 2), "\xC3\xA9\xE2\x80\x99");
    EXPECT_EQ(last_code_points("ab", 5), "ab");
    EXPECT_EQ(normalize_newlines("a\r\nb\rc\n\r"), "a\nb\nc\n\n");
    EXPECT_EQ(trim(" \t x y\r\n\v"), "x y");
    EXPECT_EQ(trim("\t x \t", " "), "\t x \t");
    EXPECT_EQ(ascii_lower("Content-LENGTH \xC3\x89"), "content-length \xC3\x89");
}

}  // namespace
}  // namespace brisolt
