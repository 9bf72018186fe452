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
    for (const char* digits : {"0", "2048", "007"}) EXPECT_TRUE(all_digits(digits)) << digits;
    for (const char* other : {"", "-1", "1.5", " 1", "1e3", "\xD9\xA1"})
        EXPECT_FALSE(all_digits(other)) << other;
}

TEST(TerminalEscapes, AreRemovedAndTheTextAroundThemKept) {
    const std::pair<std::string, std::string> cases[] = {
        // Colours and the cursor moves of a tool's collapsing stages and progress bars.
        {"\x1b[1;31mred\x1b[0m", "red"},
        {"\x1b[1A\x1b[2KConnected to ESP32-P4", "Connected to ESP32-P4"},
        {"\r\x1b[KReading from 0x00001000 ", "\rReading from 0x00001000 "},
        {"\x1b[?25lhidden cursor\x1b[?25h", "hidden cursor"},
        // Window titles and links: OSC ended by BEL or by ESC backslash.
        {"\x1b]0;esptool\x07text", "text"},
        {"\x1b]8;;https://example.com\x1b\\link\x1b]8;;\x1b\\ after", "link after"},
        // A string that never ends stops at the line's end instead of eating the rest.
        {"\x1b]0;no end\nA fatal error occurred", "\nA fatal error occurred"},
        {"\x1bPdevice control\x1b\\kept", "kept"},
        // Two-byte and character-set escapes.
        {"\x1b"
         "7saved\x1b"
         "8",
         "saved"},
        {"\x1b(Bascii\x1b)0", "ascii"},
        {"\x1b"
         "c",
         ""},
        // A lone ESC goes; what follows it that is no sequence stays.
        {"end\x1b", "end"},
        {"a\x1b\nb", "a\nb"},
        {"\x1bé", "é"},
        {"\x1b\x1b[0m", ""},
        {"\x1b[12\nnext", "\nnext"},
        // No ESC, nothing removed.
        {"[1;31m plain ]0; text\x07", "[1;31m plain ]0; text\x07"},
        {"", ""},
    };
    for (const auto& [raw, clean] : cases)
        EXPECT_EQ(strip_terminal_escapes(raw), clean) << testing::PrintToString(raw);
}

}  // namespace
}  // namespace brisolt
