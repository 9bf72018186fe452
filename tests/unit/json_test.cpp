#include "backend/core/json.h"

#include <gtest/gtest.h>

namespace brisolt {
namespace {

TEST(JsonForm, WritesOneLineWithSpacedSeparatorsAndEscapedNonAscii) {
    Json v = Json::object();
    v["url"] = "http://127.0.0.1:8080";
    EXPECT_EQ(to_json(v), R"({"url": "http://127.0.0.1:8080"})");

    Json entry = Json::object();
    entry["port"] = "/dev/ttyACM0";
    entry["status"] = "À identifier";
    entry["list"] = Json::array({1, true, nullptr, "é\n\"\\"});
    EXPECT_EQ(to_json(entry), R"({"port": "/dev/ttyACM0", "status": "\u00c0 identifier", )"
                              R"("list": [1, true, null, "\u00e9\n\"\\"]})");
    // Past U+FFFF: a surrogate pair; control characters as \u00XX; keys escaped too.
    EXPECT_EQ(to_json(Json{{"ké", "\xF0\x9F\x98\x80\x01"}}),
              R"({"k\u00e9": "\ud83d\ude00\u0001"})");
}

TEST(JsonForm, KeepsInsertionOrderAndWholeNumbers) {
    Json v = Json::object();
    v["zeta"] = 1;
    v["alpha"] = 2;
    EXPECT_EQ(to_json(v), R"({"zeta": 1, "alpha": 2})");

    for (const char* whole : {"0", "194", "-3"}) EXPECT_TRUE(is_whole_number(parse_json(whole)));
    for (const char* other : {"5.0", "1e3", "\"5\"", "true", "null"})
        EXPECT_FALSE(is_whole_number(parse_json(other))) << other;
    EXPECT_THROW(parse_json("{\"a\": "), std::runtime_error);
}

TEST(JsonForm, BytesThatAreNotUtf8BecomeTheReplacementCharacter) {
    // Stray continuation, lead bytes F5..FF and C0/C1, a truncated sequence, an overlong form,
    // an encoded surrogate: each byte that starts no valid sequence is one U+FFFD.
    struct Case {
        std::string bytes, json;
    } cases[] = {
        {"a\x80"
         "b",
         R"("a\ufffdb")"},
        {"\xF5\xFF", R"("\ufffd\ufffd")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},
        {"x\xE2\x82", R"("x\ufffd\ufffd")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\xC3\xA9\xC3", R"("\u00e9\ufffd")"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json(Json(c.bytes)), c.json) << c.json;
}

}  // namespace
}  // namespace brisolt
