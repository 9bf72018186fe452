#pragma once
// The cases of a table run as value-parameterised tests: each case is a test of its own, which
// gtest_discover_tests lists as its own ctest test, so that `ctest -j` runs the cases side by
// side and names the one that failed. A case's PrintTo prints its name as test_name() makes it:
// gtest_discover_tests puts what PrintTo prints in the place of the case's index in the ctest
// name (a name generator of gtest's own would leave the printed value in it).
#include <cctype>
#include <string>
#include <string_view>

namespace brisolt::test {

// A case's description as a test name, its words run together, each capitalised:
// "firmware altered (inspection)" becomes "FirmwareAlteredInspection".
inline std::string test_name(std::string_view description) {
    std::string out;
    bool word_start = true;
    for (char c : description) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\'') continue;  // "the write's" is one word
        if (!std::isalnum(u)) {
            word_start = true;
            continue;
        }
        out += word_start ? static_cast<char>(std::toupper(u)) : c;
        word_start = false;
    }
    return out;
}

}  // namespace brisolt::test
