#pragma once
// The serial ports that may hold a bridge board.
#include <string>
#include <string_view>
#include <vector>

namespace brisolt {

// True when `name` matches `pattern`, where only '*' is special and matches any run of
// characters other than a slash.
bool star_match(std::string_view pattern, std::string_view name);

// Every existing path that matches one of the patterns, without duplicates, sorted by the code
// points of its characters.
std::vector<std::string> matching_paths(const std::vector<std::string>& patterns);

}  // namespace brisolt
