#pragma once
// JSON in the backend. Reading is nlohmann's ordered_json; writing is our own form, used for
// every JSON the backend writes: one line, ", " and ": " as separators, keys in insertion order,
// and every non-ASCII character as a lower-case \uXXXX escape (surrogate pairs past U+FFFF).
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace brisolt {

using Json = nlohmann::ordered_json;

std::string to_json(const Json& value);
// Parses UTF-8 JSON text; throws std::runtime_error naming the fault.
Json parse_json(std::string_view text);
// A whole number as written: an integer token, not one with a fraction or an exponent.
bool is_whole_number(const Json& value);

}  // namespace brisolt
