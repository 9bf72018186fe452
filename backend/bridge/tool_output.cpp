/*
 * Turns the flashing tool's printed text into yes-or-no answers and a progress figure.
 * bridge_identity stops at the first no, so output that lacks an expected phrase refuses the
 * board. data_mismatch reads a failed command's text instead, to choose the fault that is noted.
 * Only ProgressReader keeps state between calls, so one instance must follow one command's output
 * in order.
 */
#include "backend/bridge/tool_output.h"

#include <cctype>
#include <cstdlib>

#include "backend/core/text.h"

namespace brisolt {

namespace {

// What the tool prints for the one qualified board; patterns of its output, not operator texts.
constexpr std::string_view kRevision = "revision v1.3";
constexpr std::string_view kSecureBootOff = "Secure Boot: Disabled";
constexpr std::string_view kEncryptionOff = "Flash Encryption: Disabled";
constexpr std::string_view kFlashSize = "16MB";

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

// Both phrases are sought in lower-cased text, so the MAC and kRevision must themselves be lower
// case. The empty test is needed because find succeeds for an empty part.
bool board_qualified(std::string_view chip_id_output, std::string_view qualified_mac) {
    const std::string identity = ascii_lower(chip_id_output);
    return !qualified_mac.empty() && contains(identity, qualified_mac) &&
           contains(identity, kRevision);
}

bool protection_off(std::string_view security_output) {
    return contains(security_output, kSecureBootOff) && contains(security_output, kEncryptionOff);
}

bool flash_size_qualified(std::string_view flash_id_output) {
    return contains(flash_id_output, kFlashSize);
}

bool data_mismatch(std::string_view failure_output) {
    return contains(failure_output, "MD5 of file does not match data in flash!") ||
           contains(failure_output, "Write failed, the written flash region is empty.") ||
           contains(failure_output, "Verification failed.");
}

// With " 45" in one piece and ".2% " in the next, the kept tail restores " 45.2%" and the result
// is 45. A percentage still in the tail is found again by the next call; write_progress ignores
// such repeats.
std::optional<int> ProgressReader::feed(std::string_view piece) {
    constexpr size_t kKeep = 32;  // longer than any "100.0%" with the space before it
    const std::string text = tail_ + std::string(piece);
    tail_ = text.size() > kKeep ? text.substr(text.size() - kKeep) : text;
    std::optional<int> last;
    for (size_t sign = text.find('%'); sign != std::string::npos; sign = text.find('%', sign + 1)) {
        size_t start = sign;
        while (start > 0 && (std::isdigit(static_cast<unsigned char>(text[start - 1])) ||
                             text[start - 1] == '.'))
            --start;
        // The number must be whole: a space before it, not the cut start of the text.
        if (start == sign || start == 0 || text[start - 1] != ' ') continue;
        const std::string number = text.substr(start, sign - start);
        const double value = std::strtod(number.c_str(), nullptr);
        // The fraction is cut, not rounded: 99.9 gives 99. A later percentage in the text replaces
        // an earlier one.
        if (value >= 0 && value <= 100) last = static_cast<int>(value);
    }
    return last;
}

}  // namespace brisolt
